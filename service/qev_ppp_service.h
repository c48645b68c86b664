/* The exported service interface of the PPP service library.
 *
 * Thread rules: InitQEVPPPService, StartQEVPPPService, StopQEVPPPService and the
 * CtrlQEVPPPService commands that change the configuration (4 and 8) take one internal lock,
 * so host threads may call them at the same time; they run one after the other. Init comes
 * first; a new Init of a running service stops it first. CtrlQEVPPPService may be called from
 * any host thread at any time after Init.
 *
 * Host callbacks: the host event callback runs on the host's thread during Init, on the
 * engine's threads, and on the service's own worker threads (events 14 and 15). From a worker
 * thread, StopQEVPPPService does not wait: it tells every worker to stop, stops the engine
 * (unless a host call is under way, which then finishes the stop) and returns 0; the workers end
 * by themselves within a second and the next Init, Start or Stop joins them. Init and Start
 * called on a worker thread return -1 and do nothing. */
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

/* 0, -1 a worker could not be created, no successful InitQEVPPPService came before, or it was
 * called on a worker thread; -2 the engine did not start. With a changed SSR source (opt_types 4
 * and 8) the SSR worker of the old source is stopped and joined before the new one starts: at
 * most one SSR worker runs. */
PPP_EXPORT int StartQEVPPPService(void);
/* Stops the engine and joins every worker, within about a second whatever they are doing.
 * Results the engine hands over while it runs are dropped. The observation and B2b input pipes
 * stay open until the next Init, so that bytes written meanwhile reach the engine after the
 * next Start. Always 0 (on a worker thread see above). */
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
