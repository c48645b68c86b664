// The host configuration of the service tests with a reset test engine and full console output.
#ifndef PPP_TEST_SERVICE_FIXTURE_H
#define PPP_TEST_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "engine/test_engine/test_engine.h"
#include "record/ppp_log.h"
#include "service/service_state.h"
#include "tests/service/service_setup.h"

namespace servicetest {

class ServiceTest : public ::testing::Test, protected testsupport::HostConfig {
  protected:
    void SetUp() override {
        test_engine::reset();
        clear_events();
        // Console echo of every level, so that messages can be checked on standard output.
        RegPrintLogLevel(1, 7, 7, 7, 7, LOG_LOCAL0, nullptr);
        fill(1);
        levels = {1, 7, 7, 7, 7};
        // A login of its own, so that the password can be looked for on the console.
        strcpy(ssr.user_name, "rover");
        strcpy(ssr.pass_word, "s3cret-Pw");
        strcpy(ssr.src_point, "SSR01");
        solve = ssr;
    }
    void TearDown() override { StopQEVPPPService(); }

    // Init with standard output captured into `console`.
    int init_captured(std::string &console) {
        int rc = 0;
        console = testsupport::capture_stdout([&] { rc = init(); });
        return rc;
    }

    // The long pauses of the workers (module power settling, caster back-off) on a fast clock.
    testsupport::FastClock fast{50};
};

}  // namespace servicetest

#endif
