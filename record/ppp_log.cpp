#include "record/ppp_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>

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

bool level_ok(int level) {
    return level >= 0 && level <= 7;
}

int log_line(const std::atomic<int> &threshold, const char *prefix, int level, const char *format,
             va_list args) {
    if (!level_ok(level)) return -2;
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
    if (!level_ok(level)) return -2;
    if (level > threshold.load(std::memory_order_relaxed)) return 0;
    return vprintf(format, args);
}

}  // namespace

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
    if (ident != nullptr) openlog(ident, LOG_PID, facility);
    return 0;
}

int LogMsg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = log_line(g_fw_log, "[fw]", level, format, args);
    va_end(args);
    return rc;
}

int PrintMsg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = print_line(g_fw_print, level, format, args);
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
