// Parts of the caster client shared between its files and the tests. Internal.
#ifndef PPP_CASTER_NTRIP_INTERNAL_H
#define PPP_CASTER_NTRIP_INTERNAL_H

#include <atomic>
#include <cstddef>

#include "caster/answer_text.h"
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

// Splits an accepted answer from the stream that follows it. The bytes are scanned where they
// lie in the socket and only those that surely belong to the answer are taken, so stream bytes
// stay for the caller's first read. Each scan starts at the first byte not yet taken: at first
// just after the text that accepted the login (inside the status line), later at a line start.
//
//   kLine      inside a line        CR -> kLineCr, LF -> line end, other text -> kLine
//   kLineCr    CR inside a line     LF -> line end; anything else: the CR ended the line and
//                                   the byte is looked at again in kLineStart
//   kLineStart at a line start      CR -> kBlankCr, LF -> answer ends (blank line, bare LF),
//                                   text -> kLine
//   kBlankCr   CR at a line start   LF -> answer ends after it; anything else: it ends before
//   line end   the status line or a line holding ':' is a header line: taken, -> kLineStart
//
// Text is printable ASCII and TAB. Recovery rule: the answer also ends, and the stream begins,
// at a byte that is not text (the binary stream sent without a blank line, as many NTRIP 1.0
// casters do) and at a complete line without ':' (a text stream); both start the stream at the
// start of their line, except inside the status line, where the stream starts at that byte.
// A line still open when the wait for more ends is left to the stream, unless it is the status
// line.
class AnswerFraming {
  public:
    // Scans the `n` bytes not yet taken. Returns how many of them to take as answer.
    size_t scan(const char *bytes, size_t n);
    bool done() const { return done_; }
    // The wait for more ended (time-out or the peer closed). Returns how many more bytes to
    // take: the rest of an open status line, else none.
    size_t finish();

  private:
    bool status_line_ = true;  // the status line has not ended yet
    bool done_ = false;
    size_t open_ = 0;  // bytes of the open line after those taken
};

}  // namespace ppp::caster

#endif
