// Serial ports: opening in raw mode, speed changes, timed reads and writes.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "record/ppp_log.h"
#include "transport/fd_wait.h"
#include "transport/ppp_serial.h"
#include "transport/ppp_timed_io.h"

namespace ppp::transport {
namespace {

struct Speed {
    int rate;  // [bit/s]
    speed_t constant;
};

// Searched from the top.
constexpr Speed kSpeeds[] = {
    {576000, B576000}, {460800, B460800}, {230400, B230400}, {115200, B115200},
    {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
    {4800, B4800},     {2400, B2400},     {1200, B1200},     {300, B300},
};

// The smaller set of update_uart_baudrate.
constexpr Speed kUpdateSpeeds[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
};

template <size_t N>
bool find_speed(const Speed (&table)[N], int rate, speed_t *out) {
    for (const Speed &s : table) {
        if (s.rate == rate) {
            *out = s.constant;
            return true;
        }
    }
    return false;
}

// Reads return what has arrived, or 0 after this long without input [0.1 s].
constexpr cc_t kReadIdleDeciseconds = 150;

// Closes the port on a failure after it was opened, and hands back `code`.
int close_with(int fd, int code) {
    const int err = errno;
    close(fd);
    errno = err;
    return code;
}

}  // namespace
}  // namespace ppp::transport

using namespace ppp::transport;

extern "C" {

int open_tty(const char *dev, int baudrate, int databits, int stopbits, char parity,
             int open_mode) {
    if (dev == nullptr) {
        PrintMsg(3, "open port:%s failed:%s\r\n", "(null)", "no device path");
        return -1;
    }
    const char *name = dev;
    char text[kErrnoTextSize];
    // O_NOCTTY: the port must never become the process's controlling terminal, or a hang-up of
    // the line (a USB receiver unplugged) would send the process SIGHUP. O_CLOEXEC: a program the
    // host starts must not keep the port open after it was closed here.
    const int fd = open(dev, O_RDWR | O_NOCTTY | O_CLOEXEC | (open_mode > 1 ? O_NONBLOCK : 0));
    if (fd <= 2) {
        // Descriptors 0-2 are the standard streams, closed by the host; never used as a port.
        const char *why = fd < 0 ? errno_text(errno, text, sizeof text)
                                 : "descriptors 0 to 2 are not used for a port";
        if (fd >= 0) close(fd);
        PrintMsg(3, "open port:%s failed:%s\r\n", name, why);
        return -1;
    }

    PrintMsg(7, "setting serial port.\r\n");
    termios opt{};
    tcgetattr(fd, &opt);  // a descriptor that is no terminal fails when the speed is applied

    speed_t speed = B0;
    if (!find_speed(kSpeeds, baudrate, &speed)) {
        PrintMsg(3, "%s find no baudrate matched: %d\r\n", name, baudrate);
        return close_with(fd, -3);
    }
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&opt, speed);
    cfsetospeed(&opt, speed);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        PrintMsg(3, "%s set baudrate %d fail: %s\r\n", name, baudrate,
                 errno_text(errno, text, sizeof text));
        return close_with(fd, -2);
    }
    tcflush(fd, TCIOFLUSH);

    opt.c_iflag = 0;
    opt.c_cflag |= CLOCAL | CREAD;
    opt.c_cflag &= ~CSIZE;
    if (databits == 7) {
        opt.c_cflag |= CS7;
    } else if (databits == 8) {
        opt.c_cflag |= CS8;
    } else {
        PrintMsg(3, "Unsupported data size\r\n");
        return close_with(fd, -4);
    }

    switch (parity) {
        case 'n':
        case 'N':
            opt.c_cflag &= ~PARENB;
            break;
        case 'e':
        case 'E':
            opt.c_cflag |= PARENB;
            opt.c_cflag &= ~PARODD;
            opt.c_iflag |= INPCK;
            break;
        case 'o':
        case 'O':
            opt.c_cflag |= PARENB | PARODD;
            opt.c_iflag |= INPCK;
            break;
        case 's':
        case 'S':
            opt.c_cflag &= ~(PARENB | CSTOPB);  // the stop bits below may set CSTOPB again
            break;
        default:
            PrintMsg(3, "Unsupported parity\r\n");
            return close_with(fd, -5);
    }

