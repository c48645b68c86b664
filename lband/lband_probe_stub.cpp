// Placeholder until the module driver lands: no module is reported and no event is raised.
#include "lband/lband_probe.h"

namespace ppp::lband {
void startup_probe(QEVPPPSDKSatelliteAttriDef_t *, void (*)(int)) {}
}  // namespace ppp::lband
