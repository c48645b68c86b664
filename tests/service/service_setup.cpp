#include "tests/service/service_setup.h"

#include <dirent.h>
#include <syslog.h>

#include <cstdio>
#include <mutex>

#include "record/ppp_log.h"

namespace testsupport {
namespace {

std::mutex g_events_lock;
std::vector<int> g_events;  // guarded by g_events_lock: the host callback runs on any thread

void record_event(int code) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back(code);
}

void copy(char *dst, size_t size, const std::string &src) {
    snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

HostConfig::HostConfig(int debug_mode) {
    uart_.baud = 115200;
    copy(uart_.dev_name, sizeof uart_.dev_name, "/dev/ttyS9");
    copy(caster_.IP, sizeof caster_.IP, "127.0.0.1");
    copy(caster_.user_name, sizeof caster_.user_name, "user");
    copy(caster_.pass_word, sizeof caster_.pass_word, "secret");
    copy(caster_.src_point, sizeof caster_.src_point, "SSR");
    caster_.port = 2101;
    levels_ = {debug_mode, 3, 3, 3, 3};
    copy(record_.diskPath, sizeof record_.diskPath, dir_.path());
    copy(record_.recordPath, sizeof record_.recordPath, dir_.path());
    reg_.gns_type = 1;
    copy(reg_.text_a, sizeof reg_.text_a, "test");
    copy(reg_.text_b, sizeof reg_.text_b, "test");
    copy(sat_.i2c_path, sizeof sat_.i2c_path, "/dev/i2c-none");
    copy(sat_.power_path, sizeof sat_.power_path, dir_.file("power"));
    static const char kMap[] = "map";
    static const char kAntenna[] = "NONE";
    cfg_.entry[PPP_CFG_UART].ptr = &uart_;
    cfg_.entry[PPP_CFG_SSR_SERVER].ptr = &caster_;
    cfg_.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels_;
    cfg_.entry[PPP_CFG_RECORD_PARAMS].ptr = &record_;
    cfg_.entry[PPP_CFG_REGISTER].ptr = &reg_;
    cfg_.entry[PPP_CFG_MAP_PATH].ptr = kMap;
    cfg_.entry[PPP_CFG_ANTENNA].ptr = kAntenna;
    cfg_.entry[PPP_CFG_TIME_ZONE].ptr = zone_;
    cfg_.entry[PPP_CFG_SATELLITE].ptr = &sat_;
    cfg_.entry[PPP_CFG_SSR_SOURCE].value = 3;  // the engine's own source: no SSR worker
    callbacks_.event_cb = record_event;
}

int HostConfig::init() {
    int rc;
    {
        // No module answers here: the start-up probe's pauses pass on a fast clock, and its
        // failure event is not what these tests look at.
        FastClock fast(1000);
        rc = InitQEVPPPService(&cfg_, &callbacks_);
    }
    clear_events();
    return rc;
}

std::vector<int> HostConfig::events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    return g_events;
}

void HostConfig::clear_events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.clear();
}

size_t thread_count() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

}  // namespace testsupport
