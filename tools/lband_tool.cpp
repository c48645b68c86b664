/*
 * Implements ppp-lband: the command line is parsed into Options, the L-band module is brought up
 * through SatellitInit, and the tool then prints its identity, sends a firmware image with
 * SatelliteUpdate, or reads correction data with GetSatelliteData. A BusWatch installed as the
 * library's bus seam sees every I2C transfer on its way through; during an update it counts
 * XMODEM-1K blocks and repeats, which the main thread reads for a progress line, and during pmp it
 * decodes UBX RXM-PMP frames that the read loop drains and prints. Each command ends in
 * finish_module, which either shuts the module down or only closes the bus.
 */
#include "tools/lband_tool.h"

#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "lband/lband_internal.h"
#include "lband/ppp_lband.h"
#include "record/ppp_log.h"
#include "tools/tool_support.h"

namespace ppptool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the module did not come up, the update failed, a read failed
// Returned by usage_error for any bad option, missing argument or unknown command.
constexpr int kExitUsage = 2;

const char kHelp[] =
    "Usage: ppp-lband info --bus DEVICE --power PATH [OPTION]...\n"
    "  or:  ppp-lband update --bus DEVICE --power PATH [OPTION]... IMAGE\n"
    "  or:  ppp-lband pmp --bus DEVICE --power PATH [--seconds N] [OPTION]...\n"
    "Work with the L-band correction module (u-blox NEO-D9S or KWS module) on I2C.\n"
    "\n"
    "  info     power the module, find and identify it: model, bus address, software and\n"
    "           hardware versions\n"
    "  update   send IMAGE to the KWS module over XMODEM-1K, with a progress line (blocks\n"
    "           sent, retries, ETA) and a verdict\n"
    "  pmp      print the correction frames as they arrive: for a NEO-D9S one summary line\n"
    "           per UBX-RXM-PMP frame (time tag, service, user bytes, FEC bits, Eb/N0)\n"
    "\n"
    "  -b, --bus=DEVICE     I2C bus device, e.g. /dev/i2c-1\n"
    "  -P, --power=PATH     the module's power control file (\"1\" on, \"0\" off)\n"
    "  -t, --seconds=N      pmp: stop after N seconds (default: until interrupted)\n"
    "  -k, --keep-power     leave the module powered at the end (default: off)\n"
    "  -v, --verbose        show the library's module messages on standard error\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Bringing the module up takes a few seconds (power settling, bus scan). Do not run this\n"
    "tool while a service owns the module: an update is refused then.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the module did not come up, the update failed, or reading failed\n"
    "  2  wrong usage\n";

// Prints the reason and a pointer to --help on standard error and yields the usage exit code, so
// callers can return its result directly.
int usage_error(const std::string &why) {
    fprintf(stderr, "ppp-lband: %s\nTry 'ppp-lband --help' for more information.\n", why.c_str());
    return kExitUsage;
}

// One RXM-PMP frame as the module handed it out.
struct PmpSummary {
    // Payload version byte: version 1 carries the FEC bits and Eb/N0; any other version gets only
    // the common fields.
    int version = 0;
    unsigned user_bytes = 0;
    uint32_t time_tag = 0;  // ms
    unsigned service = 0;
    unsigned unique_word_errors = 0;
    unsigned fec_bits = 0;
    double ebno = 0;  // dB
};

// Assembles a little-endian 32-bit value; bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
uint32_t le32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Watches the bus transactions the library makes and passes each on unchanged to the bus it
// replaced (the kernel's, or a simulated one). It counts XMODEM blocks and their answers during
// an update, and keeps the RXM-PMP frames read from a NEO-D9S's stream register.
class BusWatch final : public ppp::lband::BusSeam {
  public:
    // Saves the seam currently installed and installs itself, so the library's transfers pass
    // through rdwr until destruction.
    BusWatch() : inner_(&ppp::lband::bus()) { ppp::lband::install_bus(this); }
    // Reinstalls the seam it replaced, or null when the saved seam is this object, so no destroyed
    // watch stays installed.
    ~BusWatch() override { ppp::lband::install_bus(inner_ == this ? nullptr : inner_); }
    BusWatch(const BusWatch &) = delete;
    BusWatch &operator=(const BusWatch &) = delete;

