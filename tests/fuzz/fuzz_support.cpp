/*
 * Helpers shared by the fuzz targets. FUZZ_CHECK reports through fail(). setup_messages() and
 * scratch_dir() do their work once per process through static initialisers. Input::take moves the
 * same cursor that byte() and le16() use.
 */
#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record/ppp_log.h"
#include "record/record_internal.h"

namespace fuzzsupport {

void fail(const char *what, const char *file, int line) {
    fprintf(stderr, "%s:%d: invariant does not hold: %s\n", file, line, what);
    fflush(stderr);
    // abort() ends the run as a crash, so the fuzzer keeps the failing input.
    abort();
}

int count_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // Example: with descriptors 0, 1 and 2 open, the listing shows four entries (the fourth is
    // opendir's own), so the result is 3.
    return n - 1;  // the directory's own descriptor
}

void setup_messages() {
    static const bool done = [] {
        RegPrintLogLevel(1, 7, 7, 5, 5, LOG_LOCAL0, nullptr);
        return true;
    }();
    (void)done;
}

const std::string &scratch_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ppp-fuzz-XXXXXX";
        const char *p = mkdtemp(tmpl);
        if (p == nullptr) fail("mkdtemp", __FILE__, __LINE__);
        std::string path = p;
        // atexit takes a plain function pointer, so the lambda cannot capture `path`; it reads
        // this static copy instead.
        static std::string removed;
        removed = path;
        atexit([] { ppp::record::fs::remove_tree(removed.c_str()); });
        return path;
    }();
    return dir;
}

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, data + done, size - done);
        // A write error or a zero write stops the loop, and the result is then false because done
        // < size.
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    close(fd);
    return done == size;
}

std::string read_file(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

size_t Input::take(uint8_t *out, size_t n) {
    // Example: with 5 bytes left and n = 8, k = 5; 5 bytes are copied, none are left, and later
    // byte() calls give 0.
    const size_t k = n < left_ ? n : left_;
    if (k > 0) memcpy(out, p_, k);
    p_ += k;
    left_ -= k;
    return k;
}

}  // namespace fuzzsupport
