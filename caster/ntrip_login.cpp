// NTRIP login as rover or base station, correction reads and writes on the caster connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "caster/ntrip_internal.h"
#include "caster/ppp_base64.h"
#include "caster/ppp_ntrip.h"
#include "record/ppp_log.h"
#include "transport/fd_wait.h"
#include "transport/ppp_socket.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace ppp::caster {

std::atomic<int> g_ntrip_comm_pro{NTRIP_COMM_PRO_V20};

namespace {

constexpr int kRequestSize = 600;       // request text with its terminator
constexpr int kAnswerSize = 102400;     // largest answer examined by a login
constexpr int kReceiveBuffer = 102400;  // socket receive buffer raised to at least this
constexpr int kAnswerWaitMs = 6000;
constexpr int64_t kHeaderQuietMs = 1000;  // after a complete header line, for a next one
constexpr int64_t kPiecePollMs = 20;      // for the rest of an open header line
constexpr int kRequestWriteMs = 1000;
constexpr int kChunkBuffer = 2048;
constexpr int kChunkPayloadMax = 2041;  // "7f9\r\n" + 2041 bytes + "\r\n" fill the chunk buffer
constexpr int kLoginPauseMs = 2000;     // between the NTRIP 2.0 and the NTRIP 1.0 attempt
constexpr size_t kHostMax = sizeof(QEVNetDev_t::ip_addr_buf) - 1;
constexpr size_t kCredentialMax = 45;  // its Base64 form (60 characters) fills usr

constexpr const char *kRoverRequest =
    "GET /%s HTTP/1.0\r\nUser-Agent: NTRIP ZIRURU-Tarn-RTK/1.0.0\r\nAccept: */*\r\n"
    "Connection: close\r\nAuthorization: Basic %s\r\n\r\n";
constexpr const char *kBaseRequestV2 =
    "POST /%s HTTP/1.1\r\nHost: %s:%d\r\nNtrip-Version: Ntrip/2.0\r\n"
    "User-Agent: NTRIP Su-Pelkon-Tarn\r\nAuthorization: Basic %s\r\nNtrip-STR: %s\r\n"
    "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr const char *kBaseRequestV1 =
    "SOURCE %s /%s\r\nSource-Agent: NTRIP NTRIP RTK\r\nNtrip-STR: %s\r\n\r\n";

bool terminated(const char *field, size_t width) {
    return memchr(field, '\0', width) != nullptr;
}

// Formats the request of one attempt into `out` (kRequestSize bytes) with the given credential
// and password texts. Returns its length, or -1 when formatting failed or the text would not
// fit: a cut request would lose its closing blank line.
int format_request(const QEVNetDev_t *dev, int login_way, const char *usr, const char *password,
                   char *out) {
    int n;
    if (dev->work_mode == WORKMODE_ROVER) {
        n = snprintf(out, kRequestSize, kRoverRequest, dev->code, usr);
    } else if (login_way != 0) {
        n = snprintf(out, kRequestSize, kBaseRequestV2, dev->mount_point, dev->ip_addr_buf,
                     dev->port_int, usr, dev->ntrip_str);
    } else {
        n = snprintf(out, kRequestSize, kBaseRequestV1, password, dev->mount_point, dev->ntrip_str);
    }
    return n >= 0 && n < kRequestSize ? n : -1;
}

// Reads the socket's receive-buffer size and raises it to kReceiveBuffer. 0, or -5.
int raise_receive_buffer(int fd, const char *who) {
    int size = 0;
    socklen_t size_len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &size_len) != 0) {
        LogMsg(7, "[%s]-[%d] getsockopt SO_RCVBUF FAIL\r\n", who, __LINE__);
        return -5;
    }
    if (size < kReceiveBuffer) {
        size = kReceiveBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
            LogMsg(3, "[%s]-[%d] setsockopt SO_RCVBUF FAIL\r\n", who, __LINE__);
            return -5;
        }
    }
    return 0;
}

