/*
 * Implements the shared test helpers: descriptor listings taken from /proc/self/fd, temporary
 * directories, console capture, file I/O, polling and resolver overrides. Each descriptor listing
 * narrows the previous one: open_fds_outside drops files below a directory and
 * open_fds_but_input_pipes also drops the service's two input pipes. TempDir and FastClock tie a
 * directory or a clock speedup to an object's lifetime.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "service/service_state.h"
#include "util/clock.h"

namespace testsupport {

std::set<int> open_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    // The directory stream's own descriptor appears in the listing and is left out.
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

std::set<int> open_fds_outside(const std::string &dir) {
    std::set<int> fds;
    for (int fd : open_fds()) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // The trailing slash keeps /tmp/a from matching /tmp/ab; links that cannot be read stay in
        // the set.
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) continue;
        fds.insert(fd);
    }
    return fds;
}

std::set<int> open_fds_but_input_pipes(const std::string &dir) {
    std::set<int> fds = dir.empty() ? open_fds() : open_fds_outside(dir);
    for (int pipe : {ppp::service::kPipeGnssIn, ppp::service::kPipeB2bIn}) {
        const int fd = ppp::service::ctrl().pipe_fd[pipe].load();
        if (fd > 0) fds.erase(fd);  // 0 before the first Init
    }
    return fds;
}

bool use_resolver_files(const std::string &hosts, const std::string &resolv_conf,
                        const std::string &nsswitch) {
    // Outside the private namespace the mounts below would reach the host's /etc, so it returns
    // false without writing.
    if (!private_namespace()) return false;
    const std::pair<std::string, std::string> files[] = {
        {"hosts", hosts}, {"resolv.conf", resolv_conf}, {"nsswitch.conf", nsswitch}};
    for (const auto &f : files) {
        const std::string mine = "/tmp/" + f.first;
        write_file(mine, f.second);
        const std::string system = "/etc/" + f.first;
        if (mount(mine.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/ppp-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
    // If mkdtemp fails the path falls back to /tmp itself, which the destructor then leaves in
    // place.
    path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

FastClock::FastClock(unsigned factor) {
    ppp::clock::set_speedup(factor);
}
FastClock::~FastClock() {
    // Restores the normal rate of 1 when the object goes.
    ppp::clock::set_speedup(1);
}

namespace {

// Runs `fn` with each of `fds` sent to one temporary file and returns what reached it.
std::string capture_fds(std::initializer_list<int> fds, const std::function<void()> &fn) {
    // Flush the stdio buffers first so earlier output goes to the old descriptors, not into the
    // capture.
    fflush(stdout);
    fflush(stderr);
    char tmpl[] = "/tmp/ppp-capture-XXXXXX";
    const int tmp = mkstemp(tmpl);
    // Unlinking at once leaves the file reachable only through tmp, so nothing stays on disk
    // afterward.
    unlink(tmpl);
    std::vector<std::pair<int, int>> saved;  // (descriptor, its copy)
    for (const int fd : fds) {
        saved.emplace_back(fd, dup(fd));
        // For capture_console both descriptors share one file offset, so output keeps its written
        // order.
        dup2(tmp, fd);
    }
    fn();
    fflush(stdout);
    fflush(stderr);
    for (const auto &s : saved) {
        dup2(s.second, s.first);
        close(s.second);
    }
    std::string out;
    // The writes left the shared offset at the end, so rewind before reading.
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(tmp);
    return out;
}

}  // namespace

std::string capture_stdout(const std::function<void()> &fn) {
    return capture_fds({STDOUT_FILENO}, fn);
}

std::string capture_stderr(const std::function<void()> &fn) {
    return capture_fds({STDERR_FILENO}, fn);
}

std::string capture_console(const std::function<void()> &fn) {
    return capture_fds({STDOUT_FILENO, STDERR_FILENO}, fn);
}

std::vector<unsigned char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string data_dir() {
    const char *env = getenv("PPP_TEST_DATA");
    if (env != nullptr && *env != '\0') return env;
    // An unset or empty environment value falls back to the directory fixed at build time.
    return PPP_TEST_DATA_DIR;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A final check after the deadline; with timeout_ms of 0 or less it is the only one.
    return pred();
}

const char *reexec_refused() {
    const char *no = getenv("PPP_TEST_NO_REEXEC");
    if (no == nullptr || *no == '\0') return nullptr;
    return "the test binary cannot be started again here: the emulator is not registered for "
           "foreign binaries (binfmt_misc)";
}

}  // namespace testsupport
