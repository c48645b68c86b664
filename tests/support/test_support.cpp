#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "util/clock.h"

namespace testsupport {

std::set<int> open_fds() {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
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
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) continue;
        fds.insert(fd);
    }
    return fds;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/ppp-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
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
    ppp::clock::set_speedup(1);
}

std::string capture_stdout(const std::function<void()> &fn) {
    fflush(stdout);
    char tmpl[] = "/tmp/ppp-stdout-XXXXXX";
    const int tmp = mkstemp(tmpl);
    unlink(tmpl);
    const int saved = dup(STDOUT_FILENO);
    dup2(tmp, STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    lseek(tmp, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(tmp);
    return out;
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
    return PPP_TEST_DATA_DIR;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace testsupport