// Splits the decoded base credential at its last ':' among the first 100 characters into a user
// name and a password (each at most 60 characters). Without a colon the user name is empty and
// the password is the text from its second character.
void split_credential(const char *decoded, char user[61], char password[61]) {
    const size_t limit = strnlen(decoded, 100);
    const char *colon = nullptr;
    for (size_t i = 0; i < limit; ++i) {
        if (decoded[i] == ':') colon = decoded + i;
    }
    memset(user, 0, 61);
    memset(password, 0, 61);
    if (colon != nullptr) {
        const size_t user_len = static_cast<size_t>(colon - decoded);
        memcpy(user, decoded, user_len < 60 ? user_len : 60);
        memcpy(password, colon + 1, strnlen(colon + 1, 60));
    } else {
        memcpy(password, decoded + 1, strnlen(decoded + 1, 60));
    }
}

bool text_byte(char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\t';
}

// A password held for one attempt, cleared when the attempt ends.
struct Password {
    char text[61] = {};
    ~Password() { secure_zero(text, sizeof text); }
};

// Waits up to `timeout_ms` for the caster's answer and looks at it without taking it from the
// socket: the count, or the communication code ReadSocket would give. A signal does not end
// the wait.
int peek_answer(int fd, char *buf, int len, int timeout_ms) {
    const int rc = ppp::transport::wait_fd(fd, ppp::transport::Ready::kRead, timeout_ms,
                                           ppp::transport::OnSignal::kResume);
    if (rc == 0) return COMM_ERR_TIMEOUT;
    if (rc < 0) return COMM_ERR_SELECT;
    const ssize_t n = recv(fd, buf, static_cast<size_t>(len), MSG_PEEK);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == ECONNRESET) return COMM_ERR_CONN_RESET;
    return COMM_ERR_DISCONNECTED;
}

