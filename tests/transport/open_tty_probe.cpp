// Opens a serial device with the settings of its command line and exits 0 when it opened;
// serial_test runs it under strace to see the settings that reach the terminal driver.
#include <cstdlib>

#include "transport/ppp_serial.h"

int main(int argc, char **argv) {
    if (argc != 6) return 2;
    const int fd = open_tty(argv[1], atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), argv[5][0], 0);
    return fd >= 3 ? 0 : 1;
}
