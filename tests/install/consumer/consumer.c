/* A host program of the installed library: it includes every public header as C, links the
 * service library and the reference engine, and calls a few exported functions. */
#include <stdio.h>
#include <string.h>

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

int main(void) {
    char version[8] = {0};
    ShowQEVPPPServiceSDKVer(version);
    char encoded[16] = {0};
    const int n = Base64Encode("user:pw", 7, encoded, 0, 0);
    const uint8_t crc_input[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const unsigned crc = crc16_ccitt(crc_input, 9);
    if (n != 12 || strcmp(encoded, "dXNlcjpwdw==") != 0 || crc != 0x31C3) {
        printf("qevppp consumer: FAILED (base64 %d [%s], crc 0x%04X)\n", n, encoded, crc);
        return 1;
    }
    printf("qevppp consumer: version [%s], base64 and crc ok\n", version);
    return 0;
}
