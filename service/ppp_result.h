/* The result message store: one 512-byte ring per message kind 0-3, newest bytes kept. */
#ifndef PPP_RESULT_H
#define PPP_RESULT_H

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* Appends `len` bytes to the ring of `kind` (created on first use). Returns `len`. */
PPP_EXPORT int LoadPPPResultMsg(unsigned kind, const void *data, int len);
/* Moves at most `limit` (0 = all) of the oldest bytes of `kind` into `buf`; returns the count. */
PPP_EXPORT int OutPPPResultMsg(unsigned kind, void *buf, unsigned limit);
/* Frees the ring of `kind`; the next message starts an empty one. */
PPP_EXPORT void DestroyPPPResultMsgMem(unsigned kind);

PPP_EXTERN_C_END

#endif /* PPP_RESULT_H */
