// The caster client and the caster worker against a real NTRIP caster: RTKLIB's str2str serving
// a recorded SSR stream on loopback.
//
// What str2str (RTKLIB 2.4.3) answers, as observed:
// - a rover GET with the right credentials: "ICY 200 OK\r\n" and then the stream;
// - wrong credentials: "HTTP/1.0 401 Unauthorized\r\n", then it closes;
// - "GET /" or an unknown mount point: its source table, "SOURCETABLE 200 OK\r\n" with Server,
//   Date, Connection, Content-Type and Content-Length headers, a blank line,
//   "STR;<mount>;\r\n" and "ENDSOURCETABLE\r\n", then it closes (no credentials needed);
// - a request without a "User-Agent:" line: it closes without answering.
// What a rover writes to it is relayed to its input (option -b 1).
#include <gtest/gtest.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caster/ntrip_internal.h"
#include "caster/ppp_base64.h"
#include "caster/ppp_ntrip.h"
#include "engine/test_engine/test_engine.h"
#include "record/ppp_log.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "tests/caster/caster_peers.h"
#include "tests/support/test_support.h"

namespace {

using casterpeers::RealCaster;
using casterpeers::server_record;
using namespace ppp::service;

constexpr const char *kUser = "rover7";
constexpr const char *kPassword = "Pw-9f3Kq";
constexpr const char *kMount = "SSR00";
const char kRecording[] = "/ssr/pyrtcm_pygpsdata-NTRIP-1300-1302.log";

std::string b64(const std::string &text) {
    std::vector<char> out(text.size() * 2 + 8);
    Base64Encode(text.data(), static_cast<int32_t>(text.size()), out.data(), 0, 0);
    return out.data();
}

// Reads from a logged-in descriptor until `want` bytes came or 20 s passed.
std::vector<unsigned char> read_stream(int fd, size_t want) {
    std::vector<unsigned char> got;
    unsigned char buf[1024];
    for (int idle = 0; got.size() < want && idle < 200;) {
        const int n = RecvVRSServerBytes(fd, buf, sizeof buf, 100);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            idle = 0;
        } else if (n == NTRIP_ERR_TIMEOUT) {
            ++idle;
        } else {
            break;
        }
    }
    return got;
}

class RealCasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!RealCaster::available()) GTEST_SKIP() << "str2str (Debian package rtklib) missing";
        fds_before_ = testsupport::open_fds();
        recording_ = testsupport::read_file(testsupport::data_dir() + kRecording);
        ASSERT_GT(recording_.size(), 20000u);
        caster_ = std::make_unique<RealCaster>(kUser, kPassword, kMount);
        ASSERT_TRUE(caster_->running()) << "str2str did not start";
    }
    void TearDown() override {
        if (worker_running_) stop_worker();
        caster_.reset();
        if (!fds_before_.empty()) {
            EXPECT_EQ(testsupport::open_fds(), fds_before_);
        }
    }

    PPPServerAttri_t server(const char *host = "127.0.0.1", const char *password = kPassword,
                            const char *mount = kMount) const {
        return server_record(host, caster_->port(), kUser, password, mount);
    }
    QEVNetDev_t table_record() const {
        QEVNetDev_t dev;
        memset(&dev, 0, sizeof dev);
        strcpy(dev.ip_addr_buf, "127.0.0.1");
        dev.port_int = caster_->port();
        strcpy(dev.usr, b64(std::string(kUser) + ":" + kPassword).c_str());
        return dev;
    }

    void start_worker(const PPPServerAttri_t &s) {
        test_engine::reset();
        state().print_level = PPPPrintLevel_t{};
        state().print_level.debug_mode = 1;  // raw SSR bytes go to the record files as well
        {
            std::lock_guard<std::mutex> hold(caster_lock());
            state().ssr_server = s;
        }
        state().pppd_state = 1;
        ctrl().server_changed = 0;
        ctrl().run_mode[kCaster] = kRunConnect;
        ASSERT_EQ(pthread_create(&worker_, nullptr, thread_LoginAndGetSSRData, nullptr), 0);
        worker_running_ = true;
    }
    void stop_worker() {
        request_stop(kCaster);
        pthread_join(worker_, nullptr);
        worker_running_ = false;
        state().print_level = PPPPrintLevel_t{};
    }

    std::set<int> fds_before_;
    std::vector<unsigned char> recording_;
    std::unique_ptr<RealCaster> caster_;
    pthread_t worker_{};
    bool worker_running_ = false;
};

TEST_F(RealCasterTest, RoverReceivesTheRecordingExactly) {
    ppp::caster::g_ntrip_comm_pro = NTRIP_COMM_PRO_V10;
    const PPPServerAttri_t s = server();
    int fd = LoginVRSServer(&s);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(ppp::caster::g_ntrip_comm_pro.load(), NTRIP_COMM_PRO_V20) << "first attempt";
    ASSERT_TRUE(caster_->feed(recording_));
    EXPECT_EQ(read_stream(fd, recording_.size()), recording_);
    CloseVRSServer(&fd);
}

