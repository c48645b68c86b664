// ppp-caster, the installed program run as a child process. Against RTKLIB's str2str as a real
// caster on loopback: the source table names the caster's mount point, the stream reaches the
// output file byte for byte, a refused login is retried, credentials come from the environment
// or a file and are never printed. Against a scripted caster that drops the connection: the
// stream is resumed after the back-off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/caster/caster_peers.h"
#include "tests/support/test_support.h"

extern char **environ;

namespace {

const char kUser[] = "rover7";
const char kPassword[] = "s3cr3t-pw";
const char kMount[] = "SSR";
const std::string kRecording = "/ssr/cssrlib-data_idd2023229c.rtc";

// The tool as a child process with its standard output and error in files.
class Tool {
  public:
    Tool(const testsupport::TempDir &dir, std::vector<std::string> args,
         std::vector<std::string> env = {})
        : out_(dir.file("stdout-" + std::to_string(++count_))),
          err_(dir.file("stderr-" + std::to_string(count_))) {
        args.insert(args.begin(), PPP_CASTER_TOOL);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char **e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("PPP_CASTER_", 0) != 0) environment.push_back(*e);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (std::string &e : environment) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Tool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit code, or -1 when it did not end within `timeout_ms`.
    int wait(int timeout_ms = 60000) {
        int status = 0;
        if (!testsupport::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                     timeout_ms)) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { kill(pid_, sig); }
    std::string out() const { return text(out_); }
    std::string err() const { return text(err_); }

  private:
    static std::string text(const std::string &path) {
        const std::vector<unsigned char> b = testsupport::read_file(path);
        return std::string(b.begin(), b.end());
    }
    static inline int count_ = 0;
    const std::string out_, err_;
    pid_t pid_ = -1;
};

class CasterToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!casterpeers::RealCaster::available()) {
            GTEST_SKIP() << "str2str (Debian package rtklib) missing";
        }
        caster_ = std::make_unique<casterpeers::RealCaster>(kUser, kPassword, kMount);
        ASSERT_TRUE(caster_->running()) << "str2str did not start";
        address_ = "127.0.0.1:" + std::to_string(caster_->port());
    }

    std::unique_ptr<casterpeers::RealCaster> caster_;
    std::string address_;
    testsupport::TempDir dir_;
};

TEST_F(CasterToolTest, SourceTableNamesTheMountPoint) {
    Tool tool(dir_, {"sourcetable", address_});
    EXPECT_EQ(0, tool.wait());
    const std::string out = tool.out();
    EXPECT_EQ(0u, out.find("MOUNT")) << out;
    EXPECT_NE(std::string::npos, out.find("\nSSR ")) << out;
    EXPECT_NE(std::string::npos, tool.err().find("1 mount point")) << tool.err();
}

TEST_F(CasterToolTest, StreamWritesTheCastersBytesToAFile) {
    const std::vector<unsigned char> recording =
        testsupport::read_file(testsupport::data_dir() + kRecording);
    const std::vector<unsigned char> part(recording.begin(), recording.begin() + 100000);
    const std::string file = dir_.file("stream.rtc");
    // Credentials from the environment only.
    Tool tool(
        dir_, {"stream", address_ + "/" + kMount, "-o", file, "--seconds", "120"},
        {std::string("PPP_CASTER_USER=") + kUser, std::string("PPP_CASTER_PASSWORD=") + kPassword});
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return tool.err().find("logged in") != std::string::npos; }, 30000))
        << tool.err();
    // In pieces, as a caster's source delivers them (str2str drops what overflows its buffer).
    for (size_t at = 0; at < part.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, part.size() - at);
        ASSERT_TRUE(
            caster_->feed(std::vector<unsigned char>(part.begin() + at, part.begin() + at + n)));
        usleep(20000);
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(file).size() >= part.size(); }, 30000));
    // The status line counts what came: all of it, in RTCM3 frames of the recording's types.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return tool.err().find("100.0 kB |") != std::string::npos; }, 10000))
        << tool.err();
    tool.signal(SIGTERM);
    EXPECT_EQ(0, tool.wait());
    EXPECT_EQ(part, testsupport::read_file(file));
    const std::string err = tool.err();
    EXPECT_NE(std::string::npos, err.find("RTCM3 ")) << err;
    EXPECT_NE(std::string::npos, err.find("1019:")) << err;
    EXPECT_EQ(std::string::npos, err.find(kPassword));
    EXPECT_EQ("", tool.out());
}

