#include "record/ppp_log.h"

#include "record/log_demote.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <mutex>

namespace {

// Process-wide settings. Written by RegPrintLogLevel (normally once, during initialisation,
// before workers exist) and read by every thread: relaxed atomics, so a late re-registration is
// still free of data races.
std::atomic<int> g_debug_mode{1};
std::atomic<int> g_fw_print{5};
std::atomic<int> g_fw_log{5};
std::atomic<int> g_algo_print{5};
std::atomic<int> g_algo_log{5};

constexpr int kLineBuffer = 512;

// Whether this thread's firmware messages at levels 3-5 are given at level 7 (DemoteFailures).
thread_local bool t_demote_failures = false;

int firmware_level(int level) {
    return t_demote_failures && level >= 3 && level <= 5 ? 7 : level;
}

// The system log keeps the identity pointer it is given, not the text: the identity is copied
// here, so that the caller's text may change or go. The copy in use is never written: a new
// identity goes into the other one and is installed by openlog, after which no system-log call
// reads the old one (the platform's system log takes its own lock for both).
std::mutex g_ident_lock;
char g_ident[2][64];     // guarded by g_ident_lock; the one in use is read by the system log
int g_ident_in_use = 0;  // guarded by g_ident_lock

void open_system_log(const char *ident, int facility) {
    std::lock_guard<std::mutex> hold(g_ident_lock);
    const int next = 1 - g_ident_in_use;
    snprintf(g_ident[next], sizeof g_ident[next], "%s", ident);
    openlog(g_ident[next], LOG_PID, facility);
    g_ident_in_use = next;
}

bool level_ok(int level) {
    return level >= 0 && level <= 7;
}

int log_line(const std::atomic<int> &threshold, const char *prefix, int level, const char *format,
             va_list args) {
    if (!level_ok(level) || format == nullptr) return -2;
    if (level > threshold.load(std::memory_order_relaxed)) return 0;

    char buffer[kLineBuffer];
    const int prefix_len = snprintf(buffer, sizeof buffer, "%s", prefix);
    va_list for_console;
    va_copy(for_console, args);
    const int text_len = vsnprintf(buffer + prefix_len, sizeof buffer - prefix_len, format, args);
    syslog(level, "%s", buffer);

    int result = text_len;
    if (g_debug_mode.load(std::memory_order_relaxed) == 1) result = vprintf(format, for_console);
    va_end(for_console);
    return result;
}

int print_line(const std::atomic<int> &threshold, int level, const char *format, va_list args) {
    if (g_debug_mode.load(std::memory_order_relaxed) == 0) return 0;
    if (!level_ok(level) || format == nullptr) return -2;
    if (level > threshold.load(std::memory_order_relaxed)) return 0;
    return vprintf(format, args);
}

}  // namespace

namespace ppp::log {

DemoteFailures::DemoteFailures(bool on) : before_(t_demote_failures) {
    t_demote_failures = on;
}

DemoteFailures::~DemoteFailures() {
    t_demote_failures = before_;
}

}  // namespace ppp::log

extern "C" {

int RegPrintLogLevel(int debug_mode, int fw_print, int algo_print, int fw_log, int algo_log,
                     int facility, const char *ident) {
    for (int t : {fw_print, algo_print, fw_log, algo_log}) {
        if (static_cast<unsigned>(t) > 7u) return -2;
    }
    g_debug_mode.store(debug_mode, std::memory_order_relaxed);
    g_fw_print.store(fw_print, std::memory_order_relaxed);
    g_fw_log.store(fw_log, std::memory_order_relaxed);
    g_algo_print.store(algo_print, std::memory_order_relaxed);
    g_algo_log.store(algo_log, std::memory_order_relaxed);
    if (ident != nullptr) open_system_log(ident, facility);
    return 0;
}

int LogMsg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = log_line(g_fw_log, "[fw]", firmware_level(level), format, args);
    va_end(args);
    return rc;
}

int PrintMsg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = print_line(g_fw_print, firmware_level(level), format, args);
    va_end(args);
    return rc;
}

int LogAlgoMsg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = log_line(g_algo_log, "[algo]", level, format, args);
    va_end(args);
    return rc;
}

int PrintAlgoMsg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = print_line(g_algo_print, level, format, args);
    va_end(args);
    return rc;
}

}  // extern "C"
