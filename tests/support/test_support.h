// Small helpers shared by the tests.
#ifndef PPP_TEST_SUPPORT_H
#define PPP_TEST_SUPPORT_H

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/thread_count.h"

namespace testsupport {

// The descriptors open in this process right now.
std::set<int> open_fds();
// The same, leaving out files below `dir` (a recording keeps its files open between blocks).
std::set<int> open_fds_outside(const std::string &dir);

// The descriptors open now (outside `dir` when given), leaving out the service's two input
// pipes (observations and B2b), which stay open across Stop until the next Init.
std::set<int> open_fds_but_input_pipes(const std::string &dir = "");

// A fresh directory under /tmp, removed with its content when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Runs the time seam `factor` times faster for the life of the object.
class FastClock {
  public:
    explicit FastClock(unsigned factor);
    ~FastClock();
};

// Captures what the process writes to standard output while `fn` runs.
std::string capture_stdout(const std::function<void()> &fn);
// ... standard error ...
std::string capture_stderr(const std::function<void()> &fn);
// ... and both, in the order written.
std::string capture_console(const std::function<void()> &fn);

// Whole content of a file (empty when missing).
std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// The directory that holds the shared recordings (RTCM3, UBX, B2b).
std::string data_dir();

// Waits up to `timeout_ms` for `pred`; returns its last value.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);

// In the private mount namespace: writes /tmp/hosts, /tmp/resolv.conf and /tmp/nsswitch.conf
// with the given texts and bind-mounts them over the system's resolver files (a later
// write_file to one of the /tmp files changes what the resolver reads). False when that fails.
bool use_resolver_files(const std::string &hosts, const std::string &resolv_conf,
                        const std::string &nsswitch);

// True when the binary runs with the private-namespace main (ppp_add_gtest ... PRIVATE_NS) and
// the namespace could be made: /tmp is private and system paths may be bind-mounted over.
bool private_namespace();

// Why a death test that starts the test binary afresh cannot run here, or null when it can. An
// emulated build runs foreign binaries only where the runner could register the emulator for them
// (tools/run-arm-tests.sh sets PPP_TEST_NO_REEXEC otherwise).
const char *reexec_refused();

// True in a build whose tests run under user-mode emulation (qemu-arm).
constexpr bool emulated() {
#ifdef PPP_TEST_EMULATED
    return true;
#else
    return false;
#endif
}

}  // namespace testsupport

#endif