TEST_F(CasterToolTest, RefusedLoginIsRetriedAndNoSecretIsPrinted) {
    // Credentials from a file, with a wrong password: the caster refuses, the tool backs off
    // and tries again until --seconds ends it, with no stream byte (exit 1).
    const std::string credentials = dir_.file("credentials");
    testsupport::write_file(credentials, std::string(kUser) + ":wrong-pw\n");
    chmod(credentials.c_str(), 0600);
    Tool tool(dir_, {"stream", address_ + "/" + kMount, "--credentials", credentials, "-o",
                     dir_.file("none.rtc"), "--seconds", "9", "--verbose"});
    EXPECT_EQ(1, tool.wait());
    const std::string err = tool.err();
    size_t refusals = 0;
    for (size_t at = err.find("refused"); at != std::string::npos;
         at = err.find("refused", at + 1)) {
        ++refusals;
    }
    EXPECT_GE(refusals, 2u) << err;
    EXPECT_NE(std::string::npos, err.find("reconnecting in")) << err;
    EXPECT_EQ(std::string::npos, err.find("wrong-pw")) << err;
    EXPECT_NE(std::string::npos, err.find("******")) << "--verbose shows the masked record";
}

TEST(CasterToolReconnect, LostConnectionIsResumedAfterTheBackOff) {
    // A scripted caster: the first connection answers with part of the stream and closes, the
    // second answers with the rest and stays open. The stream file holds both parts in order, and
    // the second login comes only after the back-off (2 s, less at most 25 %).
    const std::vector<unsigned char> recording =
        testsupport::read_file(testsupport::data_dir() + kRecording);
    const std::string first(recording.begin(), recording.begin() + 3000);
    const std::string second(recording.begin() + 3000, recording.begin() + 7000);
    casterpeers::ScriptedCaster caster(
        {{casterpeers::read_request(), casterpeers::send("ICY 200 OK\r\n\r\n" + first)},
         {casterpeers::read_request(), casterpeers::send("ICY 200 OK\r\n\r\n" + second),
          casterpeers::hold()}});
    testsupport::TempDir dir;
    const std::string file = dir.file("stream.rtc");
    Tool tool(dir, {"stream", "127.0.0.1:" + std::to_string(caster.port()) + "/" + kMount, "-u",
                    kUser, "-p", kPassword, "-o", file, "--seconds", "60"});
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(file).size() >= first.size() + second.size(); }, 30000))
        << tool.err();
    tool.signal(SIGTERM);
    EXPECT_EQ(0, tool.wait());
    const std::vector<unsigned char> got = testsupport::read_file(file);
    EXPECT_EQ(first + second, std::string(got.begin(), got.end()));
    ASSERT_EQ(2, caster.connections());
    EXPECT_GE(caster.accepted_at(1) - caster.accepted_at(0), 1.5);
    const std::string err = tool.err();
    EXPECT_NE(std::string::npos, err.find("the caster closed the connection")) << err;
    EXPECT_NE(std::string::npos, err.find("reconnecting in")) << err;
}

TEST(CasterToolUsage, WrongUsageExitsWithTwo) {
    testsupport::TempDir dir;
    // Legend: arguments; each is wrong usage (exit 2).
    const std::vector<std::vector<std::string>> cases = {
        {},                                           // nothing
        {"list", "127.0.0.1"},                        // unknown command
        {"sourcetable", "127.0.0.1:99999"},           // bad port
        {"stream", "127.0.0.1:2101"},                 // no mount point
        {"stream", "127.0.0.1:2101/SSR", "-o", "x"},  // no credentials anywhere
        {"stream", "127.0.0.1/SSR", "-u", "u", "-p", "p", "--seconds", "-3"},  // bad duration
    };
    for (const auto &args : cases) {
        Tool tool(dir, args);
        EXPECT_EQ(2, tool.wait()) << (args.empty() ? "(none)" : args[0] + " " + args[1]);
        EXPECT_NE(std::string::npos, tool.err().find("ppp-caster --help")) << tool.err();
    }
    Tool help(dir, {"--help"});
    EXPECT_EQ(0, help.wait());
    EXPECT_NE(std::string::npos, help.out().find("Exit status:")) << help.out();
}

}  // namespace