// Takes the first `len` bytes (already received) from the socket.
bool consume(int fd, size_t len) {
    char sink[512];
    while (len > 0) {
        const ssize_t n = read(fd, sink, len < sizeof sink ? len : sizeof sink);
        if (n <= 0) return false;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// True when the caster has shut down its side of the connection (checked without waiting).
bool peer_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Takes an accepted answer from the socket and leaves the stream after it: first the `accepted`
// bytes up to the end of the text that accepted the login, then the rest of the header as
// AnswerFraming finds it. More of the answer is awaited while a line is open (until
// `deadline_ms`, library clock) and for kHeaderQuietMs after a complete header line (a caster
// may send its blank line in a later piece, or none at all). A caster that closes meanwhile is
// reported by the caller's first read. False when the socket failed.
bool take_answer(int fd, size_t accepted, int64_t deadline_ms) {
    if (!consume(fd, accepted)) return false;
    AnswerFraming framing;
    char look[1024];
    size_t seen = 0;  // bytes looked at and left in the socket (an open line)
    while (!framing.done()) {
        const ssize_t n = recv(fd, look, sizeof look, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) break;  // closed by the caster
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        if (got > seen) {
            const size_t header = framing.scan(look, got);
            if (!consume(fd, header)) return false;
            seen = got - header;
            if (seen == sizeof look) break;  // a line longer than any header line: stream
            continue;
        }
        const int64_t left = deadline_ms - ppp::clock::monotonic_ns() / 1000000;
        if (left <= 0) break;
        if (seen > 0) {
            // An open line lies in the socket, so it reads as ready: look again shortly, unless
            // the caster has closed its side (no more will come).
            if (peer_closed(fd) || !ppp::clock::sleep_ms(std::min<int64_t>(left, kPiecePollMs))) {
                break;  // (or a worker's Stop ended the pause)
            }
        } else if (ppp::transport::wait_fd(fd, ppp::transport::Ready::kRead,
                                           std::min(left, kHeaderQuietMs),
                                           ppp::transport::OnSignal::kResume) <= 0) {
            break;
        }
    }
    return framing.done() || consume(fd, framing.finish());
}

// What accepts a login in the answer's first piece: "ICY 200 OK" anywhere in it; for the base
// station's NTRIP 2.0 way also an HTTP status line "HTTP/1.1 200 OK" or "HTTP/1.0 200 OK" at its
// start. Returns the number of bytes up to the end of the accepting text, or npos.
size_t accepted_at(const char *a, size_t n, const QEVNetDev_t *dev, int login_way) {
    const auto *icy = static_cast<const char *>(memmem(a, n, "ICY 200 OK", 10));
    if (icy != nullptr) return static_cast<size_t>(icy - a) + 10;
    if (dev->work_mode == WORKMODE_BASE && login_way != 0 && n >= 15 &&
        (memcmp(a, "HTTP/1.1 200 OK", 15) == 0 || memcmp(a, "HTTP/1.0 200 OK", 15) == 0)) {
        return 15;
    }
    return std::string::npos;
}

int map_login_code(int r) {
    if (r >= 0) return r;
    switch (r) {
        case -1:
            return NTRIP_ERR_NO_CONNECTION;
        case -3:
            return NTRIP_ERR_WRITE;
        case -5:
            return NTRIP_ERR_SOCKOPT;
        case -6:
            return NTRIP_ERR_REJECTED;
        default:
            return NTRIP_ERR_LOGIN_FAILED;
    }
}

}  // namespace

bool record_fits(const QEVNetDev_t *dev, const char *who) {
    if (dev != nullptr && terminated(dev->mount_point, sizeof dev->mount_point) &&
        terminated(dev->ip_addr_buf, sizeof dev->ip_addr_buf) &&
        terminated(dev->ip_name, sizeof dev->ip_name) && terminated(dev->usr, sizeof dev->usr) &&
        terminated(dev->code, sizeof dev->code) &&
        terminated(dev->ntrip_str, sizeof dev->ntrip_str)) {
        return true;
    }
    LogMsg(3, "[%s]-[%d] connection record missing or a text field not terminated\r\n", who,
           __LINE__);
    return false;
}

void close_descriptor(int *fd) {
    if (fd == nullptr || *fd <= 0) return;
    CloseSocket(*fd);
    *fd = -1;
}

size_t AnswerFraming::scan(const char *bytes, size_t n) {
    enum class State {
        kLine,
        kLineCr,
        kLineStart,
        kBlankCr
    } state = status_line_ ? State::kLine : State::kLineStart;
    size_t taken = 0;       // end of the last header line
    size_t line_start = 0;  // where the current line began
    bool header_line = status_line_;
    open_ = 0;
    // Ends the answer with the stream starting at `at`.
    auto stream_at = [&](size_t at) {
        done_ = true;
        return at;
    };
    auto line_end = [&](size_t end) {
        if (!header_line) return false;
        taken = end;
        status_line_ = false;
        state = State::kLineStart;
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        switch (state) {
            case State::kLineCr:
                if (c == '\n') {
                    if (!line_end(i + 1)) return stream_at(line_start);
                    continue;
                }
                if (!line_end(i)) return stream_at(line_start);
                [[fallthrough]];  // a lone CR ended the line
            case State::kLineStart:
                if (c == '\r') {
                    state = State::kBlankCr;
                } else if (c == '\n') {
                    return stream_at(i + 1);
                } else if (text_byte(c)) {
                    state = State::kLine;
                    line_start = i;
                    header_line = c == ':';
                } else {
                    return stream_at(i);
                }
                break;
            case State::kLine:
                if (c == '\r') {
                    state = State::kLineCr;
                } else if (c == '\n') {
                    if (!line_end(i + 1)) return stream_at(line_start);
                } else if (c == ':') {
                    header_line = true;
                } else if (!text_byte(c)) {
                    return stream_at(status_line_ ? i : line_start);
                }
                break;
            case State::kBlankCr:
                return stream_at(c == '\n' ? i + 1 : i);
        }
    }
    open_ = n - taken;
    return taken;
}

size_t AnswerFraming::finish() {
    done_ = true;
    return status_line_ ? open_ : 0;
}

int VRSLoginProcess(const QEVNetDev_t *dev, int login_way) {
    if (!record_fits(dev, __func__)) return -2;
    int fd = ConnectTCPSocketServer(dev->ip_type, dev->ip_addr_buf, dev->port_int);
    if (fd < 0) return -1;
    if (fd == 0) {
        // Descriptor 0 reads as "no connection" to every caller: move the socket off it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        CloseSocket(fd);
        if (moved < 0) return -1;
        fd = moved;
    }

    if (dev->server_type == TCP_NTRIP_PROTOCOL_SERVER) {
        if (raise_receive_buffer(fd, __func__) != 0) {
            close_descriptor(&fd);
            return -5;
        }
        PrintMsg(7,
                 "[%s]-[%d] Current ntrip server type is TCP_NTRIP_PROTOCOL_SERVER, So no need to "
                 "use login buf,\r\n",
                 __func__, __LINE__);
        return fd;
    }

    char request[kRequestSize] = {};
    char shown[kRequestSize] = {};  // the request with its credential masked, for messages
    Password password;              // sent in clear by a base station's NTRIP 1.0 request
    int length;
    if (dev->work_mode == WORKMODE_ROVER) {
        PrintMsg(7, "[%s]-[%d] now will login vrs as WORKMODE_ROVER.\r\n", __func__, __LINE__);
        length = format_request(dev, login_way, dev->usr, "", request);
        format_request(dev, login_way, kSecretMask, "", shown);
    } else if (dev->work_mode == WORKMODE_BASE) {
        PrintMsg(7, "[%s]-[%d] now will login vrs as WORKMODE_BASE\n", __func__, __LINE__);
        if (login_way != 0) {
            length = format_request(dev, login_way, dev->usr, "", request);
            format_request(dev, login_way, kSecretMask, "", shown);
        } else {
            PrintMsg(7, "[%s]-[%d] QEVNet_p->usr[%s]\r\n", __func__, __LINE__, kSecretMask);
            char decoded[200] = {};
            Base64Decode(dev->usr, static_cast<uint32_t>(strlen(dev->usr)), decoded, 0);
            decoded[sizeof decoded - 1] = '\0';
            char user[61];
            split_credential(decoded, user, password.text);
            PrintMsg(7, "[%s]-[%d] Base64Decode result=[%s], username=[%s]password = [%s]\r\n",
                     __func__, __LINE__, kSecretMask, user, kSecretMask);
            length = format_request(dev, login_way, "", password.text, request);
            format_request(dev, login_way, "", kSecretMask, shown);
            secure_zero(decoded, sizeof decoded);
        }
        if (length >= 0) {
            PrintMsg(7, "[%s]-[%d] Login_way[%d] Vrs buf [%s] \r\n", __func__, __LINE__, login_way,
                     shown);
        }
    } else {
        LogMsg(3, "[%s]-[%d] UNKNOW_WORK_MODE current support WORKMODE_ROVER and WORKMODE_BASE\r\n",
               __func__, __LINE__);
        close_descriptor(&fd);
        return -9;
    }
    if (length < 0) {
        LogMsg(3, "[%s]-[%d] the request text could not be built within %d bytes\r\n", __func__,
               __LINE__, kRequestSize);
        close_descriptor(&fd);
        return -2;
    }

    PrintMsg(7,
             "[%s]-[%d] login_way[%d] vrs_login_buf[%d]: \r\n#########################\r\n[%s]\n"
             "#########################\r\n",
             __func__, __LINE__, login_way, length, shown);
    const int written = WriteSocket(fd, request, length, kRequestWriteMs);
    secure_zero(request, sizeof request);
    if (written != length) {
        LogMsg(3, "[%s]-[%d] WriteSocket fail w_real_len =%d target_len=%d\r\n", __func__, __LINE__,
               written, length);
        close_descriptor(&fd);
        return -3;
    }
    if (raise_receive_buffer(fd, __func__) != 0) {
        close_descriptor(&fd);
        return -5;
    }

    // The answer is examined where it lies in the socket; only its header is taken, so stream
    // data that came with it stays for the first read of the caller.
    std::unique_ptr<char[]> answer(new (std::nothrow) char[kAnswerSize]);
    if (!answer) {
        close_descriptor(&fd);
        return -4;
    }
    const int n = peek_answer(fd, answer.get(), kAnswerSize, kAnswerWaitMs);
    if (n < 0) {
        LogMsg(7, "[%s]-[%d] ReadSocket FAIL r_len=%d \r\n", __func__, __LINE__, n);
        close_descriptor(&fd);
        return -4;
    }
    const size_t got = static_cast<size_t>(n);
    const size_t accepting = accepted_at(answer.get(), got, dev, login_way);
    const bool secret_way = accepting == std::string::npos && strstr(dev->code, "#007") != nullptr;
    const bool accepted = accepting != std::string::npos || secret_way;
    // Decided on the answer as received; only the copy shown in messages is masked.
    const std::string answer_text = shown_answer(answer.get(), got, {dev->usr, password.text});
    PrintMsg(7, "[%s]-[%d] VRS ReadSocket buf : [%d]-[%s]\n", __func__, __LINE__, n,
             answer_text.c_str());
    if (accepted) {
        const int64_t deadline = ppp::clock::monotonic_ns() / 1000000 + kAnswerWaitMs;
        if (!take_answer(fd, secret_way ? 0 : accepting, deadline)) {
            LogMsg(7, "[%s]-[%d] ReadSocket FAIL r_len=%d \r\n", __func__, __LINE__,
                   COMM_ERR_DISCONNECTED);
            close_descriptor(&fd);
            return -4;
        }
        if (!secret_way) {
            PrintMsg(7, "[%s]-[%d] login VRS OK\r\n", __func__, __LINE__);
        } else {
            PrintMsg(7,
                     "[%s]-[%d] Warning Current is  #007 way!!!!++++++++++++++++++For login VRS "
                     "OK\r\n",
                     __func__, __LINE__);
        }
        return fd;
    }
    PrintMsg(7, "[%s]-[%d] Current use ntrip 2.0 way can not login and now use ntrip 1.0 way\r\n",
             __func__, __LINE__);
    LogMsg(3, "[%s]-[%d] ReadSocket buf not cantain ICY 200 OK\r\n[%d]-[%s] \r\n", __func__,
           __LINE__, n, answer_text.c_str());
    close_descriptor(&fd);
    return -6;
}

}  // namespace ppp::caster

