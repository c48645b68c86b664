// Internal helpers of the transport layer: waiting for a descriptor, the non-blocking switch,
// writes that never raise SIGPIPE, and errno texts. Not part of the exported interface.
#ifndef PPP_TRANSPORT_FD_WAIT_H
#define PPP_TRANSPORT_FD_WAIT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ppp::transport {

enum class Ready { kRead, kWrite };

// What a signal that arrives during the wait does to it.
enum class OnSignal {
    kFail,    // the wait ends at once with -1 and errno EINTR
    kResume,  // the wait goes on for the time that was left
};

// Waits until `fd` is readable or writable, or `timeout_ms` milliseconds of real time passed.
// Any descriptor number is accepted (the wait uses poll, so there is no 1024 limit). Like select:
// a peer that closed or failed counts as ready, so that the following call reports it.
// Returns 1 ready, 0 time-out, -1 failure with errno: EBADF for a negative descriptor or one
// that is not open, EINVAL for a negative time-out, EINTR (kFail only), or poll's own error.
// On a worker thread (a stop token bound, util/clock.h) the wait also ends, with 0 as for a
// time-out, as soon as the worker is told to stop; the caller then finds run_mode 0.
int wait_fd(int fd, Ready what, int64_t timeout_ms, OnSignal on_signal);

// Add or remove O_NONBLOCK. A failure is logged under the given names and otherwise ignored;
// when the flags cannot be read the descriptor is not open and is left alone.
void activateNonblock(int fd);
void deactivateNonblock(int fd);

// write(2) that never raises SIGPIPE on a socket (send with MSG_NOSIGNAL); other descriptors
// (pipes, terminals) get a plain write, so a pipe without a reader relies on the process-wide
// SIGPIPE disposition, which the socket and pipe layers set to ignore.
ssize_t write_nosignal(int fd, const void *buf, size_t len);

// strerror that is safe to call from any thread.
const char *errno_text(int err, char *buf, size_t len);

// Buffer size that fits every errno text.
constexpr size_t kErrnoTextSize = 128;

}  // namespace ppp::transport

#endif
