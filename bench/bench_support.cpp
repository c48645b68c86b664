/*
 * Stands in for the solution engine's C interface and gives the benchmarks shared helpers. The
 * engine calls other than the data loader return 0 and do nothing, except that Init keeps the
 * result callback so `result_callback` can hand it to a benchmark afterwards. The helpers cover a
 * monotonic clock, a private /tmp in a mount namespace of its own, a sized tmpfs, a complete
 * service configuration, the blocking writer end of the observation pipe, full writes and
 * whole-file reads.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "fifo/ppp_fifo.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"

namespace {

std::atomic<PPPSolResultCb> g_result_cb{nullptr};  // atomic: set by Init, read by the benchmark

}  // namespace

extern "C" {
int InitPPPSolService(PPPSolInitParam_t *, PPPSolCallbacks_t *cb) {
    // A null callbacks pointer stores null, so `result_callback` then reports no callback.
    g_result_cb.store(cb != nullptr ? cb->result_cb : nullptr);
    return 0;
}
int CtrlPPPSolService(int, void *, int *) {
    return 0;
}
int StartPPPSolService(void) {
    return 0;
}
int StopPPPSolService(void) {
    return 0;
}
int ShowPPPSolServiceSDKVer(char *version) {
    // Copies six bytes, the text and its terminating NUL, so the caller's buffer must hold at
    // least six.
    if (version != nullptr) memcpy(version, "BENCH", 6);
    return 0;
}
}

namespace bench {

PPPSolResultCb result_callback() {
    return g_result_cb.load();
}

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Example: tv_sec 2 and tv_nsec 5 give 2000000005 ns.
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool private_tmp() {
    // The steps run in order and stop at the first failure, and earlier steps are not undone.
    // Making the whole tree private keeps the tmpfs mounted on /tmp from propagating to the host's
    // namespace.
    return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m,mode=1777") == 0;
}

bool mount_storage(const std::string &dir, const std::string &size) {
    // `mkdir` fails when `dir` already exists, so a second call on the same path returns false
    // without mounting.
    return mkdir(dir.c_str(), 0755) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

int init_service(const ServiceSetup &s) {
    // Init keeps copies; the records live on for hosts that expect them to.
    static PPPUartAttri_t uart;
    static PPPServerAttri_t caster;
    static PPPPrintLevel_t levels;
    static UserRecordParams_t record;
    static PPPRegisterAttri_t reg;
    static QEVPPPSDKSatelliteAttriDef_t sat;
    static char zone[16] = "20240101_000000";
    // The records are static and outlive each call, so they are reset here; otherwise fields from
    // an earlier setup would linger.
    uart = PPPUartAttri_t{};
    caster = PPPServerAttri_t{};
    levels = s.levels;
    record = UserRecordParams_t{};
    reg = PPPRegisterAttri_t{};
    sat = QEVPPPSDKSatelliteAttriDef_t{};
    uart.baud = 115200;
    snprintf(uart.dev_name, sizeof uart.dev_name, "/dev/null");
    snprintf(caster.IP, sizeof caster.IP, "127.0.0.1");
    snprintf(caster.user_name, sizeof caster.user_name, "%s", s.caster_user.c_str());
    snprintf(caster.pass_word, sizeof caster.pass_word, "%s", s.caster_password.c_str());
    snprintf(caster.src_point, sizeof caster.src_point, "%s", s.mount.c_str());
    caster.port = s.caster_port;
    snprintf(record.diskPath, sizeof record.diskPath, "%s", s.record_root.c_str());
    snprintf(record.recordPath, sizeof record.recordPath, "%s", s.record_root.c_str());
    reg.gns_type = 1;
    snprintf(reg.text_a, sizeof reg.text_a, "bench");
    snprintf(reg.text_b, sizeof reg.text_b, "bench");
    snprintf(sat.i2c_path, sizeof sat.i2c_path, "/dev/i2c-none");  // no module: a quick probe
    snprintf(sat.power_path, sizeof sat.power_path, "%s/power", s.record_root.c_str());
    PPPServiceCfg_t cfg{};
    cfg.entry[PPP_CFG_UART].ptr = &uart;
    cfg.entry[PPP_CFG_SSR_SERVER].ptr = &caster;
    cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels;
    cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record;
    cfg.entry[PPP_CFG_REGISTER].ptr = &reg;
    // String literals and the static zone text stay valid after this function returns.
    cfg.entry[PPP_CFG_MAP_PATH].ptr = "map";
    cfg.entry[PPP_CFG_ANTENNA].ptr = "NONE";
    cfg.entry[PPP_CFG_TIME_ZONE].ptr = zone;
    cfg.entry[PPP_CFG_SATELLITE].ptr = &sat;
    cfg.entry[PPP_CFG_SSR_SOURCE].value = s.ssr_source;
    cfg.entry[PPP_CFG_B2B_MODE].value = s.b2b_mode;
    cfg.entry[PPP_CFG_PPPD_STATE].value = s.pppd_state;
    PPPServiceCallbacks_t callbacks{nullptr};
    return InitQEVPPPService(&cfg, &callbacks);
}

int open_observation_writer() {
    for (int i = 0; i < 500; ++i) {
        // Opening a FIFO for writing without blocking fails while no reader has it open. The loop
        // retries every 20 ms, 500 times, so it gives up after about 10 s.
        const int fd = open(PPP_FIFO_GNSS_IN, O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            // Clears O_NONBLOCK so that writes wait while the pipe is full instead of failing.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        // A zero or failed write, EINTR included, ends the loop with false. Short writes advance
        // the pointer and go on.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::vector<char> load_file(const std::string &path) {
    std::vector<char> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

}  // namespace bench