using namespace ppp::caster;

extern "C" {

int LoginVRSServer(const PPPServerAttri_t *server) {
    if (server == nullptr) return NTRIP_ERR_LOGIN_FAILED;
    const size_t host_len = strnlen(server->IP, sizeof server->IP);
    if (host_len > kHostMax) {
        LogMsg(3, "[%s]-[%d] caster host text of %zu characters refused, at most %zu\r\n", __func__,
               __LINE__, host_len, kHostMax);
        return NTRIP_ERR_LOGIN_FAILED;
    }
    const int user_len = static_cast<int>(strnlen(server->user_name, sizeof server->user_name));
    const int pass_len = static_cast<int>(strnlen(server->pass_word, sizeof server->pass_word));
    if (static_cast<size_t>(user_len + 1 + pass_len) > kCredentialMax) {
        LogMsg(3, "[%s]-[%d] credential text of %d characters refused, at most %zu\r\n", __func__,
               __LINE__, user_len + 1 + pass_len, kCredentialMax);
        return NTRIP_ERR_LOGIN_FAILED;
    }

    QEVNetDev_t dev;
    memset(&dev, 0, sizeof dev);
    char credential[128] = {};
    dev.work_mode = WORKMODE_ROVER;
    dev.server_type = 0;
    memcpy(dev.ip_addr_buf, server->IP, host_len);
    dev.port_int = server->port;
    snprintf(credential, sizeof credential, "%.*s:%.*s", user_len, server->user_name, pass_len,
             server->pass_word);
    Base64Encode(credential, user_len + 1 + pass_len, dev.usr, 0, 0);
    memcpy(dev.code, server->src_point, strnlen(server->src_point, sizeof server->src_point));
    dev.ip_type = server->ip_type == 0 || server->ip_type == 1 ? server->ip_type : 0;
    PrintQEVNetDevInfo(&dev);

    const int r = VRSServerLogin(&dev);
    secure_zero(credential, sizeof credential);
    secure_zero(&dev, sizeof dev);
    return map_login_code(r);
}

int RecvVRSServerBytes(int fd, void *buf, int len, int timeout) {
    const int r = ReadSocket(fd, buf, len, timeout);
    switch (r) {
        case COMM_ERR_SELECT:
            return NTRIP_ERR_SELECT;
        case COMM_ERR_TIMEOUT:
            return NTRIP_ERR_TIMEOUT;
        case COMM_ERR_BUF_NULL:
        case COMM_ERR_BUF_LEN:
            return NTRIP_ERR_BAD_BUFFER;
        case COMM_ERR_BAD_FD:
            return NTRIP_ERR_NO_CONNECTION;
        case COMM_ERR_CONN_RESET:
        case COMM_ERR_DISCONNECTED:
            return NTRIP_ERR_DISCONNECTED;
        default:
            return r;
    }
}

void CloseVRSServer(int *fd) {
    close_descriptor(fd);
}

void VRSServerLogout(int *fd) {
    close_descriptor(fd);
}

int VRSServerLogin(const QEVNetDev_t *dev) {
    if (!record_fits(dev, __func__)) return -2;
    int r = VRSLoginProcess(dev, 1);
    if (r > 0) {
        g_ntrip_comm_pro.store(NTRIP_COMM_PRO_V20);
        PrintMsg(7, "[%s]-[%d] Current Use NTRIP_COMM_PRO_V20 Login OK!\r\n", __func__, __LINE__);
        return r;
    }
    if (!ppp::clock::sleep_ms(kLoginPauseMs)) return r;  // the calling worker is stopping
    r = VRSLoginProcess(dev, 0);
    if (r > 0) {
        PrintMsg(7, "[%s]-[%d] Current Use NTRIP_COMM_PRO_V10 Login OK!\r\n", __func__, __LINE__);
        g_ntrip_comm_pro.store(NTRIP_COMM_PRO_V10);
    }
    return r;
}

int VRSServerSend(int fd, const void *buf, int len, int mode, int timeout) {
    if (mode == 1 || (mode == 0 && g_ntrip_comm_pro.load() == NTRIP_COMM_PRO_V10)) {
        return WriteSocket(fd, buf, len, timeout);
    }
    if (mode != 0) return 0;
    // An empty chunk would end the stream: let the socket layer report the argument instead.
    if (buf == nullptr || len < 1) return WriteSocket(fd, buf, len, timeout);

    const auto *data = static_cast<const unsigned char *>(buf);
    int sent = 0;  // payload bytes of the chunks written so far
    while (sent < len) {
        const int part = len - sent < kChunkPayloadMax ? len - sent : kChunkPayloadMax;
        char chunk[kChunkBuffer] = {};
        const int header = snprintf(chunk, sizeof chunk, "%x\r\n", static_cast<unsigned>(part));
        memcpy(chunk + header, data + sent, static_cast<size_t>(part));
        memcpy(chunk + header + part, "\r\n", 2);
        const int total = header + part + 2;
        const int w = WriteSocket(fd, chunk, total, timeout);
        if (w < 0) return sent > 0 ? sent : w;
        int payload = w - header;
        if (payload < 0) payload = 0;
        if (payload > part) payload = part;
        sent += payload;
        if (w < total) break;  // the rest of this chunk was not sent
    }
    return sent;
}

int VRSServerRecv(int fd, void *buf, int len, int timeout) {
    return ReadSocket(fd, buf, len, timeout);
}

int PacketNtripStr(NtripStrParam param, char *ntrip_buf, int buf_size) {
    constexpr double kPi = 3.141592653589793;
    const double lat = param.lat_rad * 180.0 / kPi;
    const double lon = param.lon_rad * 180.0 / kPi;
    int n = -1;
    if (ntrip_buf != nullptr && buf_size > 0) {
        n = snprintf(ntrip_buf, static_cast<size_t>(buf_size),
                     "%.*s;%.*s;;;;;;%.2lf;%.2lf;;;;;;;;;",
                     static_cast<int>(sizeof param.str_field1), param.str_field1,
                     static_cast<int>(sizeof param.str_field2), param.str_field2, lat, lon);
    }
    if (n < 0) {
        LogMsg(7, "[%s]-[%d] snprintf ntrip_buf FAIL\r\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

void PrintQEVNetDevInfo(const QEVNetDev_t *dev) {
    if (dev == nullptr) return;
    const char *rule = "######################################\r";
    puts(rule);
    puts("QEVNetDev_t info :\r");
    printf("ip_type: %d \r\n", dev->ip_type);
    printf("ip_addr_buf: %.*s \r\n", static_cast<int>(sizeof dev->ip_addr_buf), dev->ip_addr_buf);
    printf("ip_int: %d \r\n", dev->ip_int);
    printf("port_int: %d \r\n", dev->port_int);
    printf("ip_name: %.*s \r\n", static_cast<int>(sizeof dev->ip_name), dev->ip_name);
    printf("usr: %s \r\n", kSecretMask);
    printf("code: %.*s \r\n", static_cast<int>(sizeof dev->code), dev->code);
    puts(rule);
}

}  // extern "C"
