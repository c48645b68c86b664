// Placeholder reference engine: accepts every call and reports nothing.
#include <cstring>

#include "engine/ppp_engine.h"

#define REF_API __attribute__((visibility("default")))

extern "C" {
REF_API int InitPPPSolService(PPPSolInitParam_t *, PPPSolCallbacks_t *) {
    return 0;
}
REF_API int CtrlPPPSolService(int, void *, int *) {
    return 0;
}
REF_API int LoadPPPSolServiceData(int, const void *, int) {
    return 0;
}
REF_API int StartPPPSolService(void) {
    return 0;
}
REF_API int StopPPPSolService(void) {
    return 0;
}
REF_API int ShowPPPSolServiceSDKVer(char *version) {
    if (version != nullptr) memcpy(version, "REF0.1", 7);
    return 0;
}
}
