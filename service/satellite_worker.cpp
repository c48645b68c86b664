#include "service/placeholder_worker.h"
#include "service/workers.h"

extern "C" void *thread_SatelliteGetSSRData(void *) {
    ppp::service::run_placeholder_worker(ppp::service::kSatellite);
    return nullptr;
}

extern "C" void *thread_B2BPPPGetSSRData(void *) {
    ppp::service::run_placeholder_worker(ppp::service::kB2b);
    return nullptr;
}
