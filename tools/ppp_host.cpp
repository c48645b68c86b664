// Example host application: configures the PPP service from command-line options, starts it,
// prints host events and the state code once a second, and stops cleanly on SIGINT/SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

void on_host_event(int code) {
    printf("host event: %d\n", code);
}

struct Options {
    std::string caster_host = "127.0.0.1";
    int caster_port = 2101;
    std::string mount = "SSR";
    std::string user = "user";
    std::string password_env = "PPP_CASTER_PASSWORD";
    std::string record_root = "/tmp/ppp-host";
    std::string uart = "/dev/ttyS1";
    std::string i2c = "/dev/i2c-1";
    std::string power = "/tmp/ppp-host/lband-power";
    int ssr_source = 3;
    int b2b_mode = 0;
    int debug_mode = 2;
    int seconds = 0;  // 0 = until a signal
};

void usage(const char *argv0) {
    printf(
        "usage: %s [options]\n"
        "  --caster HOST:PORT/MOUNT   SSR caster (default 127.0.0.1:2101/SSR)\n"
        "  --user NAME                caster user (password from $PPP_CASTER_PASSWORD)\n"
        "  --ssr-source N             1 caster, 2 L-band module, 3 engine's own (default 3)\n"
        "  --b2b-mode N               0 off, 1 B2b pipe, 2 B2b with caster (default 0)\n"
        "  --record-root DIR          record tree (default /tmp/ppp-host)\n"
        "  --uart DEV --i2c DEV --power FILE\n"
        "  --debug N                  debug_mode of the print levels (default 2)\n"
        "  --seconds N                stop after N seconds (default: run until a signal)\n",
        argv0);
}

bool parse(int argc, char **argv, Options &o) {
    static const option kLong[] = {{"caster", required_argument, nullptr, 'c'},
                                   {"user", required_argument, nullptr, 'u'},
                                   {"ssr-source", required_argument, nullptr, 's'},
                                   {"b2b-mode", required_argument, nullptr, 'b'},
                                   {"record-root", required_argument, nullptr, 'r'},
                                   {"uart", required_argument, nullptr, 'U'},
                                   {"i2c", required_argument, nullptr, 'i'},
                                   {"power", required_argument, nullptr, 'p'},
                                   {"debug", required_argument, nullptr, 'd'},
                                   {"seconds", required_argument, nullptr, 't'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'c': {
                std::string v = optarg;
                const size_t colon = v.find(':'), slash = v.find('/');
                if (colon == std::string::npos || slash == std::string::npos || slash < colon)
                    return false;
                o.caster_host = v.substr(0, colon);
                o.caster_port = atoi(v.substr(colon + 1, slash - colon - 1).c_str());
                o.mount = v.substr(slash + 1);
                break;
            }
            case 'u':
                o.user = optarg;
                break;
            case 's':
                o.ssr_source = atoi(optarg);
                break;
            case 'b':
                o.b2b_mode = atoi(optarg);
                break;
            case 'r':
                o.record_root = optarg;
                break;
            case 'U':
                o.uart = optarg;
                break;
            case 'i':
                o.i2c = optarg;
                break;
            case 'p':
                o.power = optarg;
                break;
            case 'd':
                o.debug_mode = atoi(optarg);
                break;
            case 't':
                o.seconds = atoi(optarg);
                break;
            default:
                return false;
        }
    }
    return true;
}

void copy_text(char *dst, size_t size, const std::string &src) {
    snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    PPPUartAttri_t uart{};
    uart.baud = 115200;
    copy_text(uart.dev_name, sizeof uart.dev_name, o.uart);

    PPPServerAttri_t caster{};
    copy_text(caster.IP, sizeof caster.IP, o.caster_host);
    copy_text(caster.user_name, sizeof caster.user_name, o.user);
    const char *password = getenv(o.password_env.c_str());
    copy_text(caster.pass_word, sizeof caster.pass_word, password != nullptr ? password : "none");
    copy_text(caster.src_point, sizeof caster.src_point, o.mount);
    caster.port = static_cast<uint16_t>(o.caster_port);

    PPPPrintLevel_t levels{o.debug_mode, 6, 5, 6, 5};

    UserRecordParams_t record{};
    copy_text(record.diskPath, sizeof record.diskPath, o.record_root);
    copy_text(record.recordPath, sizeof record.recordPath, o.record_root);

    PPPRegisterAttri_t reg{};
    reg.gns_type = 1;
    copy_text(reg.text_a, sizeof reg.text_a, "example-host");
    copy_text(reg.text_b, sizeof reg.text_b, "reference");

    static const char kMapPath[] = "/tmp/ppp-host/map";
    static const char kAntenna[] = "NONE";

    char zone[16];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(zone, sizeof zone, "%Y%m%d_%H%M%S", &local);

    QEVPPPSDKSatelliteAttriDef_t sat{};
    copy_text(sat.i2c_path, sizeof sat.i2c_path, o.i2c);
    copy_text(sat.power_path, sizeof sat.power_path, o.power);

    PPPServiceCfg_t cfg{};
    cfg.entry[PPP_CFG_UART].ptr = &uart;
    cfg.entry[PPP_CFG_SSR_SERVER].ptr = &caster;
    cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels;
    cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record;
    cfg.entry[PPP_CFG_REGISTER].ptr = &reg;
    cfg.entry[PPP_CFG_MAP_PATH].ptr = kMapPath;
    cfg.entry[PPP_CFG_ANTENNA].ptr = kAntenna;
    cfg.entry[PPP_CFG_TIME_ZONE].ptr = zone;
    cfg.entry[PPP_CFG_SATELLITE].ptr = &sat;
    cfg.entry[PPP_CFG_SSR_SOURCE].value = o.ssr_source;
    cfg.entry[PPP_CFG_B2B_MODE].value = o.b2b_mode;
    cfg.entry[PPP_CFG_PPPD_STATE].value = 1;
    PPPServiceCallbacks_t callbacks{on_host_event};

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char version[8] = {0};
    ShowQEVPPPServiceSDKVer(version);

    const int init_rc = InitQEVPPPService(&cfg, &callbacks);
    printf("InitQEVPPPService: %d\n", init_rc);
    if (init_rc < 0) return 1;

    QEVPPPSDKSatelliteAttriDef_t module{};
    int size = static_cast<int>(sizeof module);
    CtrlQEVPPPService(53, &module, &size);
    printf("L-band module: model [%.16s] sw [%.24s] hw [%.24s]\n", module.model, module.sw_version,
           module.hw_version);

    const int start_rc = StartQEVPPPService();
    printf("StartQEVPPPService: %d\n", start_rc);

    for (int second = 0; !g_stop.load() && (o.seconds == 0 || second < o.seconds); ++second) {
        sleep(1);
        int code = 0;
        size = 4;
        if (CtrlQEVPPPService(52, &code, &size) == 0) printf("state: %d\n", code);
    }

    StopQEVPPPService();
    printf("stopped\n");
    return 0;
}
