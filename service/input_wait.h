// The workers' wait for their input: a descriptor becoming readable, bounded by a pause.
// Internal to the library.
#ifndef PPP_SERVICE_INPUT_WAIT_H
#define PPP_SERVICE_INPUT_WAIT_H

#include <cstdint>

namespace ppp::service {

// Waits until `fd` has bytes to read, for at most `pause_ms` of the clock seam's time, so that a
// worker reads its input the moment it arrives and otherwise rests for the pause. A descriptor
// that is not open (0 or below), and a pipe whose writer has gone (it reports end of file at
// once and keeps doing so), rest the whole pause: an idle worker never spins. A stop of the
// calling worker ends the wait at once.
void wait_readable(int fd, int64_t pause_ms);

}  // namespace ppp::service

#endif