    // Forwards first and inspects only a successful transfer, so failed transfers are neither
    // counted nor parsed.
    int rdwr(int fd, i2c_rdwr_ioctl_data *data) override {
        const int rc = inner_->rdwr(fd, data);
        if (rc < 0 || data == nullptr) return rc;
        const i2c_msg *m = data->msgs;
        // A single write of at least 1029 bytes beginning with 0x02 is taken as an XMODEM-1K
        // block: start byte, block number, its complement, 1024 data bytes and a two-byte CRC.
        if (data->nmsgs == 1 && !(m[0].flags & I2C_M_RD) && m[0].len >= 1029 &&
            m[0].buf[0] == 0x02) {
            const uint8_t number = m[0].buf[1];
            // The same number as the previous block means a resend and counts as a retry;
            // blocks_written_ only tells whether a previous block exists, since last_block_ starts
            // at 0.
            if (blocks_written_.load() > 0 && number == last_block_) {
                retries_.fetch_add(1);
            } else {
                blocks_sent_.fetch_add(1);
            }
            last_block_ = number;
            blocks_written_.fetch_add(1);
        }
        // A one-byte write of register address 0xFF followed by a read is a read of the stream
        // register, whose data may hold an RXM-PMP frame.
        if (data->nmsgs == 2 && !(m[0].flags & I2C_M_RD) && m[0].len == 1 && m[0].buf[0] == 0xFF &&
            (m[1].flags & I2C_M_RD)) {
            take_stream(m[1].buf, m[1].len);
        }
        return rc;
    }
    int set_param(int fd, unsigned long request, unsigned long value) override {
        return inner_->set_param(fd, request, value);
    }

    int blocks_sent() const { return blocks_sent_.load(); }
    int retries() const { return retries_.load(); }
    // Swaps the list out under the lock, so each frame is handed out once and the watch starts
    // empty again.
    std::vector<PmpSummary> take_frames() {
        std::lock_guard<std::mutex> hold(mu_);
        std::vector<PmpSummary> out;
        out.swap(frames_);
        return out;
    }

  private:
    // One read of the stream register holds one UBX frame.
    void take_stream(const uint8_t *p, size_t n) {
        // Requires the 6-byte UBX header, at least 24 payload bytes and the 2-byte checksum, with
        // sync bytes 0xB5 0x62 and class 0x02, id 0x72 (RXM-PMP); any other read is ignored.
        if (n < 8 + 24 || p[0] != 0xB5 || p[1] != 0x62 || p[2] != 0x02 || p[3] != 0x72) return;
        // The payload starts after the two sync bytes, class, id and the two length bytes.
        const uint8_t *pl = p + 6;
        PmpSummary s;
        s.version = pl[0];
        if (s.version == 1) {
            // All fields are little-endian: user bytes at payload offset 2, time tag at 4, service
            // at 16, unique-word errors at 19, FEC bits at 20.
            s.user_bytes = static_cast<unsigned>(pl[2] | (pl[3] << 8));
            s.time_tag = le32(pl + 4);
            s.service = static_cast<unsigned>(pl[16] | (pl[17] << 8));
            s.unique_word_errors = pl[19];
            s.fec_bits = static_cast<unsigned>(pl[20] | (pl[21] << 8));
            // Eb/N0 arrives in eighths of a dB; a raw 80 gives 10.0 dB.
            s.ebno = pl[22] / 8.0;
        } else {
            // Other versions are summarised with a fixed 504 user bytes and without FEC bits or
            // Eb/N0.
            s.user_bytes = 504;
            s.time_tag = le32(pl + 4);
            s.service = static_cast<unsigned>(pl[16] | (pl[17] << 8));
            s.unique_word_errors = pl[19];
        }
        std::lock_guard<std::mutex> hold(mu_);
        // At most 1024 summaries are held between drains; later frames are dropped until
        // take_frames empties the list.
        if (frames_.size() < 1024) frames_.push_back(s);
    }

