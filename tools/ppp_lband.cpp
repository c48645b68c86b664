// ppp-lband: the L-band module from a shell (see `ppp-lband --help`).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/lband_tool.h"
#include "tools/tool_support.h"

int main(int argc, char **argv) {
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0 || strcmp(argv[i], "--verbose") == 0) verbose = true;
    }
    ppptool::install_stop_handlers();
    // The library's module code prints diagnostics on standard output.
    const int out = ppptool::take_stdout(verbose);
    if (out < 0) {
        fprintf(stderr, "ppp-lband: cannot set up standard output: %s\n", strerror(errno));
        return 1;
    }
    return ppptool::lband_main(argc, argv, out);
}
