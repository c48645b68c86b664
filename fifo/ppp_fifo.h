/* Named-pipe channels between the service and the host application: raw GNSS observations and
 * PPP-B2b data come in, results go out. The pipes are created (a path holding anything but a
 * FIFO is replaced), opened non-blocking, and read and written with short time-outs; a broken
 * pipe is closed so that the next call opens it again. */
#ifndef PPP_FIFO_H
#define PPP_FIFO_H

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* The fixed pipe paths. */
#define PPP_FIFO_GNSS_IN "/tmp/fifo_for_ppp_decode"    /* observations in, 4096 a read */
#define PPP_FIFO_B2B_IN "/tmp/fifo_for_ppp_b2b_decode" /* PPP-B2b data in, 1024 a read */
#define PPP_FIFO_RESULT_OUT "/tmp/PPP_TO_GNSS_FIFO"    /* every result message out */
#define PPP_FIFO_RESULT_OUT2 "/tmp/fifo_for_rizad"     /* result kinds 2 and 3 out */

/* Codes of PPPGetFileType. */
enum {
    PPP_FILE_UNKNOWN = -1, /* the path cannot be examined */
    PPP_FILE_OTHER = -2,   /* any other type */
    PPP_FILE_REGULAR = 1,
    PPP_FILE_DIRECTORY = 2,
    PPP_FILE_CHAR_DEVICE = 3,
    PPP_FILE_BLOCK_DEVICE = 4,
    PPP_FILE_FIFO = 5,
    PPP_FILE_SYMLINK = 6,
    PPP_FILE_SOCKET = 7
};

/* PPPInitFifoDev: read-write access was asked for. */
enum { PPP_FIFO_ERR_RDWR = -1796 };

/* Type of `path` itself (links are not followed). */
PPP_EXPORT int PPPGetFileType(const char *path);
/* Makes `path` a FIFO (anything else there is removed; a link's target is left alone) and
 * opens it with `oflag`. An open descriptor above 0, -1 on failure, PPP_FIFO_ERR_RDWR for
 * O_RDWR (after creating the FIFO). The process then ignores SIGPIPE unless the host installed
 * a handler of its own. */
PPP_EXPORT int PPPInitFifoDev(const char *path, int oflag);
/* Waits up to `timeout_ms` for `fd` to be readable and reads up to `len` bytes: the count, 0
 * when nothing arrived in time or every writer has closed, negative on failure. */
PPP_EXPORT int PPPSelectReadFD(int fd, void *buf, int len, int timeout_ms);
/* Waits up to `timeout_ms` for `fd` to be writable and writes `len` bytes once: the count
 * written, COMM_ERR_TIMEOUT, COMM_ERR_SELECT or COMM_ERR_WRITE. */
PPP_EXPORT int PPPSelectWriteFD(int fd, const void *buf, int len, int timeout_ms);
/* Writes one message to the pipe at `path`, opening it (write-only, non-blocking) when `*fd`
 * is negative. The count written (a short count drops the rest), `len` when `len` < 1, -1 when
 * the pipe cannot be opened (no reader) or the write failed (the pipe is then closed and `*fd`
 * set to -1), COMM_ERR_TIMEOUT when the reader took nothing for 1 s. */
PPP_EXPORT int PPPWriteDataToFifo(int *fd, const char *path, const void *buf, int len);
/* Reads what the pipe at `path` holds, opening it (read-only, non-blocking) when `*fd` is
 * negative and waiting at most 10 ms: the count, 0 when nothing is there, -1 on failure (the
 * pipe is then closed and `*fd` set to -1). A pipe that was removed or replaced at `path` is
 * closed when found idle, so the next call creates and opens it again. */
PPP_EXPORT int PPPReadDataFromFifo(int *fd, const char *path, void *buf, int len);

PPP_EXTERN_C_END

#endif /* PPP_FIFO_H */
