// Test main for binaries that touch fixed system paths (/tmp pipes, /dev/log). When run as
// root it first moves the process into a private mount namespace with its own empty /tmp, so
// a developer's real /tmp and other test binaries running at the same time are left alone.
// Without root it runs the tests unchanged; such tests then rely on the ctest resource lock
// or skip with a reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace testsupport {
namespace {
bool g_private = false;
}
bool private_namespace() {
    return g_private;
}
}  // namespace testsupport

namespace {

// A checkout, build tree or data copy that itself lies under /tmp stays visible through the new
// /tmp: its top directory is bind-mounted back from the old one (`old_tmp`, opened before).
void keep_visible(int old_tmp, const std::string &path) {
    if (path.rfind("/tmp/", 0) != 0) return;
    const std::string top = path.substr(5, path.find('/', 5) - 5);
    if (top.empty()) return;
    const std::string target = "/tmp/" + top;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0) return;  // already kept
    const std::string source = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
    if (mkdir(target.c_str(), 0755) == 0) {
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
}

bool enter_private_tmp() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=1g,mode=1777") != 0) {
        if (old_tmp >= 0) close(old_tmp);
        return false;
    }
    if (old_tmp >= 0) {
        char path[PATH_MAX];
        if (getcwd(path, sizeof path) != nullptr) keep_visible(old_tmp, path);
        if (realpath("/proc/self/exe", path) != nullptr) keep_visible(old_tmp, path);
        keep_visible(old_tmp, testsupport::data_dir());
        close(old_tmp);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    testsupport::g_private = enter_private_tmp();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
