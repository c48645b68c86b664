// Test main for binaries that touch fixed system paths (/tmp pipes, /dev/log). When run as
// root it first moves the process into a private mount namespace with its own empty /tmp, so
// a developer's real /tmp and other test binaries running at the same time are left alone.
// Without root it runs the tests unchanged; such tests then rely on the ctest resource lock
// or skip with a reason.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace testsupport {
namespace {
bool g_private = false;
}
bool private_namespace() {
    return g_private;
}
}  // namespace testsupport

int main(int argc, char **argv) {
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=1g,mode=1777") == 0) {
        testsupport::g_private = true;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
