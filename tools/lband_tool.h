// ppp-lband: the L-band module by hand. `info` brings the module up and prints its
// identification, `update` sends a firmware image to the KWS module with a live progress line,
// `pmp` prints the correction frames as they arrive. The module is driven by the library's module
// functions; the tool watches the bus transactions they make (blocks sent and answered, RXM-PMP
// frames read) to show progress and frame summaries.
#ifndef PPP_TOOLS_LBAND_TOOL_H
#define PPP_TOOLS_LBAND_TOOL_H

namespace ppptool {

// The whole tool; returns its exit code. `out` receives what belongs on standard output.
int lband_main(int argc, char **argv, int out_fd);

}  // namespace ppptool

#endif