    if (stopbits == 1) {
        opt.c_cflag &= ~CSTOPB;
    } else if (stopbits == 2) {
        opt.c_cflag |= CSTOPB;
    } else {
        PrintMsg(3, "Unsupported stop bits\r\n");
        return close_with(fd, -5);
    }

    opt.c_cc[VTIME] = kReadIdleDeciseconds;
    opt.c_cc[VMIN] = 0;
    opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    opt.c_oflag &= ~OPOST;
    opt.c_cflag &= ~CRTSCTS;
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        PrintMsg(3, "Setup serial port %s fail:%s\r\n", name, errno_text(errno, text, sizeof text));
        return close_with(fd, -6);
    }
    tcflush(fd, TCIFLUSH);
    return fd;
}

int SetBaudrate(int fd, int baudrate) {
    PrintMsg(7, "Setting serial baud.\r\n");
    termios opt{};
    tcgetattr(fd, &opt);
    speed_t speed = B0;
    if (!find_speed(kSpeeds, baudrate, &speed)) {
        PrintMsg(3, "find no baud rate matched: %d\r\n", baudrate);
        return -3;
    }
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&opt, speed);
    cfsetospeed(&opt, speed);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        char text[kErrnoTextSize];
        PrintMsg(3, "Set baud rate %d failed: %s\r\n", baudrate,
                 errno_text(errno, text, sizeof text));
        return -2;
    }
    tcflush(fd, TCIOFLUSH);
    return 0;
}

int update_uart_baudrate(int fd, int baudrate, struct termios options) {
    int rc = tcgetattr(fd, &options);
    if (rc < 0) {
        printf("%s line:%d val=%d: %s\r\n", "update_uart_baudrate", __LINE__, rc,
               "tcgetattr error");
        return rc;
    }
    speed_t speed = B115200;
    if (baudrate > 0 && !find_speed(kUpdateSpeeds, baudrate, &speed)) {
        printf("%s line:%d val=%d: %s\r\n", "update_uart_baudrate", __LINE__, baudrate,
               "input baudrate error");
        return baudrate;
    }
    cfsetispeed(&options, speed);
    cfsetospeed(&options, speed);
    rc = tcsetattr(fd, TCSANOW, &options);
    if (rc != 0) {
        printf("%s line:%d val=%d: %s\r\n", "update_uart_baudrate", __LINE__, rc,
               "tcsetattr error");
    }
    return rc;
}

int SerialTimeoutRead(int fd, unsigned char *buf, size_t len, unsigned int timeout) {
    if (readTimeout(fd, timeout) != 0) {
        if (errno == ETIMEDOUT) return 3;
        printf("[%s]-[%d]: Read timeout from serial. errno = %d.", "SerialTimeoutRead", __LINE__,
               errno);
        return 1;
    }
    // Read until the buffer is full; a read of 0 (no input for the port's idle time, or end of
    // input) or a failure ends it early.
    size_t total = 0;
    ssize_t n = read(fd, buf, len);
    while (n > 0) {
        total += static_cast<size_t>(n);
        if (total >= len) break;
        n = read(fd, buf + total, len - total);
    }
    return n == -1 ? 1 : 0;
}

int SerialTimeoutWrite(int fd, const void *buf, size_t len, unsigned int timeout) {
    if (writeTimeout(fd, timeout) != 0) {
        if (errno == ETIMEDOUT) return 3;
        printf("[%s]-[%d]: Write timeout to serial. errno = %d.", "SerialTimeoutWrite", __LINE__,
               errno);
        return 1;
    }
    return write(fd, buf, len) == -1 ? 1 : 0;
}

}  // extern "C"
