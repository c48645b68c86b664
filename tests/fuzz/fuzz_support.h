// Shared pieces of the fuzz targets: the invariant check, descriptor counting, message levels,
// a scratch directory and a cursor over the input bytes. The targets assert only what must hold
// for every input; the sanitizers catch the rest (overruns, leaks, undefined behaviour).
#ifndef PPP_TESTS_FUZZ_SUPPORT_H
#define PPP_TESTS_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Aborts with the failed condition when `cond` does not hold (also in optimised builds).
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzzsupport::fail(#cond, __FILE__, __LINE__))

namespace fuzzsupport {

[[noreturn]] void fail(const char *what, const char *file, int line);

// Open descriptors of the process.
int count_fds();

// Console messages of every level (standard output: a fuzz run discards it with
// -close_fd_mask=1) and the system log at its production thresholds, once per process.
void setup_messages();

// A fresh directory under /tmp for the files of one target, removed with its content at exit.
const std::string &scratch_dir();

// Writes `size` bytes to `path` (replacing it); false on failure.
bool write_file(const std::string &path, const uint8_t *data, size_t size);
std::string read_file(const std::string &path);

// Reads the input front to back; past its end every read yields 0.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint16_t le16() {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    const uint8_t *data() const { return p_; }
    size_t left() const { return left_; }
    // Takes up to `n` bytes; returns how many were taken into `out`.
    size_t take(uint8_t *out, size_t n);

  private:
    const uint8_t *p_;
    size_t left_;
};

}  // namespace fuzzsupport

#endif
