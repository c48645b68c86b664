/*
 * Gives the command-line tools a shared stop flag set from SIGINT/SIGTERM, a monotonic clock with
 * a sleep that a stop cuts short, strict integer parsing, a way to move the real standard output
 * aside, a throttled status line on standard error, and size and duration formatting.
 */
#include "tools/tool_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ppptool {
namespace {

std::atomic<bool> g_stop{false};  // atomic: set by the signal handler, read by the tool

void on_signal(int) {
    g_stop.store(true);
}

}  // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
    return g_stop.load();
}

void request_stop() {
    g_stop.store(true);
}

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void pause_s(double seconds) {
    const double end = now_s() + seconds;
    while (!stop_requested()) {
        const double left = end - now_s();
        if (left <= 0) break;
        // Sleeping in slices of at most 0.1 s means a stop is seen within about that time; 0.25 s
        // sleeps 0.1, 0.1, then 0.05.
        const double step = left < 0.1 ? left : 0.1;
        timespec t{0, static_cast<long>(step * 1e9)};
        nanosleep(&t, nullptr);
    }
}

bool parse_int(const char *text, long lo, long hi, long *out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    // errno is cleared first so that ERANGE from strtol is not confused with an earlier value; the
    // *end test rejects trailing text such as "12x".
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

int take_stdout(bool verbose) {
    fflush(stdout);
    // The copy gets descriptor 3 or above, so it never takes 0–2, and it is not inherited across
    // exec.
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return -1;
    const int target = verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0 || dup2(target, STDOUT_FILENO) < 0) {
        if (target >= 0) close(target);
        close(kept);
        return -1;
    }
    close(target);
    return kept;
}

StatusLine::StatusLine(double interval_s)
    : tty_(isatty(STDERR_FILENO) == 1), interval_s_(interval_s) {}

void StatusLine::show(const std::string &text, bool force) {
    const double t = now_s();
    // last_ starts at -1e9, so the first call always prints; with a 1 s interval, a call 0.4 s
    // later is dropped unless forced.
    if (!force && t - last_ < interval_s_) return;
    last_ = t;
    if (tty_) {
        // The \r and erase-to-end sequence redraw the line, so shorter text leaves no remnants.
        fprintf(stderr, "\r%s\033[K", text.c_str());
        open_ = true;
    } else {
        fprintf(stderr, "%s\n", text.c_str());
    }
    fflush(stderr);
}

void StatusLine::finish() {
    if (tty_ && open_) fputc('\n', stderr);
    open_ = false;
}

void StatusLine::note(const std::string &text) {
    finish();
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
}

std::string human_bytes(double bytes) {
    static const char *const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    // Units stop at TB: 1234 gives "1.2 kB", and 2.5e15 gives "2500.0 TB".
    while (bytes >= 1000.0 && unit < 4) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string human_duration(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounds to the nearest second: 3725.4 becomes 3725, which prints as "1:02:05".
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

}  // namespace ppptool
