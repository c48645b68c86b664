/*
 * Test main for binaries without a private namespace; private_namespace() reports false.
 */
#include <gtest/gtest.h>

namespace testsupport {
bool private_namespace() {
    return false;
}
}  // namespace testsupport

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
