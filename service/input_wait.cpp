#include "service/input_wait.h"

#include <poll.h>

#include <algorithm>

#include "util/clock.h"

namespace ppp::service {

void wait_readable(int fd, int64_t pause_ms) {
    if (pause_ms <= 0) return;
    const int64_t start = ppp::clock::monotonic_ns();
    if (fd > 0) {
        // The pause is in the seam's time; the descriptor wait in real time. A stop of this
        // worker ends the wait at once.
        const int64_t real_ns = pause_ms * 1000000 / std::max<uint32_t>(1u, ppp::clock::speedup());
        pollfd p{fd, POLLIN, 0};
        const int rc = ppp::clock::poll_or_stop(&p, 1, real_ns);
        if (rc == ppp::clock::kStopped || rc == 0) return;
        if (rc > 0 && (p.revents & POLLIN) != 0) return;
        // End of file, a failed descriptor or a signal: rest for what is left of the pause.
    }
    const int64_t spent_ms = (ppp::clock::monotonic_ns() - start) / 1000000;
    ppp::clock::sleep_ms(pause_ms - spent_ms);  // ends at once on a stop as well
}

}  // namespace ppp::service
