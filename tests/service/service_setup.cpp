/*
 * Builds a complete host configuration inside HostConfig and records the host events the service
 * raises. fill resets every record, writes valid values and points each cfg entry at this object's
 * members, so a test can change any record before init. init runs InitQEVPPPService on a fast
 * clock and then empties the event list, so events() shows only what came after init. The list is
 * shared by the whole process and guarded by a mutex, because the callback can fire on any thread.
 */
#include "tests/service/service_setup.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "record/ppp_log.h"

namespace testsupport {
namespace {

std::mutex g_events_lock;
std::vector<int> g_events;  // guarded by g_events_lock: the host callback runs on any thread

// This is the host's event_cb: it appends codes in the order they arrive.
void record_event(int code) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back(code);
}

// snprintf cuts the text to size - 1 characters and always ends it with a terminator.
void copy(char *dst, size_t size, const std::string &src) {
    snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

// Every record is zeroed first, so values from earlier test edits do not survive.
void HostConfig::fill(int debug_mode) {
    uart = {};
    ssr = {};
    solve = {};
    record = {};
    reg = {};
    sat = {};
    cfg = {};
    callbacks = {};
    memset(zone, 0, sizeof zone);
    uart.baud = 115200;
    copy(uart.dev_name, sizeof uart.dev_name, "/dev/ttyS1");
    copy(ssr.IP, sizeof ssr.IP, "127.0.0.1");
    copy(ssr.user_name, sizeof ssr.user_name, "user");
    copy(ssr.pass_word, sizeof ssr.pass_word, "secret");
    copy(ssr.src_point, sizeof ssr.src_point, "SSR");
    ssr.port = 2101;
    // The solve server starts out as a copy of the caster settings.
    solve = ssr;
    levels = {debug_mode, 3, 3, 3, 3};
    // Both record paths point into this object's temporary directory, so recordings stay inside
    // it.
    copy(record.diskPath, sizeof record.diskPath, dir.path());
    copy(record.recordPath, sizeof record.recordPath, dir.path());
    reg.gns_type = 1;
    copy(reg.text_a, sizeof reg.text_a, "id");
    copy(reg.text_b, sizeof reg.text_b, "key");
    copy(zone, sizeof zone, "20261213_010203");
    copy(sat.i2c_path, sizeof sat.i2c_path, "/dev/i2c-none");
    copy(sat.power_path, sizeof sat.power_path, dir.file("power"));
    // Static, so the addresses stored in cfg stay valid after fill returns.
    static const char kMap[] = "map";
    static const char kAntenna[] = "antenna";
    // The entries hold addresses of this object's own members, so changes to uart, ssr and the
    // rest reach init without calling fill again.
    cfg.entry[PPP_CFG_UART].ptr = &uart;
    cfg.entry[PPP_CFG_SSR_SERVER].ptr = &ssr;
    cfg.entry[PPP_CFG_SOLVE_SERVER].ptr = &solve;
    cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels;
    cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record;
    cfg.entry[PPP_CFG_REGISTER].ptr = &reg;
    cfg.entry[PPP_CFG_MAP_PATH].ptr = kMap;
    cfg.entry[PPP_CFG_ANTENNA].ptr = kAntenna;
    cfg.entry[PPP_CFG_TIME_ZONE].ptr = zone;
    cfg.entry[PPP_CFG_SATELLITE].ptr = &sat;
    cfg.entry[PPP_CFG_SSR_SOURCE].value = 3;  // the engine's own source: no SSR worker
    cfg.entry[PPP_CFG_B2B_MODE].value = 0;
    cfg.entry[PPP_CFG_ENGINE_OPTION].value = 77;
    cfg.entry[PPP_CFG_PPPD_STATE].value = 0;
    callbacks.event_cb = record_event;
}

int HostConfig::init() {
    int rc;
    {
        // No module answers here: the start-up probe's pauses pass on a fast clock, and its
        // failure event is not what these tests look at.
        FastClock fast(1000);
        rc = InitQEVPPPService(&cfg, &callbacks);
    }
    // Events raised during init are thrown away, so events() starts empty for the test.
    clear_events();
    return rc;
}

std::vector<int> HostConfig::events() {
    // Returns a copy taken under the lock, so a test can read it while callbacks keep appending.
    std::lock_guard<std::mutex> hold(g_events_lock);
    return g_events;
}

void HostConfig::clear_events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.clear();
}

}  // namespace testsupport
