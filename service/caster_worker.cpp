// The caster correction worker. It waits for the modem link, checks once that the caster's host
// name resolves, then logs in, feeds the SSR corrections it reads to the engine (and to the
// record files in debug mode), and logs in again after a lost connection, 60 s without data or
// a new server named by the engine. After a failed login, or a connection that ended before any
// correction data came, it waits before the next attempt (ReconnectBackoff), and repeated
// failures give their messages at most once per back-off step.
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "caster/ppp_ntrip.h"
#include "engine/ppp_engine.h"
#include "record/log_demote.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "service/reconnect_backoff.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "transport/fd_wait.h"
#include "transport/resolve.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace ppp::service {
namespace {

constexpr const char *kDefaultSsrHost = PPP_DEFAULT_SSR_HOST;
constexpr const char *kFallbackSsrIpv4 = PPP_FALLBACK_SSR_IPV4;

constexpr int kBufferSize = 1024;
constexpr int kReadWaitMs = 100;
constexpr double kStallSeconds = 60.0;
constexpr int64_t kLinkWaitMs = 1000;
constexpr int64_t kRetryPauseMs = 100;
constexpr unsigned kLinkWaitLogEvery = 10;

bool resolves(const char *host, int *resolver_error) {
    in_addr address{};
    return ppp::transport::resolve_ipv4(host, &address, resolver_error) == 0;
}

// Copies `text` into `out` (out_size bytes, always terminated when out_size > 0).
void copy_text(char *out, unsigned out_size, const char *text) {
    if (out == nullptr || out_size == 0) return;
    const size_t n = strnlen(text, out_size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// Runs the name check on the configured caster host once the link is up and stores the name or
// address to use, with its ip_type, in the caster record.
void settle_caster_name() {
    char configured[64];
    {
        std::lock_guard<std::mutex> hold(caster_lock());
        memcpy(configured, state().ssr_server.IP, sizeof configured);
    }
    configured[sizeof configured - 1] = '\0';
    char name[64];
    memcpy(name, configured, sizeof name);
    char use[64] = {};
    const int rc = PppGetValidDomainname(name, sizeof name, use, sizeof use);

    std::lock_guard<std::mutex> hold(caster_lock());
    PPPServerAttri_t &server = state().ssr_server;
    // The engine may have named a new server while the name was checked: that one wins.
    if (strncmp(server.IP, configured, sizeof server.IP) != 0) return;
    memset(server.IP, 0, sizeof server.IP);
    memcpy(server.IP, use, sizeof use);
    server.ip_type = rc == 1 ? 1 : 0;
}

int64_t now_ms() {
    return ppp::clock::monotonic_ns() / 1000000;
}

// Waits `ms` before the next login attempt; Stop ends the wait at once. False when stopped.
bool back_off(const std::atomic<int32_t> &mode, int64_t ms) {
    ppp::clock::sleep_ms(ms);
    return mode.load() != kRunStop;
}

// Logs a line of a failed attempt; when attempts went unreported since the last such line, it
// says how many.
void log_failure(int level, const char *who, int line, const char *text, unsigned skipped) {
    if (skipped == 0) {
        LogMsg(level, "[%s]-[%d]: %s\r\n", who, line, text);
    } else {
        LogMsg(level, "[%s]-[%d]: %s (%u attempts since the last report)\r\n", who, line, text,
               skipped);
    }
}

uint32_t backoff_seed() {
    return static_cast<uint32_t>(ppp::clock::monotonic_ns()) ^
           static_cast<uint32_t>(getpid()) * 2654435761u ^
           static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

// One read of the caster socket. The 100 ms wait is the worker's own, so that a signal
// neither ends it early nor turns into a failure, and a stop ends it at once (as a time-out).
int receive(int fd, unsigned char *buf) {
    using ppp::transport::Ready;
    const int ready =
        ppp::transport::wait_fd(fd, Ready::kRead, kReadWaitMs, ppp::transport::OnSignal::kResume);
    if (ready == 0) return NTRIP_ERR_TIMEOUT;
    if (ready < 0) return NTRIP_ERR_SELECT;
    return RecvVRSServerBytes(fd, buf, kBufferSize, kReadWaitMs);
}

}  // namespace
}  // namespace ppp::service

using namespace ppp::service;

extern "C" {

int PppGetValidDomainname(char *host, unsigned host_size, char *out, unsigned out_size) {
    const bool have_host = host != nullptr && host_size > 0;
    const int shown = have_host ? static_cast<int>(strnlen(host, host_size)) : 0;
    int resolver_error = HOST_NOT_FOUND;
    // A text not terminated inside its buffer is never handed to the resolver.
    if (have_host && memchr(host, '\0', host_size) != nullptr && resolves(host, &resolver_error)) {
        copy_text(out, out_size, host);
        return 1;
    }
    LogMsg(5, "[%s]-[%d]: Resolve failed (%s): KWS_SSR_URL [%.*s], try KWS_SSR_URL_B [%s].\r\n",
           __func__, __LINE__, hstrerror(resolver_error), shown, have_host ? host : "",
           kDefaultSsrHost);
    if (have_host) {
        memset(host, 0, host_size);
        copy_text(host, host_size, kDefaultSsrHost);
    }
    const char *second = have_host ? host : kDefaultSsrHost;
    if (!resolves(second, &resolver_error)) {
        LogMsg(5,
               "[%s]-[%d]: Resolve failed (%s): KWS_SSR_URL_B [%s], use the fallback address "
               "[%s].\r\n",
               __func__, __LINE__, hstrerror(resolver_error), second, kFallbackSsrIpv4);
        copy_text(out, out_size, kFallbackSsrIpv4);
        return 0;
    }
    copy_text(out, out_size, second);
    return 1;
}

void *thread_LoginAndGetSSRData(void *) {
    WorkerScope scope(kCaster);
    std::atomic<int32_t> &mode = ctrl().run_mode[kCaster];
    unsigned char buf[kBufferSize] = {};
    int fd = -1;
    double last_data = 0.0;
    double now = 0.0;
    unsigned link_waits = 0;
    set_status(kCaster, kStatusStarted);

    while (mode.load() != kRunStop) {
        if (state().pppd_state.load() == 1) {
            LogMsg(5, "[%s]-[%d]: Received the PPPD success signal.\r\n", __func__, __LINE__);
            settle_caster_name();
            break;
        }
        if (link_waits++ % kLinkWaitLogEvery == 0) {
            LogMsg(5, "[%s]-[%d]: Waiting for the PPPD success signal.\r\n", __func__, __LINE__);
        }
        ppp::clock::sleep_ms(kLinkWaitMs);
    }

    ReconnectBackoff backoff(caster_backoff_settings(), backoff_seed());
    bool quiet = false;          // this attempt repeats a failure: its lines at debug level
    unsigned skipped = 0;        // attempts not reported since the last reported one
    int64_t first_data_ms = -1;  // when the current connection brought its first data
    bool switching = false;      // the engine named a new server: log in there at once
    int32_t m;
    while ((m = mode.load()) != kRunStop) {
        if (m == kRunConnect) quiet = !backoff.report_due(now_ms(), &skipped);
        ppp::log::DemoteFailures demote(quiet);
        switch (m) {
            case kRunConnect: {
                set_status(kCaster, kStatusConnecting);
                // A copy taken under the lock: the engine may name a new server meanwhile.
                PPPServerAttri_t server = ssr_server_snapshot();
                const int r = LoginVRSServer(&server);
                secure_zero(&server, sizeof server);
                if (r < 0) {
                    log_failure(5, __func__, __LINE__, "SSR server login failed, and relogin!",
                                skipped);
                    // Both ways of the login failed: two attempts.
                    back_off(mode, backoff.after_failure(2));
                    break;
                }
                fd = r;
                first_data_ms = -1;
                LogMsg(5, "[%s]-[%d]: SSR server login succeed!\r\n", __func__, __LINE__);
                if (!advance_run_mode(kCaster, kRunConnect, kRunRead)) break;  // stopped
                last_data = tstampSinceBootUp();
                set_status(kCaster, kStatusReading);
                break;
            }
            case kRunRead: {
                const int n = receive(fd, buf);
                if (n > 0) {
                    PrintMsg(5, "SSR received %d bytes.\r\n", n);
                    LoadPPPSolServiceData(PPP_ENGINE_DATA_SSR, buf, n);
                    if (debug_mode() == 1) {
                        WriteRecordDataFile(RECORD_SSR_RAW, buf, static_cast<unsigned>(n));
                    }
                    last_data = tstampSinceBootUp();
                    if (first_data_ms < 0) first_data_ms = now_ms();
                    backoff.carried_data(now_ms() - first_data_ms);
                    quiet = false;
                    skipped = 0;
                } else if (n == NTRIP_ERR_DISCONNECTED) {
                    set_status(kCaster, kStatusFailed);
                    advance_run_mode(kCaster, kRunRead, kRunReconnect);
                    log_failure(4, __func__, __LINE__, "Note: SSR server Socket disconnected.",
                                skipped);
                } else if (n == NTRIP_ERR_TIMEOUT || n == NTRIP_ERR_SELECT) {
                    // Nothing yet (NTRIP_ERR_SELECT: a signal ended the wait): the stall clock
                    // runs on.
                    now = tstampSinceBootUp();
                    if (now - last_data > kStallSeconds) {
                        set_status(kCaster, kStatusStalled);
                        PrintMsg(4,
                                 "SSR Return length always equal to 0, disconnect the socket, "
                                 "and reconnect!\r\n");
                        advance_run_mode(kCaster, kRunRead, kRunReconnect);
                    }
                } else {
                    PrintMsg(7, "SSR ret = %d.\r\n", n);
                    ppp::clock::sleep_ms(kRetryPauseMs);
                }
                if (ctrl().server_changed.exchange(0) == 1) {
                    switching = true;
                    advance_run_mode(kCaster, kRunRead, kRunReconnect);
                }
                break;
            }
            case kRunReconnect: {
                CloseVRSServer(&fd);
                int64_t wait = 0;
                if (switching) {
                    backoff.reset();
                } else {
                    wait = first_data_ms >= 0 ? backoff.after_loss() : backoff.after_failure(1);
                }
                switching = false;
                first_data_ms = -1;
                if (back_off(mode, wait)) advance_run_mode(kCaster, kRunReconnect, kRunConnect);
                break;
            }
            default:
                PrintMsg(4, "Work mode error!\r\n");
                ppp::clock::sleep_ms(kRetryPauseMs);
                break;
        }
    }

    set_status(kCaster, kStatusEnded);
    CloseVRSServer(&fd);
    return nullptr;
}

}  // extern "C"
