// The observation worker and the result worker on the real pipes at their fixed /tmp paths,
// with the host's ends played by threads of this test and the engine's callbacks fired from
// the test engine's own thread. The binary runs in a private /tmp, so a developer's pipes and
// other test runs are never touched.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_engine/test_engine.h"
#include "fifo/ppp_fifo.h"
#include "record/ppp_log.h"
#include "service/service_state.h"
#include "tests/service/service_setup.h"
#include "util/clock.h"

namespace {

using namespace ppp::service;
using testsupport::wait_until;

constexpr int kWaitMs = 20000;  // generous: the machine may be loaded

bool is_fifo(const char *path) {
    return PPPGetFileType(path) == PPP_FILE_FIFO;
}

// The host's end of an output pipe: a thread that collects whatever arrives.
class HostReader {
  public:
    explicit HostReader(const char *path) {
        mkfifo(path, 0666);  // the host may come first
        fd_ = open(path, O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~HostReader() {
        stop_.store(true);
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string text() const {
        std::lock_guard<std::mutex> hold(lock_);
        return got_;
    }
    bool wait_for(const std::string &what) const {
        return wait_until([&] { return text().find(what) != std::string::npos; }, kWaitMs);
    }
    int fd() const { return fd_; }

  private:
    void run() {
        char buf[1024];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                got_.append(buf, static_cast<size_t>(n));
            } else {
                usleep(5000);  // the writer has gone: wait for it to come back
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};  // atomic: set by the test, polled by the reader thread
    mutable std::mutex lock_;
    std::string got_;  // guarded by lock_
    std::thread thread_;
};

// The host's observation writer: opens the input pipe once the service reads it.
int open_observation_writer() {
    int fd = -1;
    wait_until(
        [&] {
            if (!is_fifo(PPP_FIFO_GNSS_IN)) return false;
            fd = open(PPP_FIFO_GNSS_IN, O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        },
        kWaitMs);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void write_all(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

std::string as_text(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names in a directory; a directory that is not there holds none.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

// Every file of a directory with its content.
std::map<std::string, std::string> files_in(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : names_in(dir))
        files[name] = as_text(testsupport::read_file(dir + "/" + name));
    return files;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Pipes : public ::testing::Test {
  protected:
    explicit Pipes(int debug_mode = 0) : host_(debug_mode) {}
    void SetUp() override {
        if (!testsupport::private_namespace()) {
            GTEST_SKIP() << "needs root: the fixed /tmp pipes are used only in a private /tmp";
        }
        signal(SIGPIPE, SIG_IGN);  // for the host ends played here
        test_engine::reset();
        ASSERT_EQ(host_.init(), 0);
        LogMsg(3, "pipes test\r\n");  // the system log keeps a socket from its first use
        fds_before_ = testsupport::open_fds_but_input_pipes(host_.record_dir());
        threads_before_ = testsupport::thread_count();
    }
    void TearDown() override {
        if (started_) stop();
    }
    void start() {
        ASSERT_EQ(StartQEVPPPService(), 0);
        started_ = true;
        ASSERT_TRUE(wait_until([] { return get_status(kGnss) == kStatusReading; }, kWaitMs));
    }
    // Stops the service and checks that nothing of it is left.
    void stop() {
        EXPECT_EQ(StopQEVPPPService(), 0);
        started_ = false;
        for (int w = 0; w < kWorkerCount; ++w) {
            EXPECT_EQ(get_status(static_cast<Worker>(w)), kStatusStopped) << "worker " << w;
        }
        EXPECT_EQ(ctrl().pipe_fd[kPipeResultOut].load(), -1);
        EXPECT_EQ(ctrl().pipe_fd[kPipeResultOut2].load(), -1);
        // The recording keeps its files open until the next recording starts; the input pipes
        // stay open until the next Init.
        EXPECT_EQ(testsupport::open_fds_but_input_pipes(host_.record_dir()), fds_before_)
            << "a descriptor was left open";
        EXPECT_EQ(testsupport::thread_count(), threads_before_) << "a thread was left running";
    }
    // Sends one observation block and waits until it has reached the engine.
    void feed_and_wait(const std::string &block) {
        const size_t before = test_engine::loaded(PPP_ENGINE_DATA_OBS).size();
        const int w = open_observation_writer();
        ASSERT_GE(w, 0);
        write_all(w, reinterpret_cast<const uint8_t *>(block.data()), block.size());
        close(w);
        // Bytes that waited in the pipe across a Stop may come first.
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string got = as_text(test_engine::loaded(PPP_ENGINE_DATA_OBS));
                return got.size() >= before + block.size() &&
                       got.compare(got.size() - block.size(), block.size(), block) == 0;
            },
            kWaitMs));
    }

    testsupport::FastClock fast_{10};
    testsupport::HostConfig host_;
    bool started_ = false;
    std::set<int> fds_before_;
    size_t threads_before_ = 0;
};

TEST_F(Pipes, ObservationsReachTheEngineByteForByteAndInOrder) {
    const auto recording =
        testsupport::read_file(testsupport::data_dir() + "/obs/rtklib_GMSD7_20121014.rtcm3");
    ASSERT_GT(recording.size(), 100000u);
    testsupport::write_file(PPP_FIFO_GNSS_IN, "a file where the pipe belongs");
    start();

    char zone[16] = "20250303_030303";
    int size = sizeof zone;
    CtrlQEVPPPService(10, zone, &size);

    // The host writes in uneven blocks and closes and reopens its end half way.
    const size_t half = recording.size() / 2;
    const size_t blocks[] = {1, 37, 4096, 5000, 700};
    size_t at = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const int w = open_observation_writer();
        ASSERT_GE(w, 0);
        if (pass == 0) {
            char pending[16];
            EXPECT_TRUE(pending_time_zone(pending, nullptr)) << "applied only with a block";
        }
        const size_t end = pass == 0 ? half : recording.size();
        for (size_t i = 0; at < end; ++i) {
            const size_t n = std::min(blocks[i % 5], end - at);
            write_all(w, &recording[at], n);
            at += n;
        }
        close(w);
    }
    ASSERT_TRUE(test_engine::wait_loaded(PPP_ENGINE_DATA_OBS, recording.size(), kWaitMs));
    EXPECT_TRUE(test_engine::loaded(PPP_ENGINE_DATA_OBS) == recording);
    for (const auto &call : test_engine::calls_of(test_engine::kLoad)) {
        EXPECT_EQ(call.cmd, PPP_ENGINE_DATA_OBS);
        EXPECT_LE(call.len, 4096);
    }
    char pending[16];
    EXPECT_TRUE(wait_until([&] { return !pending_time_zone(pending, nullptr); }, kWaitMs))
        << "the new recording starts at a block boundary";

    int code = 0;
    size = 4;
    EXPECT_EQ(CtrlQEVPPPService(52, &code, &size), 0);
    EXPECT_EQ(code, 1) << "observations are read, no caster";
}

TEST_F(Pipes, ResultsReachTheOutputPipesByKind) {
    HostReader all(PPP_FIFO_RESULT_OUT);
    HostReader second(PPP_FIFO_RESULT_OUT2);
    start();
    const std::string text[4] = {"<kind 0 line>", "<kind 1 line>", "<kind 2 line>",
                                 "<kind 3 line>"};
    auto record = test_engine::make_result(text[0], text[1], text[2], text[3]);
    ASSERT_EQ(test_engine::fire_result(record.data()), 0);
    for (const std::string &t : text) EXPECT_TRUE(all.wait_for(t)) << t;
    EXPECT_TRUE(second.wait_for(text[2]));
    EXPECT_TRUE(second.wait_for(text[3]));
    // Everything is on the first pipe once; only kinds 2 and 3 on the second.
    for (const std::string &t : text) EXPECT_EQ(occurrences(all.text(), t), 1u) << t;
    EXPECT_EQ(second.text().size(), text[2].size() + text[3].size()) << second.text();
}

TEST_F(Pipes, AnOutputReaderThatLeavesMissesOnlyWhatCameWhileAway) {
    auto fire = [](const std::string &line) {
        auto record = test_engine::make_result(line, "", "", "");
        ASSERT_EQ(test_engine::fire_result(record.data()), 0);
    };
    start();
    {
        HostReader reader(PPP_FIFO_RESULT_OUT);
        fire("<before>");
        EXPECT_TRUE(reader.wait_for("<before>"));
    }
    // The reader is gone: the next message is lost and the pipe given up, never a SIGPIPE.
    fire("<while away>");
    EXPECT_TRUE(wait_until([] { return ctrl().pipe_fd[kPipeResultOut].load() == -1; }, kWaitMs));
    HostReader back(PPP_FIFO_RESULT_OUT);
    fire("<after>");
    EXPECT_TRUE(back.wait_for("<after>"));
    EXPECT_EQ(back.text(), "<after>");
}

TEST_F(Pipes, ADeletedInputPipeIsMadeAgainWhileRunning) {
    start();
    feed_and_wait("a");
    unlink(PPP_FIFO_GNSS_IN);
    EXPECT_TRUE(wait_until([] { return is_fifo(PPP_FIFO_GNSS_IN); }, kWaitMs));
    feed_and_wait("b");
}

TEST_F(Pipes, AnInputPipeThatCannotBeMadeIsRetriedUntilItCan) {
    start();
    ASSERT_TRUE(wait_until([] { return is_fifo(PPP_FIFO_GNSS_IN); }, kWaitMs));
    // A file mounted over the pipe's path can be neither used nor removed.
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("blocker"), "");
    ASSERT_EQ(mount(dir.file("blocker").c_str(), PPP_FIFO_GNSS_IN, nullptr, MS_BIND, nullptr), 0);
    // The failed read gives the pipe up; the worker waits in the connect state and tries again.
    const bool failed = wait_until([] { return get_status(kGnss) == kStatusConnecting; }, kWaitMs);
    int code = 0;
    int size = 4;
    CtrlQEVPPPService(52, &code, &size);
    ASSERT_EQ(umount2(PPP_FIFO_GNSS_IN, MNT_DETACH), 0);
    EXPECT_TRUE(failed);
    EXPECT_EQ(code, 0) << "the host sees the service connecting again";
    EXPECT_TRUE(wait_until([] { return get_status(kGnss) == kStatusReading; }, kWaitMs));
    feed_and_wait("back");
}

TEST_F(Pipes, StopEndsBothWorkersWhateverThePipesAreDoingAndStartWorksAgain) {
    struct Case {
        const char *legend;
        // Puts the pipes in the state; returns what to undo after Stop.
        std::function<std::function<void()>()> arrange;
    };
    const Case cases[] = {
        {"idle: no writer, no reader", [] { return [] {}; }},
        {"busy: observations stream in, the output pipe is full",
         [] {
             auto stop = std::make_shared<std::atomic<bool>>(false);
             const int w = open_observation_writer();
             // The pipe stays open across Stop: once it is full the writer waits, not blocks.
             if (w >= 0) fcntl(w, F_SETFL, O_WRONLY | O_NONBLOCK);
             auto streamer = std::make_shared<std::thread>([stop, w] {
                 const std::string block(1000, 'o');
                 while (!stop->load() && w >= 0) {
                     if (write(w, block.data(), block.size()) > 0) continue;
                     if (errno != EAGAIN) break;
                     usleep(1000);
                 }
             });
             // A reader that never reads, and its pipe filled to the brim.
             mkfifo(PPP_FIFO_RESULT_OUT, 0666);
             const int idle_reader = open(PPP_FIFO_RESULT_OUT, O_RDONLY | O_NONBLOCK);
             const int filler = open(PPP_FIFO_RESULT_OUT, O_WRONLY | O_NONBLOCK);
             const std::string chunk(4096, 'f');
             while (write(filler, chunk.data(), chunk.size()) > 0) {
             }
             auto record = test_engine::make_result("<stuck>", "", "", "");
             test_engine::fire_result(record.data());
             return std::function<void()>([=] {
                 stop->store(true);
                 streamer->join();
                 if (w >= 0) close(w);
                 close(filler);
                 close(idle_reader);
             });
         }},
        {"missing: every pipe deleted",
         [] {
             wait_until([] { return is_fifo(PPP_FIFO_GNSS_IN); }, kWaitMs);
             for (const char *p : {PPP_FIFO_GNSS_IN, PPP_FIFO_RESULT_OUT, PPP_FIFO_RESULT_OUT2})
                 unlink(p);
             return [] {};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        test_engine::reset();
        ASSERT_EQ(host_.init(), 0);
        start();
        const auto undo = c.arrange();
        EXPECT_EQ(StopQEVPPPService(), 0);
        started_ = false;
        undo();
        stop();  // checks what Stop left behind

        start();
        feed_and_wait("again");
        stop();
    }
}

// Debug recording of every stream.
class DebugRecording : public Pipes {
  protected:
    DebugRecording() : Pipes(1) {}
};

TEST_F(DebugRecording, AZoneTheRecordingCannotTakeNeverHoldsObservationsUp) {
    const std::string obs = as_text(
        testsupport::read_file(testsupport::data_dir() + "/obs/rtklib_GMSD7_20121014.rtcm3"));
    ASSERT_GE(obs.size(), 200000u);
    const std::string a = obs.substr(0, 1000);
    const std::string bad = "20261213/020000", good = "20261213_030000";
    start();
    feed_and_wait(a);
    // A zone that cannot name a directory: every try to start its recording fails.
    char text[16];
    memcpy(text, bad.c_str(), sizeof text);
    int size = sizeof text;
    CtrlQEVPPPService(10, text, &size);

    // On the real clock, the host streams more than 50 reads' worth of observations: all of
    // them reach the engine at once, whatever the failed tries cost the recording.
    ppp::clock::set_speedup(1);
    const size_t before = test_engine::loaded(PPP_ENGINE_DATA_OBS).size();
    const int w = open_observation_writer();
    ASSERT_GE(w, 0);
    std::thread writer(
        [&] { write_all(w, reinterpret_cast<const uint8_t *>(obs.data()), obs.size()); });
    const bool all_in = test_engine::wait_loaded(PPP_ENGINE_DATA_OBS, before + obs.size(), kWaitMs);
    close(w);  // a writer still blocked in the pipe gets an error
    writer.join();
    ppp::clock::set_speedup(10);
    EXPECT_TRUE(all_in) << test_engine::loaded(PPP_ENGINE_DATA_OBS).size() - before << " of "
                        << obs.size() << " bytes";
    char pending[16];
    ASSERT_TRUE(pending_time_zone(pending, nullptr)) << "the failed zone is still waiting";

    // A zone that can be taken replaces it with the next block.
    ASSERT_EQ(test_engine::fire_event(3, good.c_str(), 15), 0);
    feed_and_wait("next");
    EXPECT_TRUE(wait_until([&] { return !pending_time_zone(pending, nullptr); }, kWaitMs));
    stop();
    // The first recording goes on, without a gap, until the switch to the failed zone has
    // ended it (the observations keep flowing while a switch runs, on a busy machine to the
    // last block); nothing is made for that zone.
    const std::string first =
        files_in(host_.recording_dir(host_.zone))["GNSS_MST_" + std::string(host_.zone) + ".raw"];
    EXPECT_GE(first.size(), a.size());
    const std::string stream = a + obs + "next";
    const auto diff = std::mismatch(first.begin(), first.end(), stream.begin(), stream.end());
    EXPECT_EQ(diff.first, first.end())
        << "first differs at byte " << (diff.first - first.begin()) << " of " << first.size();
    EXPECT_EQ(names_in(host_.record_dir() + "/Result"),
              (std::set<std::string>{"PPP_" + std::string(host_.zone), "PPP_" + good}));
}

// The recording that the workers keep beside the pipes, by the host's debug setting (the test
// parameter): with 1 the observations, the solutions and the engine's raw data; with 0 the
// solutions alone.
class Recording : public Pipes, public ::testing::WithParamInterface<int> {
  protected:
    Recording() : Pipes(GetParam()) {}

    // The engine hands over one solution line and a block of its raw data; returns once the
    // line has passed the record file on its way to the host's pipe.
    void solve(const HostReader &host, const std::string &line, const std::string &raw) {
        auto record = test_engine::make_result(line, "", "", "");
        const int32_t n = static_cast<int32_t>(raw.size());
        memcpy(&record[PPP_RES_RAW_DATA], raw.data(), raw.size());
        memcpy(&record[PPP_RES_RAW_LEN], &n, sizeof n);
        ASSERT_EQ(test_engine::fire_result(record.data()), 0);
        ASSERT_TRUE(host.wait_for(line));
    }
    static void wait_switched() {
        char pending[16];
        ASSERT_TRUE(wait_until([&] { return !pending_time_zone(pending, nullptr); }, kWaitMs));
    }
};

TEST_P(Recording, EveryStreamIsKeptByteForByteAndANewZoneStartsANewRecordingBetweenBlocks) {
    const bool raw_too = GetParam() == 1;
    const std::string obs = as_text(
        testsupport::read_file(testsupport::data_dir() + "/obs/rtklib_GMSD7_20121014.rtcm3"));
    const std::string engine_data =
        as_text(testsupport::read_file(testsupport::data_dir() + "/obs/rtklib_ubx_20080526.ubx"));
    const size_t raw_room = PPP_RES_RAW_LEN - PPP_RES_RAW_DATA;
    ASSERT_GE(obs.size(), 40500u);
    ASSERT_GE(engine_data.size(), 30000 + raw_room);
    // Observation blocks: a and c span several reads, b and d fit in one.
    const std::string a = obs.substr(0, 20000), b = obs.substr(20000, 1000),
                      c = obs.substr(21000, 19000), d = obs.substr(40000, 500);
    // Raw engine data with bytes of every value; the second fills its whole field.
    const std::string raw1 = engine_data.substr(0, 30000),
                      raw2 = engine_data.substr(30000, raw_room);
    const std::string line1 =
        "2012/10/14 00:00:01.000  -2826512.4131  4022787.2611  3918324.8412"
        "   6   9   0.0213   0.0186   0.0202  -0.0071   0.0089  -0.0064"
        "   1.00    0.0\r\n";
    const std::string line2 =
        "2012/10/14 00:00:02.000  -2826512.4129  4022787.2615  3918324.8409"
        "   6   9   0.0211   0.0185   0.0200  -0.0070   0.0088  -0.0063"
        "   1.00    0.0\r\n";
    const std::string header =
        "%   GPST                   x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)   "
        "sdy(m)   sdz(m)  sdxy(m)  sdyz(m)  sdzx(m) age(s)  ratio\r\n";
    const std::string zone0 = host_.zone, zone1 = "20261213_020000", zone2 = "20261213_030000";

    start();
    {
        HostReader results(PPP_FIFO_RESULT_OUT);
        feed_and_wait(a);
        solve(results, line1, raw1);
        // The host names a new zone while block b is on its way: b still belongs to this
        // recording. (Named from inside the engine's load of b, so that no timing decides which
        // block the zone meets.)
        test_engine::on_next_load(PPP_ENGINE_DATA_OBS, [&] {
            char text[16];
            memcpy(text, zone1.c_str(), sizeof text);
            int size = sizeof text;
            CtrlQEVPPPService(10, text, &size);
        });
        feed_and_wait(b);
        wait_switched();
        solve(results, line2, raw2);
        feed_and_wait(c);
        // The engine names the next one while block d is on its way.
        test_engine::on_next_load(PPP_ENGINE_DATA_OBS, [&] {
            EXPECT_EQ(test_engine::fire_event(3, zone2.c_str(), 15), 0);
        });
        feed_and_wait(d);
        wait_switched();
    }
    stop();

    // A recording's files are complete once the next recording has started.
    using Files = std::map<std::string, std::string>;
    auto expected = [&](const std::string &zone, const std::string &observations,
                        const std::string &line, const std::string &raw) {
        Files f{{"PPP_SOL_" + zone + ".pos", header + line}};
        if (raw_too) {
            f["GNSS_MST_" + zone + ".raw"] = observations;
            f["SOL_RAW_" + zone + ".rts"] = raw;
        }
        return f;
    };
    // Compared by name and size first, so that a difference is shown briefly.
    auto sizes = [](const Files &files) {
        std::map<std::string, size_t> s;
        for (const auto &f : files) s[f.first] = f.second.size();
        return s;
    };
    const struct {
        const char *legend;
        std::string zone;
        Files files;
    } recordings[] = {
        {"first recording: up to the block after the host's new zone", zone0,
         expected(zone0, a + b, line1, raw1)},
        {"second recording: up to the block after the engine's new zone", zone1,
         expected(zone1, c + d, line2, raw2)},
        {"third recording: started, nothing in it yet", zone2, {}},
    };
    for (const auto &r : recordings) {
        SCOPED_TRACE(r.legend);
        const std::string dir = host_.recording_dir(r.zone);
        ASSERT_TRUE(is_directory(dir)) << dir;
        const Files got = files_in(dir);
        EXPECT_EQ(sizes(got), sizes(r.files));
        EXPECT_TRUE(got == r.files);
    }
}

INSTANTIATE_TEST_SUITE_P(DebugSetting, Recording, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == 1 ? std::string("Debug") : std::string("NoDebug");
                         });

}  // namespace
