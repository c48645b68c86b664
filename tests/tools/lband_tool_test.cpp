// ppp-lband against the simulated modules behind the bus seam: `info` identifies each module,
// `update` sends the image block by block with its progress counts and verdict, `pmp` prints one
// summary per RXM-PMP frame the NEO-D9S hands out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lband/lband_internal.h"
#include "tests/lband/sim_bus.h"
#include "tests/support/test_support.h"
#include "tools/lband_tool.h"

namespace {

using lbandsim::Bytes;

// UBX recording of RXM-PMP frames under the test data directory. The update test uses its first
// 5000 bytes as the image, and the pmp test replays its frames through the simulated NEO-D9S.
const std::string kRecording = "/lband/pyspartn_d9s_rxmpmp_data.ubx";

// Runs ppptool::lband_main in this process. The tool therefore talks to the simulated bus and
// power switch of bench_ through the paths that bus_args hands it.
class LbandToolTest : public ::testing::Test {
  protected:
    // The single-byte-read setting of ppp::lband is reset before each test, and again before each
    // case inside the loops, so no run starts from what an earlier one left.
    void SetUp() override { ppp::lband::reset_single_byte_reads(); }

    // Runs the tool with `args` after the program name; returns its exit code, its standard
    // output in `out`.
    int run(std::vector<std::string> args, std::string *out) {
        // args is taken by value, so inserting the program name as argv[0] leaves the caller's
        // vector untouched.
        args.insert(args.begin(), "ppp-lband");
        std::vector<char *> argv;
        // argv points into the strings of args, which must not change until lband_main has
        // returned. The trailing null ends the list as it would for main.
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Every run reuses out.txt. Mode w+ truncates it, so `out` holds only this run's output.
        const std::string path = dir_.file("out.txt");
        FILE *f = fopen(path.c_str(), "w+");
        // lband_main writes to the descriptor it is given. The file is read back by path once
        // fclose has closed it.
        const int rc = ppptool::lband_main(static_cast<int>(args.size()), argv.data(), fileno(f));
        fclose(f);
        const std::vector<unsigned char> bytes = testsupport::read_file(path);
        out->assign(bytes.begin(), bytes.end());
        return rc;
    }

    // The command followed by the bench's bus device and power switch paths; callers append the
    // command's own arguments.
    std::vector<std::string> bus_args(const std::string &command) {
        return {command, "--bus", bench_.dev(), "--power", bench_.power()};
    }

    // Members are built in this order and torn down in reverse, so fast_ outlasts the bench and
    // the temporary directory.
    testsupport::FastClock fast_{100};
    testsupport::TempDir dir_;
    lbandsim::Bench bench_;
};

TEST_F(LbandToolTest, InfoIdentifiesEachModuleAndSwitchesItOff) {
    // Legend: the module on the bus; what the identification must show.
    lbandsim::D9s d9s;
    lbandsim::Kws kws;
    struct Case {
        const char *legend;
        unsigned addr;
        lbandsim::Device *device;
        std::vector<std::string> expected;
    } cases[] = {
        {"NEO-D9S", 0x43, &d9s, {"model:     D9S", "address:   0x43"}},
        {"KWS module",
         0x45,
         &kws,
         {"model:     KWS01", "address:   0x45", "software:  SW1.02.003-015",
          "hardware:  HW2.01-000-001"}},
    };
    // Each case puts a single module on the bus, runs info and detaches it afterwards. The next
    // case and the final empty-bus check therefore see only what they attach.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        ppp::lband::reset_single_byte_reads();
        bench_.bus().attach(c.addr, c.device);
        std::string out;
        EXPECT_EQ(0, run(bus_args("info"), &out));
        for (const std::string &e : c.expected) EXPECT_NE(std::string::npos, out.find(e)) << out;
        // '0' from power_state() once info has returned shows the tool switched the module off
        // when it finished.
        EXPECT_EQ('0', bench_.power_state());
        bench_.bus().detach(c.addr);
    }
    // With both modules detached nothing is identified: exit 1 and nothing written to standard
    // output.
    std::string out;
    EXPECT_EQ(1, run(bus_args("info"), &out)) << "no module on the bus";
    EXPECT_EQ("", out);
}