    ppp::lband::BusSeam *const inner_;
    std::atomic<int> blocks_sent_{0};     // atomic: written on the update thread, read by the tool
    std::atomic<int> retries_{0};         // atomic: as above
    std::atomic<int> blocks_written_{0};  // atomic: as above
    // Plain byte, read and written only inside rdwr on the transferring thread.
    uint8_t last_block_ = 0;              // only on the thread making the transfers
    std::mutex mu_;                       // guards frames_
    std::vector<PmpSummary> frames_;
};

struct Options {
    std::string command;
    std::string bus, power, image;
    // 0 means pmp reads until a stop is requested; --seconds accepts only 1 and above.
    long seconds = 0;
    bool keep_power = false;
    bool verbose = false;
};

// The record points into o's strings, so o must outlive every use of it; fd -1 marks the bus as
// not yet open.
SatelliteModule_t module_record(const Options &o) {
    SatelliteModule_t m{};
    m.fd = -1;
    m.i2c_path = o.bus.c_str();
    m.power_path = o.power.c_str();
    return m;
}

// With keep_power only the bus descriptor is closed and reset to -1, leaving the module powered;
// otherwise SatellitClose takes the module down.
void finish_module(SatelliteModule_t *m, bool keep_power) {
    if (keep_power) {
        if (m->fd > 0) close(m->fd);
        m->fd = -1;
    } else {
        SatellitClose(m);
    }
}

// Maps SatellitInit's return codes to text; any code not listed falls back to the identification
// message.
const char *init_text(int rc) {
    switch (rc) {
        case -4:
            return "the bus device cannot be opened";
        case -6:
            return "no module answered on the bus";
        case -3:
            return "bus transfer failed";
        default:
            return "the module did not identify itself";
    }
}

// Shows a status while SatellitInit runs, since power settling and the bus scan take seconds, and
// reports a failure with its text and code; the code is returned unchanged.
int bring_up(SatelliteModule_t *m, StatusLine &status) {
    status.show("powering the module and scanning the bus ...", true);
    const int rc = SatellitInit(m);
    status.finish();
    if (rc != 0) fprintf(stderr, "ppp-lband: %s (%d)\n", init_text(rc), rc);
    return rc;
}

// Identity is printed only after a successful bring-up; the %.16s and %.24s precisions bound how
// far the model and version fields are read. The module is finished on both paths.
int run_info(const Options &o, FILE *out) {
    SatelliteModule_t m = module_record(o);
    StatusLine status;
    const int rc = bring_up(&m, status);
    if (rc == 0) {
        fprintf(out, "model:     %.16s\n", m.model);
        fprintf(out, "address:   0x%02x\n", m.addr);
        fprintf(out, "software:  %.24s\n", m.sw_version);
        fprintf(out, "hardware:  %.24s\n", m.hw_version);
        fprintf(out, "bus:       %s\n", o.bus.c_str());
        fflush(out);
    }
    finish_module(&m, o.keep_power);
    return rc == 0 ? kExitOk : kExitFailed;
}

// Maps SatelliteUpdate's negative return codes to text for the failure line.
const char *update_text(int rc) {
    switch (rc) {
        case -1:
            return "the module cancelled the transfer";
        case -2:
            return "the module never asked for the image (not in update mode?)";
        case -3:
            return "the update command could not be written";
        case -4:
            return "bus or image unreadable, module busy, or a block never acknowledged";
        case -5:
            return "the end of the transfer was not acknowledged, or the image is too large";
        case -6:
            return "bus device or power path missing";
        default:
            return "failed";
    }
}

