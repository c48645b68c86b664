// Caster source table and solution upload, offered to the host application.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "caster/ntrip_internal.h"
#include "caster/ppp_ntrip.h"
#include "record/ppp_log.h"
#include "transport/ppp_socket.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace ppp::caster {
namespace {

constexpr int kRequestSize = 600;
constexpr int kRequestWriteMs = 1000;
constexpr int kEmptyReads = 5;  // reads that bring nothing before the table counts as lost
constexpr int64_t kTableReadMs = 5000;
constexpr int64_t kReadSliceMs = 100;  // a read's wait looks at the library clock this often
constexpr char kTableEnd[] = "ENDSOURCETABLE";

constexpr const char *kTableRequest =
    "GET / HTTP/1.0\r\nUser-Agent: NTRIP ZIRURU-Tarn-RTK/1.0.0\r\nAccept: */*\r\n"
    "Connection: close\r\nAuthorization: Basic %s\r\n\r\n";

// The solution upload: one server and one connection for the whole process, shared by the
// host's threads.
std::mutex g_upload_lock;
PPPServerAttri_t g_upload_server{};  // guarded by g_upload_lock
int g_upload_fd = -1;                // guarded by g_upload_lock

int64_t now_ms() {
    return ppp::clock::monotonic_ns() / 1000000;
}

// One read of the table: waits up to kTableReadMs of the library clock for bytes. ReadSocket's
// result: a count, or COMM_ERR_TIMEOUT when nothing came, or another communication code.
int read_piece(int fd, char *to, int room) {
    const int64_t end = now_ms() + kTableReadMs;
    for (;;) {
        const int64_t left = std::max<int64_t>(end - now_ms(), 0);
        const int n = ReadSocket(fd, to, room, static_cast<int>(std::min(left, kReadSliceMs)));
        if (n != COMM_ERR_TIMEOUT || left <= kReadSliceMs || ppp::clock::stop_requested()) return n;
    }
}

}  // namespace
}  // namespace ppp::caster

using namespace ppp::caster;

extern "C" {

int GetVRSSource(const QEVNetDev_t *dev, char *buf, int32_t buf_len) {
    PrintQEVNetDevInfo(dev);
    if (!record_fits(dev, __func__)) return -2;
    // The table is kept NUL-terminated: at least one byte of room besides the terminator.
    if (buf == nullptr || buf_len < 2) {
        LogMsg(3, "[%s]-[%d] Get VRS source FAIL because source_buf_len(%d) too min\r\n", __func__,
               __LINE__, buf_len);
        return -8;
    }
    int fd = ConnectTCPSocketServer(dev->ip_type, dev->ip_addr_buf, dev->port_int);
    if (fd < 0) return -1;

    char request[kRequestSize] = {};
    const int length = snprintf(request, sizeof request, kTableRequest, dev->usr);
    if (length < 0 || length >= kRequestSize) {
        secure_zero(request, sizeof request);
        CloseSocket(fd);
        return -2;
    }
    const int written = WriteSocket(fd, request, length, kRequestWriteMs);
    secure_zero(request, sizeof request);
    if (written != length) {
        LogMsg(3, "[%s]-[%d] WriteSocket fail w_real_len =%d target_len=%d\r\n", __func__, __LINE__,
               written, length);
        CloseSocket(fd);
        return -3;
    }

    // Read until the end marker, a full buffer or the caster closes; a table may take many
    // reads, and only reads that bring nothing count toward the limit.
    memset(buf, 0, static_cast<size_t>(buf_len));
    int received = 0;
    int empty = 0;
    while (empty < kEmptyReads) {
        const int room = buf_len - 1 - received;  // the last byte stays the terminator
        const int n = read_piece(fd, buf + received, room);
        if (n == 0 || n == COMM_ERR_TIMEOUT) {
            ++empty;
            continue;
        }
        if (n < 0) {
            LogMsg(3, "[%s]-[%d] ReadSocket Get VRS source FAIL\r\n", __func__, __LINE__);
            CloseSocket(fd);
            return -4;
        }
        received += n;
        if (memmem(buf, static_cast<size_t>(received), kTableEnd, sizeof kTableEnd - 1) !=
            nullptr) {
            PrintMsg(7, "\r\n<%s>, get source list complete!\r\n", __func__);
            CloseSocket(fd);
            return received;
        }
        if (received >= buf_len - 1) {
            // What fits stays in the buffer, terminated: the table cut to its size.
            CloseSocket(fd);
            LogMsg(4, "[%s]-[%d] Get VRS source FAIL because source_buf_len(%d) too min\r\n",
                   __func__, __LINE__, buf_len);
            return -8;
        }
    }
    LogMsg(3, "[%s]-[%d] Get VRS source FAIL because times out\r\n", __func__, __LINE__);
    CloseSocket(fd);
    return -7;
}

void InitPPPSOLServerCFG(const PPPServerAttri_t *server) {
    std::lock_guard<std::mutex> hold(g_upload_lock);
    secure_zero(&g_upload_server, sizeof g_upload_server);
    if (server != nullptr) memcpy(&g_upload_server, server, sizeof g_upload_server);
}

int UploadPPPSOL2Server(const void *buf, int len, int timeout) {
    // Held for the whole call: a login and the writes of two threads never interleave.
    std::lock_guard<std::mutex> hold(g_upload_lock);
    if (g_upload_server.IP[0] == '\0') return 0;
    if (g_upload_fd < 0) {
        g_upload_fd = LoginVRSServer(&g_upload_server);
        if (g_upload_fd < 0) {
            perror("Login server failed!\r\n");
            return -1;
        }
        return -2;
    }
    const int r = WriteSocket(g_upload_fd, buf, len, timeout);
    if (r > 0) return r;
    if (r == COMM_ERR_TIMEOUT) return r;
    if (r == COMM_ERR_CONN_RESET || r == COMM_ERR_DISCONNECTED) {
        // The server is gone: the next call logs in again instead of writing into a dead socket.
        CloseSocket(g_upload_fd);
        g_upload_fd = -1;
    }
    return -2;
}

}  // extern "C"
