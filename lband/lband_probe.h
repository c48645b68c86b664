// The start-up probe of the L-band module, run once by the service initialisation.
#ifndef PPP_LBAND_PROBE_H
#define PPP_LBAND_PROBE_H

#include "service/qev_ppp_types.h"

namespace ppp::lband {

// Brings the module up to learn its identification, fills `model`, `sw_version` and
// `hw_version` of `sat` on success and raises host event 13 (found) or 14 (failed three times)
// through `raise_event`. Never fails the caller.
void startup_probe(QEVPPPSDKSatelliteAttriDef_t *sat, void (*raise_event)(int code));

}  // namespace ppp::lband

#endif
