// InitQEVPPPService and the small exported helpers of the configuration store.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/ppp_engine.h"
#include "lband/lband_probe.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "util/ppp_util.h"

namespace ppp::service {
namespace {

// Shown instead of a password in any output.
constexpr const char *kSecretMask = "******";

// Length the time-zone text must have in entry 8: InitQEVPPPService rejects any other length, and
// GetRecordTimeZone takes the same 15.
constexpr int kTimeZoneLength = 15;

// Reads slot `index` of the host's configuration table as a pointer; entry_value reads the same
// slot's integer. The caller checks that `cfg` is not null first.
const void *entry_ptr(const PPPServiceCfg_t *cfg, int index) {
    return cfg->entry[index].ptr;
}
int32_t entry_value(const PPPServiceCfg_t *cfg, int index) {
    return cfg->entry[index].value;
}

// A server record passes only if IP, user name, password and source point are all non-empty and
// the port is non-zero. A null record fails, so it serves both the required caster and the
// optional solve server.
bool server_ok(const PPPServerAttri_t *s) {
    return s != nullptr && s->IP[0] != '\0' && s->user_name[0] != '\0' && s->pass_word[0] != '\0' &&
           s->src_point[0] != '\0' && s->port != 0;
}

// Puts the worker bookkeeping back to its first state: no handles, every run mode at connect,
// pipes forgotten. Only the GNSS status is set to started, which GetPPPServiceState reports as 0.
// The time-zone text and both change flags are cleared.
void reset_thread_ctrl() {
    ThreadCtrl &c = ctrl();
    for (int w = 0; w < kWorkerCount; ++w) {
        c.handle[w] = 0;
        c.run_mode[w].store(kRunConnect);
        // The input pipes stay open across Stop and are closed here; the output pipes were
        // closed when the result worker ended.
        const int fd = c.pipe_fd[w].exchange(-1);
        if (fd > 0 && (w == kPipeGnssIn || w == kPipeB2bIn)) close(fd);
    }
    {
        std::lock_guard<std::mutex> hold(status_lock());
        for (int w = 0; w < kWorkerCount; ++w) c.status[w] = kStatusStopped;
        c.status[kGnss] = kStatusStarted;
    }
    c.server_changed.store(0);
    c.time_zone_changed.store(0);
    std::lock_guard<std::mutex> hold(time_zone_lock());
    secure_zero(c.time_zone, sizeof c.time_zone);
}

// Zeroes each shared record under the same lock its readers take, so a host query running at the
// same time sees either the old record or zeros. It also drops the event callback and source
// settings before the new configuration is read.
void reset_service_state() {
    ServiceState &s = state();
    {
        std::lock_guard<std::mutex> hold(caster_lock());
        secure_zero(&s.ssr_server, sizeof s.ssr_server);
    }
    {
        std::lock_guard<std::mutex> hold(satellite_lock());
        secure_zero(&s.satellite, sizeof s.satellite);
    }
    {
        std::lock_guard<std::mutex> hold(uart_lock());
        secure_zero(&s.uart, sizeof s.uart);
    }
    secure_zero(&s.solve_server, sizeof s.solve_server);
    secure_zero(&s.print_level, sizeof s.print_level);
    s.event_cb = nullptr;
    s.ssr_source.store(0);
    s.b2b_mode.store(0);
    s.engine_option = 0;
    s.pppd_state.store(0);
}

// Turns the host's SSR source number into the engine's code: 1→0, 2→1, 3→2, and any other value, 0
// included, also gives 0.
int32_t engine_source_code(int32_t ssr_source) {
    switch (ssr_source) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 0;
    }
}

// Chooses the engine's frequency table by GNSS type; false for a type without a table.
bool frequency_table(int32_t gns_type, int32_t table[8]) {
    // Each type uses a fixed eight-entry table, copied as given. Types 4, 8 and 9 share kType4.
    static const int32_t kType1[8] = {1, 16, 30, 35, 62, 67, 150, 173};
    static const int32_t kType2[8] = {1, 16, 30, 36, 62, 67, 150, 173};
    static const int32_t kType3[8] = {1, 16, 30, 35, 61, 66, 150, 173};
    static const int32_t kType4[8] = {1, 16, 30, 35, 62, 66, 150, 173};
    const int32_t *chosen = nullptr;
    switch (gns_type) {
        case 1:
            chosen = kType1;
            break;
        case 2:
            chosen = kType2;
            break;
        case 3:
            chosen = kType3;
            break;
        case 4:
        case 8:
        case 9:
            chosen = kType4;
            break;
        default:
            break;
    }
    // An unknown type still fills `table` with zeros, so the caller always has eight defined
    // values to send.
    if (chosen == nullptr) {
        memset(table, 0, 8 * sizeof(int32_t));
        return false;
    }
    memcpy(table, chosen, 8 * sizeof(int32_t));
    return true;
}

// True while any worker handle is set. A handle is cleared only when that worker is joined.
bool workers_running() {
    for (const pthread_t &h : ctrl().handle) {
        if (h != 0) return true;
    }
    return false;
}

int init_service(const PPPServiceCfg_t *cfg, const PPPServiceCallbacks_t *cb) {
    LogMsg(5, "[%s]-[%d]: Function runs.\r\n", "InitQEVPPPService", __LINE__);

    // The workers of a service still running use the state reset below, and forgetting their
    // handles would leave them running unjoined: they are stopped first.
    if (workers_running()) stop_service();
    // Results are accepted again before the state is rebuilt; a stop_service above turns them off.
    accept_results(true);
    reset_service_state();
    reset_thread_ctrl();
    PPPSolInitParam_t init_record;
    secure_zero(&init_record, sizeof init_record);
    ServiceState &s = state();

    // After this point the state is already reset, so any failure return below leaves the service
    // empty. InitQEVPPPService then marks it not initialised.
    if (cfg == nullptr) {
        // Without a table the first entry is as absent as a null pointer in it.
        LogMsg(3, "[%s]-[%d]: User input uart attribute configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    }

    // Entry 0: uart attributes.
    const auto *uart = static_cast<const PPPUartAttri_t *>(entry_ptr(cfg, PPP_CFG_UART));
    if (uart == nullptr || uart->baud == 0 || uart->dev_name[0] == '\0') {
        LogMsg(3, "[%s]-[%d]: User input uart attribute configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(uart_lock());
        memcpy(&s.uart, uart, sizeof s.uart);
        // The copy is forced to end in a NUL, so later readers of the device name always see a
        // string even if the host's was unterminated.
        s.uart.dev_name[sizeof s.uart.dev_name - 1] = '\0';
    }

    // Entry 9: satellite attributes.
    const auto *sat =
        static_cast<const QEVPPPSDKSatelliteAttriDef_t *>(entry_ptr(cfg, PPP_CFG_SATELLITE));
    if (sat == nullptr || sat->i2c_path[0] == '\0' || sat->power_path[0] == '\0') {
        LogMsg(3, "[%s]-[%d]: User input satellite attribute configure error.\r\n",
               "InitQEVPPPService", __LINE__);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(satellite_lock());
        memcpy(&s.satellite, sat, sizeof s.satellite);
        // Both paths are NUL-terminated for the same reason as the uart device name.
        s.satellite.i2c_path[sizeof s.satellite.i2c_path - 1] = '\0';
        s.satellite.power_path[sizeof s.satellite.power_path - 1] = '\0';
    }

    // Entry 1: SSR caster. The password is never printed.
    const auto *ssr = static_cast<const PPPServerAttri_t *>(entry_ptr(cfg, PPP_CFG_SSR_SERVER));
    if (!server_ok(ssr)) {
        LogMsg(3, "[%s]-[%d]: User input SSR server configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    }
    // Each field is printed with a width limit because the host's text may lack a terminator. The
    // password is replaced by kSecretMask.
    LogMsg(
        3,
        "[%s]-[%d]: IP = [%.64s], user_name = [%.32s], pass_word = [%s], src_point = [%.16s].\r\n",
        "InitQEVPPPService", __LINE__, ssr->IP, ssr->user_name, kSecretMask, ssr->src_point);
    {
        std::lock_guard<std::mutex> hold(caster_lock());
        memcpy(&s.ssr_server, ssr, sizeof s.ssr_server);
    }

    // Entry 2: solve server, optional.
    const auto *solve = static_cast<const PPPServerAttri_t *>(entry_ptr(cfg, PPP_CFG_SOLVE_SERVER));
    // A missing solve server is allowed and stored as an empty IP. A supplied but incomplete one
    // fails the whole init.
    if (solve == nullptr) {
        s.solve_server.IP[0] = '\0';
    } else if (!server_ok(solve)) {
        LogMsg(3, "[%s]-[%d]: User input solve server configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    } else {
        memcpy(&s.solve_server, solve, sizeof s.solve_server);
    }

    // Entry 4: record paths.
    const auto *record =
        static_cast<const UserRecordParams_t *>(entry_ptr(cfg, PPP_CFG_RECORD_PARAMS));
    if (record == nullptr || record->diskPath[0] == '\0' || record->recordPath[0] == '\0') {
        LogMsg(3, "[%s]-[%d]: User input record path error.\r\n", "InitQEVPPPService", __LINE__);
        return -1;
    }
    LoadUserRecordParams(record);

    // Entry 8: time-zone text, exactly 15 characters.
    const auto *zone = static_cast<const char *>(entry_ptr(cfg, PPP_CFG_TIME_ZONE));
    // strnlen stops at 16, so a text of exactly 15 characters passes. A longer one reads as 16 and
    // a shorter one reads as less than 15, and both fail.
    if (zone == nullptr || strnlen(zone, kTimeZoneLength + 1) != kTimeZoneLength) {
        LogMsg(3, "[%s]-[%d]: User input time zone error.\r\n", "InitQEVPPPService", __LINE__);
        return -1;
    }
    InitDebugMode(zone, kTimeZoneLength);

    // Entry 3: print and log levels, optional.
    const auto *levels = static_cast<const PPPPrintLevel_t *>(entry_ptr(cfg, PPP_CFG_PRINT_LEVEL));
    // Levels are optional. When they are absent, print_level stays zeroed and the engine gets no
    // pointer to it.
    if (levels != nullptr) {
        memcpy(&s.print_level, levels, sizeof s.print_level);
        const PPPPrintLevel_t &p = s.print_level;
        if (RegPrintLogLevel(p.debug_mode, p.fw_print, p.algo_print, p.fw_log, p.algo_log, 128,
                             "PPP") < 0) {
            LogMsg(3, "[%s]-[%d]: Initialize pint/log level failed!\r\n", "InitQEVPPPService",
                   __LINE__);
            return -2;
        }
        PrintMsg(7,
                 "Debug mode = %d, fw_print = %d, fw_log = %d, algo_print = %d, algo_log = %d.\r\n",
                 p.debug_mode, p.fw_print, p.fw_log, p.algo_print, p.algo_log);
        // The engine is given the copy held in the service state, not the host's buffer.
        init_record.print_level = &s.print_level;
    }

    // Entries 5, 7, 6: engine data.
    const auto *reg = static_cast<const PPPRegisterAttri_t *>(entry_ptr(cfg, PPP_CFG_REGISTER));
    if (reg == nullptr || reg->text_a[0] == '\0' || reg->text_b[0] == '\0') {
        LogMsg(3, "[%s]-[%d]: User input PPP register configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    }
    // The antenna and map-path entries are only checked for presence; their contents are passed to
    // the engine untouched.
    if (entry_ptr(cfg, PPP_CFG_ANTENNA) == nullptr) {
        LogMsg(3, "[%s]-[%d]: User input antenna configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    }
    if (entry_ptr(cfg, PPP_CFG_MAP_PATH) == nullptr) {
        LogMsg(3, "[%s]-[%d]: User input map path configure error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -1;
    }

    static const int32_t kTable4[4] = {1, 1, 0, 1};
    const int32_t ssr_source = entry_value(cfg, PPP_CFG_SSR_SOURCE);
    init_record.reg = reg;
    init_record.map_path = entry_ptr(cfg, PPP_CFG_MAP_PATH);
    init_record.antenna = entry_ptr(cfg, PPP_CFG_ANTENNA);
    init_record.table4 = kTable4;
    init_record.source = engine_source_code(ssr_source);
    init_record.b2b_mode = entry_value(cfg, PPP_CFG_B2B_MODE);
    init_record.engine_option = entry_value(cfg, PPP_CFG_ENGINE_OPTION);
    init_record.pppd_state = entry_value(cfg, PPP_CFG_PPPD_STATE);
    // The stored SSR source keeps the host's number, not the engine code, because
    // StartQEVPPPService chooses workers from the host's numbering.
    s.ssr_source.store(ssr_source);
    s.b2b_mode.store(init_record.b2b_mode);
    s.engine_option = init_record.engine_option;
    s.pppd_state.store(init_record.pppd_state);
    // With no callback table the event callback stays null, and raise_host_event then does
    // nothing.
    s.event_cb = cb != nullptr ? cb->event_cb : nullptr;

    // The probe works on a copy so that the host can read the stored record meanwhile.
    QEVPPPSDKSatelliteAttriDef_t probe_record;
    {
        std::lock_guard<std::mutex> hold(satellite_lock());
        probe_record = s.satellite;
    }
    lband::startup_probe(&probe_record, raise_host_event);
    {
        std::lock_guard<std::mutex> hold(satellite_lock());
        // Only the identity fields found by the probe are copied back; the paths and everything
        // else keep the host's values.
        memcpy(s.satellite.model, probe_record.model, sizeof s.satellite.model);
        memcpy(s.satellite.sw_version, probe_record.sw_version, sizeof s.satellite.sw_version);
        memcpy(s.satellite.hw_version, probe_record.hw_version, sizeof s.satellite.hw_version);
    }

    PPPSolCallbacks_t callbacks{PPPSolResultCallback, PPPSolEventCallback};
    const int init_rc = InitPPPSolService(&init_record, &callbacks);
    // The engine's -1 is passed on as is; any other negative result becomes -2.
    if (init_rc == -1) return -1;
    if (init_rc < 0) return -2;

    int32_t frequencies[8];
    // An unknown GNSS type is only logged. The zero table is still sent to the engine below.
    if (!frequency_table(reg->gns_type, frequencies)) {
        LogMsg(7, "[%s]-[%d]: the config gps_frep fail,gns_type is %d\r\n", "InitQEVPPPService",
               __LINE__, reg->gns_type);
    }
    int size = static_cast<int>(sizeof frequencies);
    if (CtrlPPPSolService(PPP_ENGINE_CMD_FREQUENCIES, frequencies, &size) < 0) {
        LogMsg(3, "[%s]-[%d]: Configure satellite system frequency error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -2;
    }

    int32_t systems[4] = {1, 1, 1, 1};
    size = static_cast<int>(sizeof systems);
    const int rc = CtrlPPPSolService(PPP_ENGINE_CMD_SYSTEM_ENABLE, systems, &size);
    if (rc < 0) {
        LogMsg(3, "[%s]-[%d]: Configure satellite system en error.\r\n", "InitQEVPPPService",
               __LINE__);
        return -2;
    }
    // On success the result of the last engine call is returned; it is 0 or above.
    return rc;
}

}  // namespace
}  // namespace ppp::service

extern "C" {

int InitQEVPPPService(const PPPServiceCfg_t *cfg, const PPPServiceCallbacks_t *cb) {
    using namespace ppp::service;
    // The initialised flag is cleared first, so a host Start racing a failed init finds the
    // service unusable. It becomes true only if init_service returns 0 or more.
    if (on_worker_thread()) return -1;  // it would wait for the thread it runs on
    std::lock_guard<std::recursive_mutex> hold(host_call_lock());
    set_initialised(false);
    const int rc = init_service(cfg, cb);
    set_initialised(rc >= 0);
    return rc;
}

int ShowQEVPPPServiceSDKVer(char *version) {
    static const char kSeparator[] = "=============================\r";
    static const char kVersion[] = "V1.0.0";
    puts(kSeparator);
    // Copies the version text with its terminator, seven bytes, so the caller's buffer must hold
    // at least that.
    if (version != nullptr) memcpy(version, kVersion, sizeof kVersion);
    printf("QEV PPP SDK Version: %s.\r\n", kVersion);
    printf("BUILT TIME: %s %s.\r\n", "Aug 27 2022", "12:44:34");
    puts(kSeparator);
    char engine_version[8] = {0};
    // The engine's version text goes to a local buffer and is dropped; only the engine call's
    // return value reaches the host.
    return ShowPPPSolServiceSDKVer(engine_version);
}

int GetGNSSUartAttri(GNSSPort_t *port) {
    if (port == nullptr) return -1;
    std::lock_guard<std::mutex> hold(ppp::service::uart_lock());
    const PPPUartAttri_t &uart = ppp::service::state().uart;
    port->baudrate = uart.baud;
    memcpy(port->dev_name, uart.dev_name, sizeof port->dev_name);
    return 0;
}

void GetRecordTimeZone(const char *text, unsigned len) {
    // Only a text of exactly 15 characters is taken, matching the length the init check requires.
    if (text == nullptr || len != 15) return;
    ppp::service::publish_time_zone(text, 15);
}

}  // extern "C"