TEST_F(LbandToolTest, UpdateSendsTheImageAndCountsBlocksAndRetries) {
    const Bytes all = testsupport::read_file(testsupport::data_dir() + kRecording);
    const std::string image = dir_.file("image.bin");
    // 5000 bytes, which every verdict below counts as 5.0 kB in 5 blocks.
    testsupport::write_file(image, std::string(all.begin(), all.begin() + 5000));
    // Legend: the receiver's behaviour; exit code; the verdict line's words.
    struct Case {
        const char *legend;
        lbandsim::Kws::Script script;
        int rc;
        std::string verdict;
    } cases[] = {
        {"every block acknowledged", {}, 0, "update complete: 5.0 kB sent in 5 blocks, 0 retries"},
        {"block 3 refused once",
         {{'C'}, 3, 0, false, false},
         0,
         "update complete: 5.0 kB sent in 5 blocks, 1 retries"},
        {"cancelled at block 2",
         {{'C'}, 0, 2, false, false},
         1,
         "update FAILED after 2 blocks, 0 retries: the module cancelled the transfer (-1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        ppp::lband::reset_single_byte_reads();
        // A new Kws per case, so the received image and script of one case do not carry into the
        // next.
        lbandsim::Kws kws;
        kws.set_script(c.script);
        bench_.bus().attach(0x45, &kws);
        std::vector<std::string> args = bus_args("update");
        args.push_back(image);
        std::string out;
        EXPECT_EQ(c.rc, run(args, &out));
        EXPECT_NE(std::string::npos, out.find(c.verdict)) << out;
        // The image is compared only when the update succeeded. The module may hold more than 5000
        // bytes, and only the first 5000 must match the file.
        if (c.rc == 0) {
            const Bytes got = kws.image();
            ASSERT_GE(got.size(), 5000u);
            EXPECT_TRUE(std::equal(all.begin(), all.begin() + 5000, got.begin()));
        }
        bench_.bus().detach(0x45);
    }
    // An image path that does not exist is not a usage error: the command line is well formed, so
    // the exit code is 1, not 2.
    std::string out;
    EXPECT_EQ(1, run({"update", "--bus", bench_.dev(), "--power", bench_.power(),
                      dir_.file("missing.bin")},
                     &out));
}

TEST_F(LbandToolTest, PmpPrintsOneSummaryPerFrame) {
    // The simulated module hands out the recording's frames, and --seconds 2 bounds how long pmp
    // listens.
    lbandsim::D9s d9s(lbandsim::load_ubx_frames(testsupport::data_dir() + kRecording));
    bench_.bus().attach(0x43, &d9s);
    std::vector<std::string> args = bus_args("pmp");
    args.insert(args.end(), {"--seconds", "2"});
    std::string out;
    EXPECT_EQ(0, run(args, &out));
    // Counts every summary line. The closing total must name the same number; for example, 12
    // lines need "12 frames, " in the output.
    size_t lines = 0;
    for (size_t at = out.find("RXM-PMP v1"); at != std::string::npos;
         at = out.find("RXM-PMP v1", at + 1)) {
        ++lines;
    }
    EXPECT_GT(lines, 0u) << out;
    EXPECT_NE(std::string::npos, out.find("service 0x")) << out;
    EXPECT_NE(std::string::npos, out.find(std::to_string(lines) + " frames, ")) << out;
    // What the module sent intact is what the library handed over, frame for frame.
    EXPECT_NE(std::string::npos,
              out.find(std::to_string(d9s.user_data_sent().size()) + " correction bytes"))
        << out;
}

// Each row is wrong in its own way and must exit 2. --help must exit 0 and print the exit-status
// section on standard output.
TEST_F(LbandToolTest, UsageErrors) {
    // Legend: arguments; all are wrong usage (exit 2).
    const std::vector<std::vector<std::string>> cases = {
        {},                                                             // no command
        {"info"},                                                       // no bus, no power
        {"flash", "--bus", "/dev/x", "--power", "/p"},                  // unknown command
        {"update", "--bus", "/dev/x", "--power", "/p"},                 // no image
        {"pmp", "--bus", "/dev/x", "--power", "/p", "--seconds", "0"},  // bad duration
    };
    for (const auto &args : cases) {
        std::string out;
        EXPECT_EQ(2, run(args, &out)) << (args.empty() ? "" : args[0]);
    }
    std::string out;
    EXPECT_EQ(0, run({"--help"}, &out));
    EXPECT_NE(std::string::npos, out.find("Exit status")) << out;
}

}  // namespace
