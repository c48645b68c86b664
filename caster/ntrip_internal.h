// Parts of the caster client shared between its files and the tests. Internal.
#ifndef PPP_CASTER_NTRIP_INTERNAL_H
#define PPP_CASTER_NTRIP_INTERNAL_H

#include <atomic>
#include <cstddef>

#include "caster/ppp_ntrip.h"

namespace ppp::caster {

// Shown in place of a credential or password in every message.
constexpr const char *kSecretMask = "******";

// NTRIP version of the last successful VRSServerLogin (NTRIP_COMM_PRO_V20 at load). One value
// for all connections, written by logins on any thread: atomic.
extern std::atomic<int> g_ntrip_comm_pro;

// One login attempt: `login_way` 1 the NTRIP 2.0 way, 0 the NTRIP 1.0 way. The descriptor or a
// login-attempt code (-1 .. -9, see VRSServerLogin). Every failure after the connect closes the
// socket.
int VRSLoginProcess(const QEVNetDev_t *dev, int login_way);

// True when `dev` is given and every text field of it is NUL-terminated inside its width;
// otherwise logs the refusal under the caller's name `who`.
bool record_fits(const QEVNetDev_t *dev, const char *who);

// Closes a descriptor above 0 and sets it to -1.
void close_descriptor(int *fd);

}  // namespace ppp::caster

#endif
