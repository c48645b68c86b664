/* Serial ports and the GNSS receiver port. */
#ifndef PPP_SERIAL_H
#define PPP_SERIAL_H

#include <pthread.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* The GNSS receiver port record. */
typedef struct {
    int fd;               /* 0 before InitGNSSDev, > 0 while open, -1 after CloseGNSSDev */
    int baudrate;         /* configured rate */
    char dev_name[16];    /* device path, NUL-terminated */
    pthread_mutex_t lock; /* guards reads and flushes of the port */
} GNSSPort_t;

PPP_EXTERN_C_END

#endif /* PPP_SERIAL_H */