// Runs SatelliteUpdate on a worker thread while this thread redraws a progress line every 0.1 s
// from the BusWatch counters until the worker sets done.
int run_update(const Options &o, FILE *out) {
    struct stat st {};
    // A missing path or anything but a regular file is refused before the module is powered.
    if (stat(o.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "ppp-lband: cannot read image %s: %s\n", o.image.c_str(),
                errno != 0 ? strerror(errno) : "not a regular file");
        return kExitFailed;
    }
    // The estimate is one block per full 1024 bytes plus one; a 3000-byte image gives 2 + 1 = 3
    // blocks.
    const int total = static_cast<int>(st.st_size / 1024 + 1);  // the last block holds the end mark
    SatelliteModule_t m = module_record(o);
    // Installed before the worker starts, so the update's first transfer already passes through
    // it.
    BusWatch watch;
    std::atomic<bool> done{false};  // atomic: set by the update thread, read by the tool
    int rc = 0;                     // written by the update thread before `done`
    // Captures by reference; m, o and rc stay alive because the loop below ends only after done,
    // and the join follows.
    std::thread worker([&] {
        rc = SatelliteUpdate(&m, o.image.c_str());
        done.store(true);
    });
    StatusLine status(0.5);
    const double start = now_s();
    double first_block = 0;
    while (!done.load()) {
        const int sent = watch.blocks_sent();
        char text[200];
        if (sent == 0) {
            snprintf(text, sizeof text, "powering the module and starting the transfer ... %s",
                     human_duration(now_s() - start).c_str());
        } else {
            // The rate is timed from the first counted block, so power-up and handshake time do
            // not inflate the per-block estimate.
            if (first_block == 0) first_block = now_s();
            const double per_block = (now_s() - first_block) / sent;
            const int width = 30;
            // Computed in 64 bits before dividing; 12 of 48 blocks fill 30*12/48 = 7 cells and
            // show 25 %.
            const int filled = static_cast<int>(static_cast<long long>(width) * sent / total);
            snprintf(text, sizeof text, "[%s%s] %d/%d blocks %3d%% | retries %d | ETA %s",
                     std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(width - filled), '.').c_str(), sent, total,
                     static_cast<int>(100LL * sent / total), watch.retries(),
                     human_duration(per_block * (total - sent)).c_str());
        }
        status.show(text);
        pause_s(0.1);  // an update cannot be abandoned halfway: signals only end the waiting
        // A stop request only changes the message; the loop keeps waiting for the worker.
        if (stop_requested())
            status.show("finishing the update; the module must not be left half-written", true);
    }
    // Joined before rc is read, so the worker's write to rc is complete and visible here.
    worker.join();
    status.finish();
    const double took = now_s() - start;
    // Any non-negative code counts as a finished update.
    if (rc >= 0) {
        fprintf(out, "update complete: %s sent in %d blocks, %d retries, %s\n",
                human_bytes(static_cast<double>(st.st_size)).c_str(), watch.blocks_sent(),
                watch.retries(), human_duration(took).c_str());
    } else {
        fprintf(out, "update FAILED after %d blocks, %d retries: %s (%d)\n", watch.blocks_sent(),
                watch.retries(), update_text(rc), rc);
    }
    fflush(out);
    return rc >= 0 ? kExitOk : kExitFailed;
}

