#include <pthread.h>

#include "record/ppp_log.h"
#include "service/placeholder_worker.h"
#include "service/workers.h"

extern "C" void *thread_GetGNSSData(void *) {
    using namespace ppp::service;
    pthread_t result_worker = 0;
    const int rc = pthread_create(&result_worker, nullptr, thread_DealWithPPPResultMsg, nullptr);
    if (rc != 0) {
        LogMsg(3, "[%s]-[%d]: Create thread_DealWithPPPResultMsg failed: %d.\r\n", __func__,
               __LINE__, rc);
        result_worker = 0;
    }
    run_placeholder_worker(kGnss);
    if (result_worker != 0) pthread_join(result_worker, nullptr);
    return nullptr;
}
