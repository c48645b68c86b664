// Placeholder bodies until the record writers land: recording stays off.
#include "record/ppp_record.h"

extern "C" {
int LoadUserRecordParams(const UserRecordParams_t *) {
    return 0;
}
int InitDebugMode(const char *, unsigned) {
    return 0;
}
int WriteRecordDataFile(int, const void *, unsigned) {
    return -1;
}
int CloseAndRecfgRecordDataFile(const char *, unsigned) {
    return 0;
}
}