// The watch is installed before bring_up, so every stream read from then on is decoded.
int run_pmp(const Options &o, FILE *out) {
    SatelliteModule_t m = module_record(o);
    StatusLine status;
    BusWatch watch;
    if (bring_up(&m, status) != 0) {
        finish_module(&m, o.keep_power);
        return kExitFailed;
    }
    fprintf(out, "module %.16s at 0x%02x, software %.24s\n", m.model, m.addr, m.sw_version);
    fflush(out);
    const double start = now_s();
    // With seconds 0 the loop condition ignores end, and only a stop request ends the reading.
    const double end = start + static_cast<double>(o.seconds);
    long long bytes = 0, frames = 0;
    int errors = 0;
    uint8_t buf[4096];
    while (!stop_requested() && (o.seconds == 0 || now_s() < end)) {
        const int n = GetSatelliteData(&m, buf, sizeof buf);
        if (n < 0) {
            // Only consecutive failures count: a successful read resets the count, and 20 in a row
            // end the loop with a failing exit code.
            if (++errors >= 20) {
                fprintf(stderr, "ppp-lband: 20 read errors in a row (last %d)\n", n);
                break;
            }
        } else {
            errors = 0;
            bytes += n;
        }
        // Prints the frames the watch decoded during this read, version 1 with its FEC and Eb/N0
        // fields.
        for (const PmpSummary &s : watch.take_frames()) {
            ++frames;
            if (s.version == 1) {
                fprintf(out,
                        "%8.1f s  RXM-PMP v1  time tag %10u ms  service 0x%04x  user data %3u B  "
                        "FEC bits %3u  unique word errors %u  Eb/N0 %4.1f dB\n",
                        now_s() - start, s.time_tag, s.service, s.user_bytes, s.fec_bits,
                        s.unique_word_errors, s.ebno);
            } else {
                fprintf(out,
                        "%8.1f s  RXM-PMP v%d  time tag %10u ms  service 0x%04x  user data %3u B\n",
                        now_s() - start, s.version, s.time_tag, s.service, s.user_bytes);
            }
        }
        // A model whose name does not begin with D9S gets one line per nonempty read, with its
        // byte count.
        if (n > 0 && strncmp(m.model, "D9S", 3) != 0) {
            fprintf(out, "%8.1f s  %.16s data  %d B\n", now_s() - start, m.model, n);
        }
        fflush(out);
        // Pauses only after an empty or failed read, so data arriving back to back is read without
        // delay.
        if (n <= 0) pause_s(0.1);
    }
    fprintf(out, "%lld frames, %lld correction bytes in %s\n", frames, bytes,
            human_duration(now_s() - start).c_str());
    fflush(out);
    finish_module(&m, o.keep_power);
    // Fails only when read errors ended the loop; a stop request or the time limit count as
    // success.
    return errors >= 20 ? kExitFailed : kExitOk;
}

}  // namespace

// Parses options and one command, checks the required options, sets the library's logging, and
// runs the command on a stdio stream over a duplicate of out_fd, so closing that stream leaves the
// caller's descriptor open.
int lband_main(int argc, char **argv, int out_fd) {
    static const option kLong[] = {{"bus", required_argument, nullptr, 'b'},
                                   {"power", required_argument, nullptr, 'P'},
                                   {"seconds", required_argument, nullptr, 't'},
                                   {"keep-power", no_argument, nullptr, 'k'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    optind = 0;  // a fresh scan (the tool may run more than once in a process)
    int c;
    while ((c = getopt_long(argc, argv, "b:P:t:kvh", kLong, nullptr)) != -1) {
        switch (c) {
            case 'b':
                o.bus = optarg;
                break;
            case 'P':
                o.power = optarg;
                break;
            case 't':
                // Accepts 1 to 1000000000, leaving 0 as the run-until-interrupted default.
                if (!parse_int(optarg, 1, 1000000000L, &o.seconds)) {
                    return usage_error(std::string("bad --seconds '") + optarg + "'");
                }
                break;
            case 'k':
                o.keep_power = true;
                break;
            case 'v':
                o.verbose = true;
                break;
            case 'h':
                dprintf(out_fd, "%s", kHelp);
                return kExitOk;
            default:
                return usage_error("unknown option");
        }
    }
    // The command follows the options; update takes exactly one IMAGE, and no command allows
    // anything after its arguments.
    if (optind >= argc) return usage_error("expected a command: info, update or pmp");
    o.command = argv[optind++];
    const bool update = o.command == "update";
    if (update) {
        if (optind >= argc) return usage_error("update needs an IMAGE");
        o.image = argv[optind++];
    } else if (o.command != "info" && o.command != "pmp") {
        return usage_error("unknown command '" + o.command + "'");
    }
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (o.bus.empty() || o.power.empty()) return usage_error("--bus and --power are needed");

    // The first two levels depend on --verbose, which the help ties to showing module messages on
    // standard error.
    RegPrintLogLevel(o.verbose ? 2 : 0, o.verbose ? 7 : 0, 0, 3, 3, LOG_USER, "ppp-lband");
    // dup keeps the later fclose from closing out_fd itself.
    FILE *out = fdopen(dup(out_fd), "w");
    if (out == nullptr) return kExitFailed;
    int rc;
    if (o.command == "info") {
        rc = run_info(o, out);
    } else if (update) {
        rc = run_update(o, out);
    } else {
        rc = run_pmp(o, out);
    }
    fclose(out);
    return rc;
}

}  // namespace ppptool
