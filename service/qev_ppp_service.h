/* The exported service interface of the PPP service library.
 *
 * Thread rules: InitQEVPPPService, StartQEVPPPService and StopQEVPPPService are called from one
 * host thread, Init first; a new Init of a running service stops it first. CtrlQEVPPPService
 * may be called from any host thread at any time after Init. */
#ifndef QEV_PPP_SERVICE_H
#define QEV_PPP_SERVICE_H

#include "service/qev_ppp_types.h"
#include "transport/ppp_serial.h"
#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* Validates and stores the configuration, sets up recording and print levels, probes the
 * L-band module and initialises the engine. 0 (the engine's last configuration result) on
 * success, -1 rejected input or engine init -1, -2 registration or engine failure. */
PPP_EXPORT int InitQEVPPPService(const PPPServiceCfg_t *cfg, const PPPServiceCallbacks_t *cb);
/* Prints the version banner, writes "V1.0.0" (7 bytes) into `version` and returns the engine's
 * version call result. */
PPP_EXPORT int ShowQEVPPPServiceSDKVer(char *version);
/* Copies the stored baud rate and device path into `port` (its fd untouched). Returns 0. */
PPP_EXPORT int GetGNSSUartAttri(GNSSPort_t *port);
/* A 15-character text becomes the new time-zone text; other lengths do nothing. */
PPP_EXPORT void GetRecordTimeZone(const char *text, unsigned len);

/* 0, -1 a worker could not be created, -2 the engine did not start. */
PPP_EXPORT int StartQEVPPPService(void);
/* Stops the engine and joins every worker. Always 0. */
PPP_EXPORT int StopQEVPPPService(void);
/* Host commands; `len` points at the size of `data` in bytes. See the README for opt_types. */
PPP_EXPORT int CtrlQEVPPPService(int opt_type, void *data, int *len);

/* Checks that the caster host name in `host` resolves; when it does not, `host` (host_size
 * bytes) is cleared and given the built-in default host name, which is tried next. `out`
 * (out_size bytes, always terminated) receives the name that resolved, or the built-in fallback
 * IPv4 address when neither did. 1 when a name resolved, 0 when the fallback address was
 * chosen. */
PPP_EXPORT int PppGetValidDomainname(char *host, unsigned host_size, char *out, unsigned out_size);

PPP_EXTERN_C_END

#endif /* QEV_PPP_SERVICE_H */
