// The six engine functions of the reference engine library. They drive one engine instance,
// created on first use and stopped (its thread joined) when the library is unloaded.
#include "engine/ppp_engine.h"
#include "engine/reference_engine/reference_engine_core.h"

#define REF_API __attribute__((visibility("default")))

namespace {

ppp::engine::ReferenceEngine &engine() {
    static ppp::engine::ReferenceEngine instance;
    return instance;
}

}  // namespace

extern "C" {

REF_API int InitPPPSolService(PPPSolInitParam_t *, PPPSolCallbacks_t *cb) {
    return engine().init(cb);
}

REF_API int CtrlPPPSolService(int cmd, void *data, int *len) {
    return engine().ctrl(cmd, data, len);
}

REF_API int LoadPPPSolServiceData(int type, const void *buf, int len) {
    return engine().load(type, buf, len);
}

REF_API int StartPPPSolService(void) {
    return engine().start();
}

REF_API int StopPPPSolService(void) {
    return engine().stop();
}

REF_API int ShowPPPSolServiceSDKVer(char *version) {
    return ppp::engine::ReferenceEngine::version(version);
}

}  // extern "C"
