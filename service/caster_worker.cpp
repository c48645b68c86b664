#include "service/placeholder_worker.h"
#include "service/workers.h"

extern "C" void *thread_LoginAndGetSSRData(void *) {
    ppp::service::run_placeholder_worker(ppp::service::kCaster);
    return nullptr;
}
