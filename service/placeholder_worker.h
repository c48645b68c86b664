// A worker loop that only follows its run_mode and publishes its status. Stands in for the
// workers whose sources have not been wired yet.
#ifndef PPP_SERVICE_PLACEHOLDER_WORKER_H
#define PPP_SERVICE_PLACEHOLDER_WORKER_H

#include "service/service_state.h"
#include "util/clock.h"

namespace ppp::service {

inline void run_placeholder_worker(Worker w) {
    set_status(w, kStatusConnecting);
    if (advance_run_mode(w, kRunConnect, kRunRead)) set_status(w, kStatusReading);
    while (ctrl().run_mode[w].load() != kRunStop) clock::sleep_ms(100);
    set_status(w, kStatusEnded);
}

}  // namespace ppp::service

#endif
