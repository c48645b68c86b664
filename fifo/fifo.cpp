// Named-pipe channels: creation, non-blocking opens, timed reads and writes.
#include "fifo/ppp_fifo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "record/ppp_log.h"
#include "transport/comm_errors.h"
#include "transport/fd_wait.h"

namespace ppp::fifo {
namespace {

// One "cannot open" notice per this many failed opens.
constexpr uint32_t kFailureNoticeEvery = 600;
// Failed read-side opens, shared by the GNSS and B2b workers: atomic.
std::atomic<uint32_t> g_read_failures{0};
// Failed write-side opens, shared by both result outputs: atomic.
std::atomic<uint32_t> g_write_failures{0};

constexpr int kReadWaitMs = 10;
constexpr int kWriteWaitMs = 1000;
// A directory found at a pipe path is emptied down to this depth at most.
constexpr int kMaxRemoveDepth = 16;

// Counts one failed open; true for the failures to report: the 1st, 601st, 1201st ...
bool count_failure(std::atomic<uint32_t> &counter) {
    uint32_t seen = counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = seen + 1 >= kFailureNoticeEvery ? 0 : seen + 1;
    } while (!counter.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return seen == 0;
}

const char *error_text(int err, char *buf, size_t size) {
    return strerror_r(err, buf, size);  // GNU form: returns the text, maybe not in buf
}

int type_code(mode_t mode) {
    if (S_ISREG(mode)) return PPP_FILE_REGULAR;
    if (S_ISDIR(mode)) return PPP_FILE_DIRECTORY;
    if (S_ISCHR(mode)) return PPP_FILE_CHAR_DEVICE;
    if (S_ISBLK(mode)) return PPP_FILE_BLOCK_DEVICE;
    if (S_ISFIFO(mode)) return PPP_FILE_FIFO;
    if (S_ISLNK(mode)) return PPP_FILE_SYMLINK;
    if (S_ISSOCK(mode)) return PPP_FILE_SOCKET;
    return PPP_FILE_OTHER;
}

// Writing into a pipe whose reader has gone must fail with EPIPE, not end the process. A
// handler the host installed itself is left in place.
void ignore_sigpipe() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Deletes everything inside the directory open at `dir` (taken over and closed here). Works on
// descriptors and never follows a link, so nothing outside the directory can be reached, even
// when its content changes meanwhile; it stays on the directory's own file system.
bool empty_directory(int dir, dev_t device, int depth) {
    DIR *d = fdopendir(dir);
    if (d == nullptr) {
        close(dir);
        return false;
    }
    bool ok = depth < kMaxRemoveDepth;
    while (ok) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) continue;
        if (errno != EISDIR) {
            ok = false;
            break;
        }
        const int sub =
            openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (sub < 0 || fstat(sub, &st) != 0 || st.st_dev != device) {
            if (sub >= 0) close(sub);
            ok = false;
            break;
        }
        ok = empty_directory(sub, device, depth + 1) &&
             unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) == 0;
    }
    closedir(d);
    return ok;
}

