/* Leveled messages on the console and in the system log.
 *
 * Levels are the system-log priorities 0-7 (3 error, 4 warning, 5 notice, 6 info, 7 debug).
 * The firmware channel ("[fw]") is the library's own; the algorithm channel ("[algo]") is
 * offered to the solution engine and other code of the host process. */
#ifndef PPP_LOG_H
#define PPP_LOG_H

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* Stores the console switch and the four thresholds (each 0-7, else -2 and nothing changes)
 * and, when `ident` is not null, opens the system log with LOG_PID and `facility` under a copy
 * of `ident` (at most 63 characters). */
PPP_EXPORT int RegPrintLogLevel(int debug_mode, int fw_print, int algo_print, int fw_log,
                                int algo_log, int facility, const char *ident);

/* System log, "[fw]" prefix, text cut to fit 512 bytes; echoed in full on the console when
 * debug_mode is 1 (returns the printf result), else returns the untruncated text length. All
 * four message calls return -2 without output for a level outside 0-7 or a null format. */
PPP_EXPORT int LogMsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Console only, when debug_mode is not 0 and level <= fw_print. */
PPP_EXPORT int PrintMsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
PPP_EXPORT int LogAlgoMsg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
PPP_EXPORT int PrintAlgoMsg(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

PPP_EXTERN_C_END

#endif /* PPP_LOG_H */