TEST_F(RealCasterTest, WrongCredentialsAndUnknownMountsAreRefused) {
    testsupport::FastClock fast(100);
    const struct {
        const char *legend;
        PPPServerAttri_t server;
    } cases[] = {
        {"wrong password: 401 Unauthorized", server("127.0.0.1", "wrong")},
        {"unknown mount point: the source table", server("127.0.0.1", kPassword, "NOPE")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(LoginVRSServer(&c.server), NTRIP_ERR_REJECTED) << c.legend;
    }
}

TEST_F(RealCasterTest, SourceTableListsTheMountPoint) {
    const QEVNetDev_t dev = table_record();
    char buf[4096];
    const int n = GetVRSSource(&dev, buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string table(buf, static_cast<size_t>(n));
    EXPECT_EQ(table.rfind("SOURCETABLE 200 OK\r\n", 0), 0u) << table;
    EXPECT_NE(table.find("\r\nSTR;SSR00;"), std::string::npos) << table;
    EXPECT_EQ(table.substr(table.size() - 16), "ENDSOURCETABLE\r\n");
}

TEST_F(RealCasterTest, UploadReachesTheCaster) {
    const PPPServerAttri_t s = server();
    InitPPPSOLServerCFG(&s);
    EXPECT_EQ(UploadPPPSOL2Server("$GPGGA,1*00\r\n", 13, 1000), -2) << "logged in";
    EXPECT_EQ(UploadPPPSOL2Server("$GPGGA,1*00\r\n", 13, 1000), 13);
    EXPECT_EQ(caster_->relayed(13, 10000), "$GPGGA,1*00\r\n");

    // The caster ends: the upload lets the dead connection go and then fails to log in.
    caster_->stop();
    int result = 0;
    testsupport::FastClock fast(100);
    for (int i = 0; i < 20 && result != -1; ++i) {
        result = UploadPPPSOL2Server("x", 1, 1000);
        usleep(20000);
    }
    EXPECT_EQ(result, -1);
    InitPPPSOLServerCFG(nullptr);
}

TEST_F(RealCasterTest, WorkerStreamsTheCasterIntoTheEngine) {
    start_worker(server("localhost"));
    ASSERT_TRUE(
        testsupport::wait_until([] { return get_status(kCaster) == kStatusReading; }, 20000));
    EXPECT_EQ(ssr_server_snapshot().ip_type, 1) << "the name resolved";
    ASSERT_TRUE(caster_->feed(recording_));
    EXPECT_TRUE(test_engine::wait_loaded(0, recording_.size(), 30000));
    EXPECT_EQ(test_engine::loaded(0), recording_);
    stop_worker();
    EXPECT_EQ(get_status(kCaster), kStatusEnded);
}

// Every message the client and the worker print at the most verbose levels. LogMsg echoes on
// the console exactly the text it gives the system log, so the console shows both.
TEST_F(RealCasterTest, CredentialsNeverReachTheConsoleOrTheLog) {
    const std::string base_password = "Bs-77xQ";
    const std::string secrets[] = {kPassword,
                                   std::string(kUser) + ":" + kPassword,
                                   b64(std::string(kUser) + ":" + kPassword),
                                   base_password,
                                   "base1:" + base_password,
                                   b64("base1:" + base_password)};
    RegPrintLogLevel(1, 7, 7, 7, 7, LOG_LOCAL0, nullptr);
    testsupport::FastClock fast(100);
    const std::string console = testsupport::capture_console([&] {
        PPPServerAttri_t s = server();
        int fd = LoginVRSServer(&s);
        EXPECT_GT(fd, 0);
        CloseVRSServer(&fd);
        s = server("127.0.0.1", "wrong");
        EXPECT_EQ(LoginVRSServer(&s), NTRIP_ERR_REJECTED);

        const QEVNetDev_t dev = table_record();
        char buf[4096];
        EXPECT_GT(GetVRSSource(&dev, buf, sizeof buf), 0);
        PrintQEVNetDevInfo(&dev);

        // Base station: the NTRIP 2.0 request is refused, the NTRIP 1.0 one carries the password.
        casterpeers::ScriptedCaster base({casterpeers::answer("HTTP/1.1 401 Unauthorized\r\n\r\n"),
                                          casterpeers::answer("ICY 200 OK\r\n")});
        QEVNetDev_t base_dev;
        memset(&base_dev, 0, sizeof base_dev);
        base_dev.work_mode = WORKMODE_BASE;
        strcpy(base_dev.mount_point, "BASE1");
        strcpy(base_dev.ip_addr_buf, "127.0.0.1");
        base_dev.port_int = base.port();
        strcpy(base_dev.usr, b64("base1:" + base_password).c_str());
        fd = VRSServerLogin(&base_dev);
        EXPECT_GT(fd, 0);
        EXPECT_EQ(base.request(1).rfind("SOURCE " + base_password + " /BASE1\r\n", 0), 0u);
        CloseVRSServer(&fd);

        s = server();
        InitPPPSOLServerCFG(&s);
        EXPECT_EQ(UploadPPPSOL2Server("x", 1, 1000), -2);
        s.port = static_cast<uint16_t>(casterpeers::free_port());
        InitPPPSOLServerCFG(&s);  // keeps the open connection
        caster_->stop();
        int result = 0;
        for (int i = 0; i < 20 && result != -1; ++i) {
            result = UploadPPPSOL2Server("x", 1, 1000);
            usleep(20000);
        }
        EXPECT_EQ(result, -1) << "perror line printed";
        InitPPPSOLServerCFG(nullptr);

        start_worker(server());
        testsupport::wait_until([] { return get_status(kCaster) == kStatusConnecting; }, 20000);
        usleep(200000);
        stop_worker();
        RegPrintLogLevel(1, 5, 5, 5, 5, LOG_LOCAL0, nullptr);
    });
    for (const std::string &secret : secrets) {
        EXPECT_EQ(console.find(secret), std::string::npos) << "found " << secret;
    }
    // The lines are there, masked.
    for (const char *masked :
         {"usr: ****** \r\n", "Authorization: Basic ******\r\n", "QEVNet_p->usr[******]",
          "result=[******], username=[base1]", "password = [******]", "SOURCE ****** /BASE1\r\n",
          "Login server failed!\r\n: "}) {
        EXPECT_NE(console.find(masked), std::string::npos) << "missing " << masked;
    }
}

}  // namespace
