// The caster correction worker. It waits for the modem link, checks once that the caster's host
// name resolves, then logs in, feeds the SSR corrections it reads to the engine (and to the
// record files in debug mode), and logs in again after a lost connection, 60 s without data or
// a new server named by the engine.
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "caster/ppp_ntrip.h"
#include "engine/ppp_engine.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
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
constexpr int64_t kLoginPauseMs = 2000;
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

    int32_t m;
    while ((m = mode.load()) != kRunStop) {
        switch (m) {
            case kRunConnect: {
                set_status(kCaster, kStatusConnecting);
                // A copy taken under the lock: the engine may name a new server meanwhile.
                PPPServerAttri_t server = ssr_server_snapshot();
                const int r = LoginVRSServer(&server);
                secure_zero(&server, sizeof server);
                if (r < 0) {
                    ppp::clock::sleep_ms(kLoginPauseMs);
                    LogMsg(5, "[%s]-[%d]: SSR server login failed, and relogin!\r\n", __func__,
                           __LINE__);
                    break;
                }
                fd = r;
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
                } else if (n == NTRIP_ERR_DISCONNECTED) {
                    set_status(kCaster, kStatusFailed);
                    advance_run_mode(kCaster, kRunRead, kRunReconnect);
                    LogMsg(4, "[%s]-[%d]: Note: SSR server Socket disconnected.\r\n", __func__,
                           __LINE__);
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
                    advance_run_mode(kCaster, kRunRead, kRunReconnect);
                }
                break;
            }
            case kRunReconnect:
                CloseVRSServer(&fd);
                advance_run_mode(kCaster, kRunReconnect, kRunConnect);
                break;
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
