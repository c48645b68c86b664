// The GNSS receiver port: one process-wide serial port opened from the service configuration.
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "record/ppp_log.h"
#include "service/qev_ppp_service.h"
#include "transport/ppp_serial.h"
#include "transport/ppp_timed_io.h"

namespace ppp::transport {
namespace {

// The port. `lock` guards baudrate, dev_name and every change of fd; fd is also read with an
// atomic load outside the lock (ReadGNSSData's first look). The lock is initialised statically
// and never destroyed, so reads and flushes after CloseGNSSDev find it usable.
GNSSPort_t g_port = {0, 0, {0}, PTHREAD_MUTEX_INITIALIZER};

int port_fd() {
    return __atomic_load_n(&g_port.fd, __ATOMIC_ACQUIRE);
}

void set_port_fd(int fd) {
    __atomic_store_n(&g_port.fd, fd, __ATOMIC_RELEASE);
}

class PortLock {
  public:
    PortLock() { pthread_mutex_lock(&g_port.lock); }
    ~PortLock() { pthread_mutex_unlock(&g_port.lock); }
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;
};

// Closes an open port. Lock held.
void close_port() {
    const int fd = port_fd();
    if (fd > 0) {
        close(fd);
        set_port_fd(-1);
    }
}

}  // namespace
}  // namespace ppp::transport

using namespace ppp::transport;

extern "C" {

int InitGNSSDev(void) {
    PortLock hold;
    close_port();  // a second call reopens with the current configuration, leaking nothing
    GetGNSSUartAttri(&g_port);
    if (memchr(g_port.dev_name, '\0', sizeof g_port.dev_name) == nullptr) {
        LogMsg(3, "[%s]-[%d]: device path '%.16s' is longer than 15 characters.\r\n", __func__,
               __LINE__, g_port.dev_name);
        return -1;
    }
    if (access(g_port.dev_name, F_OK) == 0 && g_port.baudrate != 0) {
        const int fd = open_tty(g_port.dev_name, g_port.baudrate, 8, 1, 'n', 0);
        set_port_fd(fd);
        if (fd > 0) return 0;
        LogMsg(3, "[%s]-[%d]: Open the %s failed!\r\n", __func__, __LINE__, g_port.dev_name);
        return -1;
    }
    LogMsg(3, "[%s]-[%d]: file '%s' is not exist.\r\n", __func__, __LINE__, g_port.dev_name);
    return -1;
}

int ReadGNSSData(int reserved, void *buf, size_t len, unsigned int timeout) {
    (void)reserved;
    if (port_fd() <= 0) return 0;
    PortLock hold;
    const int fd = port_fd();
    if (fd <= 0) return 0;  // closed while this call waited for the lock
    const int n = timeoutRead(fd, buf, len, timeout);
    return n < 0 ? -1 : n;
}

void FlushGNSSProt(int reserved) {
    (void)reserved;
    PortLock hold;
    const int fd = port_fd();
    if (fd > 0) tcflush(fd, TCIOFLUSH);
}

void CloseGNSSDev(void) {
    PortLock hold;
    close_port();
}

}  // extern "C"
