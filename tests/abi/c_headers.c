/* Every public header must be usable from C. */
#include "caster/ppp_base64.h"
#include "caster/ppp_ntrip.h"
#include "engine/ppp_engine.h"
#include "fifo/ppp_fifo.h"
#include "lband/ppp_lband.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "service/ppp_result.h"
#include "service/qev_ppp_service.h"
#include "service/qev_ppp_types.h"
#include "transport/comm_errors.h"
#include "transport/ppp_serial.h"
#include "transport/ppp_socket.h"
#include "transport/ppp_timed_io.h"
#include "util/ppp_util.h"

/* Compiling this file as C checks that every listed header parses without C++. The function
   returns 1 only when the three constants, each from a different header, have the values tested
   here. */
int ppp_c_headers_compile(void) {
    return COMM_ERR_TIMEOUT < 0 && RECORD_SOL_RAW == 5 && PPP_FILE_FIFO == 5;
}