// Removes whatever occupies `path`: a link goes and its target stays; a directory goes with
// its content.
bool remove_path(const char *path) {
    if (unlink(path) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    if (rmdir(path) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || fstat(dir, &st) != 0) {
        if (dir >= 0) close(dir);
        return false;
    }
    return empty_directory(dir, st.st_dev, 0) && rmdir(path) == 0;
}

bool is_fifo(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Whether the pipe open at `fd` is still the one at `path`. A path that cannot be examined for
// another reason than its absence counts as unchanged.
bool still_at_path(int fd, const char *path) {
    struct stat at_path {
    }, open_one{};
    if (lstat(path, &at_path) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (fstat(fd, &open_one) != 0) return true;
    return S_ISFIFO(at_path.st_mode) && at_path.st_dev == open_one.st_dev &&
           at_path.st_ino == open_one.st_ino;
}

// Waits until `fd` reports one of `events` (or an error or hang-up, which the following read or
// write then reports). 1 ready, 0 time-out, -1 failure with errno. A signal does not end the
// wait early; a stop of the calling worker ends it as a time-out.
int wait_ready(int fd, short events, int timeout_ms) {
    using ppp::transport::Ready;
    return ppp::transport::wait_fd(fd, (events & POLLOUT) != 0 ? Ready::kWrite : Ready::kRead,
                                   timeout_ms < 0 ? 0 : timeout_ms,
                                   ppp::transport::OnSignal::kResume);
}

void close_fd(int *fd) {
    if (*fd > 0) close(*fd);
    *fd = -1;
}

}  // namespace
}  // namespace ppp::fifo

using namespace ppp::fifo;

extern "C" {

int PPPGetFileType(const char *path) {
    struct stat st {};
    if (path == nullptr || lstat(path, &st) != 0) {
        const int err = path == nullptr ? EFAULT : errno;
        char why[128];
        char code[24];
        snprintf(code, sizeof code, "errno=%d", err);
        LogMsg(3, "[%s]-[%d]: [%s] lstat [%s] failed : %s.\r\n", __func__, __LINE__,
               path != nullptr ? path : "(null)", code, error_text(err, why, sizeof why));
        return PPP_FILE_UNKNOWN;
    }
    return type_code(st.st_mode);
}

int PPPInitFifoDev(const char *path, int oflag) {
    if (path == nullptr || path[0] == '\0') {
        LogMsg(3, "[%s]-[%d]: open fifo [%s] is failed.\r\n", __func__, __LINE__, "");
        return -1;
    }
    ignore_sigpipe();

    struct stat st {};
    if (lstat(path, &st) == 0) {
        const int type = type_code(st.st_mode);
        if (type != PPP_FILE_FIFO) {
            LogMsg(3,
                   "[%s]-[%d]: file [%s] tyoe %d is not a fifo type (%d) so del it and creat it "
                   "again.\r\n",
                   __func__, __LINE__, path, type, PPP_FILE_FIFO);
            if (!remove_path(path) || mkfifo(path, 0777) != 0) {
                LogMsg(3, "[%s]-[%d]: creat fifo [%s] FAIL.\r\n", __func__, __LINE__, path);
                return -1;
            }
        }
    } else if (errno == ENOENT) {
        // Someone else creating it at the same moment is as good as creating it here.
        if (mkfifo(path, 0777) != 0 && errno != EEXIST) {
            LogMsg(3, "[%s]-[%d]: Open the %s failed!\r\n", __func__, __LINE__, path);
            return -1;
        }
    } else {
        PPPGetFileType(path);  // reports why the path cannot be examined
        return -1;
    }

    if ((oflag & O_ACCMODE) == O_RDWR) {
        LogMsg(3, "[%s]-[%d]: curr fifo is not support O_RDWR.\r\n", __func__, __LINE__);
        return PPP_FIFO_ERR_RDWR;
    }

    // The path may change between the check above and the open: a link is never followed and
    // whatever was opened must be a FIFO. The descriptor does not survive an exec of the host.
    int fd = open(path, oflag | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !is_fifo(fd)) {
        close(fd);
        fd = -1;
    }
    if (fd == 0) {
        // 0 reads as "not open" everywhere in the library: move the pipe above it.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    if (fd < 0) {
        LogMsg(3, "[%s]-[%d]: open fifo [%s] is failed.\r\n", __func__, __LINE__, path);
        return -1;
    }
    LogMsg(6, "[%s]-[%d]: open fifo [%s] is sucessed.\r\n", __func__, __LINE__, path);
    return fd;
}

int PPPSelectReadFD(int fd, void *buf, int len, int timeout_ms) {
    char why[128];
    const int ready = wait_ready(fd, POLLIN, timeout_ms);
    if (ready < 0) {
        const int err = errno;
        LogMsg(3, "[%s]-[%d]:err exec select fail,because (errno=%d): %s.\r\n", __func__, __LINE__,
               err, error_text(err, why, sizeof why));
        return -1;
    }
    if (ready == 0 || len < 1) return 0;
    if (buf == nullptr) {
        LogMsg(3, "[%s]-[%d]:read err because (errno=%d): %s.\r\n", __func__, __LINE__, EFAULT,
               error_text(EFAULT, why, sizeof why));
        return -1;
    }
    const ssize_t n = read(fd, buf, static_cast<size_t>(len));
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;  // nothing after all
        LogMsg(3, "[%s]-[%d]:read err because (errno=%d): %s.\r\n", __func__, __LINE__, err,
               error_text(err, why, sizeof why));
        return -1;
    }
    return static_cast<int>(n);
}

int PPPSelectWriteFD(int fd, const void *buf, int len, int timeout_ms) {
    char why[128];
    const int ready = wait_ready(fd, POLLOUT, timeout_ms);
    if (ready < 0) {
        const int err = errno;
        LogMsg(3, "[%s]-[%d]:err exec select fail because (errno=%d): %s .\r\n", __func__, __LINE__,
               err, error_text(err, why, sizeof why));
        return COMM_ERR_SELECT;
    }
    if (ready == 0) return COMM_ERR_TIMEOUT;
    if (len < 1) return 0;
    ssize_t n = -1;
    int err = EFAULT;
    if (buf != nullptr) {
        n = write(fd, buf, static_cast<size_t>(len));
        err = errno;
    }
    if (n < 0) {
        // Room for less than the whole message: it did not fit in time.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return COMM_ERR_TIMEOUT;
        LogMsg(3, "[%s]-[%d]: err write err because (errno=%d): %s.\r\n", __func__, __LINE__, err,
               error_text(err, why, sizeof why));
        return COMM_ERR_WRITE;
    }
    return static_cast<int>(n);
}

int PPPWriteDataToFifo(int *fd, const char *path, const void *buf, int len) {
    if (fd == nullptr || path == nullptr || (buf == nullptr && len > 0)) return -1;
    if (*fd < 0) {
        *fd = PPPInitFifoDev(path, O_WRONLY | O_NONBLOCK);
        if (*fd < 1) {
            if (count_failure(g_write_failures)) {
                LogMsg(5, "[%s]-[%d]: Connect  fifo [%s] FAIL.\r\n", __func__, __LINE__, path);
            }
            return -1;
        }
        LogMsg(5, "[%s]-[%d]: Connect  fifo [%s] OK.\r\n", __func__, __LINE__, path);
    }
    if (len < 1) return len;

    LogMsg(7, "[%s]-[%d]: Now Write DATA To  fifo [%s] [%d] bytes+++++\r\n", __func__, __LINE__,
           path, len);
    const int written = PPPSelectWriteFD(*fd, buf, len, kWriteWaitMs);
    if (written == COMM_ERR_TIMEOUT) {
        LogMsg(4, "[%s]-[%d]: PPPSelectWriteFD Time Out.\r\n", __func__, __LINE__);
    } else if (written < 0) {
        LogMsg(3, "[%s]-[%d]: Write Fifo Fail , now need to connect fifo again.\r\n", __func__,
               __LINE__);
        close_fd(fd);
        return -1;
    }
    if (written == len) return written;
    LogMsg(4, "[%s]-[%d]: Write fifo failed, data_len [%d] but only write w_len [%d].\r\n",
           __func__, __LINE__, len, written);
    return written;
}

int PPPReadDataFromFifo(int *fd, const char *path, void *buf, int len) {
    if (fd == nullptr || path == nullptr) return -1;
    if (*fd < 0) {
        *fd = PPPInitFifoDev(path, O_RDONLY | O_NONBLOCK);
        if (*fd < 1) {
            if (count_failure(g_read_failures)) {
                LogMsg(5, "[%s]-[%d]: Cread  O_RRONLY  fifo [%s] FAIL.\r\n", __func__, __LINE__,
                       path);
            }
            return -1;
        }
        LogMsg(5, "[%s]-[%d]: Cread  O_RRONLY  fifo [%s] OK.\r\n", __func__, __LINE__, path);
        g_read_failures.store(0, std::memory_order_relaxed);
    }

    const int n = PPPSelectReadFD(*fd, buf, len, kReadWaitMs);
    if (n < 0) {
        LogMsg(3, "[%s]-[%d]:Read Fifo Fail , now need to connect fifo again.\r\n", __func__,
               __LINE__);
        close_fd(fd);
        return -1;
    }
    if (n < 1) {
        // No writer can reach a pipe that is no longer at its path: take the new one.
        if (!still_at_path(*fd, path)) {
            LogMsg(4, "[%s]-[%d]: fifo [%s] was removed or replaced, open it again.\r\n", __func__,
                   __LINE__, path);
            close_fd(fd);
        }
        return n;
    }
    LogMsg(7, "[%s]-[%d]:Now Read DATA From  fifo [%s] [%d] bytes+++++\r\n", __func__, __LINE__,
           path, n);
    return n;
}

}  // extern "C"
