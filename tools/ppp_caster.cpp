// ppp-caster: looks at an NTRIP caster by hand through the library's caster client. `sourcetable`
// prints a caster's mount points as a table; `stream` logs in as a rover and writes the
// correction stream to standard output or a file, with a live status line on standard error,
// reconnecting as the library's caster worker does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "caster/answer_text.h"
#include "caster/ppp_base64.h"
#include "caster/ppp_ntrip.h"
#include "engine/reference_engine/framing.h"
#include "record/ppp_log.h"
#include "tools/tool_support.h"
#include "util/ppp_util.h"

namespace {

// Exit codes (also in --help).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // caster unreachable, no table, or no stream byte before the end
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;  // the output cannot be opened or written

constexpr int kDefaultPort = 2101;
constexpr double kStallSeconds = 60.0;  // no byte for this long: log in again
constexpr double kFirstRetry = 2.0;     // reconnect back-off: 2 s doubling up to 60 s, +-25 %
// Upper bound of the back-off before jitter; the +25 % jitter can stretch the wait to 75 s.
constexpr double kLastRetry = 60.0;

const char kHelp[] =
    "Usage: ppp-caster sourcetable HOST[:PORT] [OPTION]...\n"
    "  or:  ppp-caster stream HOST[:PORT]/MOUNT [OPTION]...\n"
    "Look at an NTRIP caster through the qevppp caster client.\n"
    "\n"
    "  sourcetable   print the caster's source table: mount point, format, carrier,\n"
    "                navigation systems, country and position of each stream\n"
    "  stream        log in as a rover and write the stream to standard output (or FILE);\n"
    "                a one-line status on standard error shows bytes, bytes/s, RTCM3 frames\n"
    "                and their message types, and the time since the last byte. A lost\n"
    "                connection, a refused login or 60 s without data log in again after\n"
    "                2 s, doubling up to 60 s (+-25 %), as the library's caster worker does.\n"
    "\n"
    "  -u, --user=USER          caster user name\n"
    "  -p, --password=PASS      caster password (visible to other users in the process\n"
    "                           list: prefer the variable or the file below)\n"
    "  -c, --credentials=FILE   read \"USER:PASSWORD\" from the first line of FILE\n"
    "  -o, --output=FILE        stream: write to FILE instead of standard output\n"
    "  -t, --seconds=N          stream: stop after N seconds (default: until interrupted)\n"
    "  -v, --verbose            show the library's connection messages on standard error\n"
    "  -h, --help               show this help and exit\n"
    "\n"
    "Credentials are taken from the options, else from the file, else from the environment\n"
    "variables PPP_CASTER_USER and PPP_CASTER_PASSWORD (or PPP_CASTER_CREDENTIALS naming a\n"
    "file). They are never printed. PORT defaults to 2101; HOST is an IPv4 address or a name.\n"
    "\n"
    "Exit status:\n"
    "  0  success (table printed; stream ended by --seconds or a signal after data arrived)\n"
    "  1  the caster could not be reached or answered no table; no stream byte arrived\n"
    "  2  wrong usage\n"
    "  3  the output could not be opened or written\n";

// have_user and have_password record that a value was given, so even an empty value keeps a later
// source from replacing it.
struct Options {
    std::string command;
    std::string host;
    int port = kDefaultPort;
    std::string mount;
    std::string user, password;
    bool have_user = false, have_password = false;
    std::string credentials_file;
    std::string output;
    long seconds = 0;
    bool verbose = false;
};

// Prints the reason and a pointer to --help on standard error and yields the usage exit code for
// the caller to return.
int usage_error(const std::string &why) {
    fprintf(stderr, "ppp-caster: %s\nTry 'ppp-caster --help' for more information.\n", why.c_str());
    return kExitUsage;
}

// HOST[:PORT][/MOUNT]
bool parse_target(const std::string &text, bool want_mount, Options *o, std::string *why) {
    // The mount is cut at the first '/', so it may itself contain '/', and the port at the last
    // ':' of the rest; "h:2102/MNT/1" gives host h, port 2102 and mount MNT/1.
    std::string rest = text;
    const size_t slash = rest.find('/');
    if (want_mount) {
        // A '/' as the last character counts as a missing mount point.
        if (slash == std::string::npos || slash + 1 >= rest.size()) {
            *why = "missing mount point in '" + text + "' (HOST[:PORT]/MOUNT)";
            return false;
        }
        o->mount = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    } else if (slash != std::string::npos) {
        *why = "unexpected '/' in '" + text + "' (HOST[:PORT])";
        return false;
    }
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        long port = 0;
        // Ports outside 1 to 65535 are refused with the whole target in the message.
        if (!ppptool::parse_int(rest.substr(colon + 1).c_str(), 1, 65535, &port)) {
            *why = "bad port in '" + text + "'";
            return false;
        }
        o->port = static_cast<int>(port);
        rest = rest.substr(0, colon);
    }
    // A target such as ":2101" leaves no host and is refused.
    if (rest.empty()) {
        *why = "missing host in '" + text + "'";
        return false;
    }
    o->host = rest;
    return true;
}

// Fills in credentials not given as options: the file, then the environment.
bool load_credentials(Options *o, std::string *why) {
    // Options win over the file and the file over the environment; PPP_CASTER_CREDENTIALS is
    // consulted only when no --credentials was given and user or password is still missing.
    std::string file = o->credentials_file;
    if (file.empty() && !(o->have_user && o->have_password)) {
        const char *env_file = getenv("PPP_CASTER_CREDENTIALS");
        if (env_file != nullptr) file = env_file;
    }
    // The file is skipped once both values are known, so an unreadable file is then no error.
    if (!file.empty() && !(o->have_user && o->have_password)) {
        // The "e" mode flag opens the file close-on-exec.
        FILE *f = fopen(file.c_str(), "re");
        if (f == nullptr) {
            *why = "cannot read credentials file " + file + ": " + strerror(errno);
            return false;
        }
        struct stat st {};
        // Any group or other permission bit only produces a warning; reading continues.
        if (fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0) {
            fprintf(stderr, "ppp-caster: warning: other users may read or change %s\n",
                    file.c_str());
        }
        // fgets reads at most 255 characters of the first line.
        char line[256] = {0};
        const bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        std::string text = got ? line : "";
        // The stack buffer is wiped as soon as its text is copied; the copy in text is wiped after
        // the split below.
        secure_zero(line, sizeof line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Split at the first ':', so a password may contain colons; "u:p:q" gives user u and
        // password p:q.
        const size_t colon = text.find(':');
        if (colon == std::string::npos) {
            *why = "credentials file " + file + " holds no USER:PASSWORD line";
            return false;
        }
        // A value already given as an option is kept; only the missing half comes from the file.
        if (!o->have_user) o->user = text.substr(0, colon), o->have_user = true;
        if (!o->have_password) o->password = text.substr(colon + 1), o->have_password = true;
        secure_zero(&text[0], text.size());
    }
    // The environment fills only what neither the options nor the file supplied.
    const char *user = getenv("PPP_CASTER_USER");
    const char *password = getenv("PPP_CASTER_PASSWORD");
    if (!o->have_user && user != nullptr) o->user = user, o->have_user = true;
    if (!o->have_password && password != nullptr) o->password = password, o->have_password = true;
    return true;
}

// True only for a dotted-quad IPv4 address, which callers mark as ip_type 0 and everything else as
// 1.
bool numeric_ipv4(const std::string &host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// ---- sourcetable ----

struct Row {
    // One STR record reduced to the six printed columns.
    std::string mount, format, carrier, nav, country, position;
};

// Keeps empty fields: "a;;b" gives three fields, a trailing separator adds an empty last field,
// and an empty line gives one empty field.
std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(sep, start);
        out.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// The STR records of a source table answer.
std::vector<Row> parse_table(const std::string &answer) {
    // Carrier codes 0, 1 and 2 are shown as words; any other text is shown as given.
    static const char *const kCarrier[] = {"none", "L1", "L1+L2"};
    std::vector<Row> rows;
    for (std::string line : split(answer, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only lines beginning with "STR;" become rows; the status line and other record types are
        // skipped.
        if (line.compare(0, 4, "STR;") != 0) continue;
        // The caster's text is shown with its control bytes written out.
        line = ppp::caster::shown_answer(line.data(), line.size(), {});
        const std::vector<std::string> f = split(line, ';');
        // Missing trailing fields read as empty, so a short record still fills a Row.
        auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
        Row r;
        // Field positions follow the NTRIP STR record: 1 mount point, 3 format, 4 format details,
        // 5 carrier, 6 navigation systems, 8 country, 9 and 10 latitude and longitude.
        r.mount = field(1);
        r.format = field(3);
        if (!field(4).empty()) r.format += " (" + field(4) + ")";
        r.carrier = field(5);
        long c = 0;
        if (ppptool::parse_int(r.carrier.c_str(), 0, 2, &c)) r.carrier = kCarrier[c];
        r.nav = field(6);
        r.country = field(8);
        // The position is shown when either coordinate is present.
        if (!field(9).empty() || !field(10).empty()) r.position = field(9) + " " + field(10);
        rows.push_back(r);
    }
    return rows;
}

// Two passes: the first widens each column to its longest cell or heading, the second prints every
// line padded to those widths with two spaces between; the last column is not padded, so lines
// carry no trailing blanks.
void print_table(FILE *out, const std::vector<Row> &rows) {
    const char *const head[] = {"MOUNT", "FORMAT", "CARRIER", "NAV-SYSTEMS", "COUNTRY", "POSITION"};
    size_t w[6];
    for (int i = 0; i < 6; ++i) w[i] = strlen(head[i]);
    // Pointers to a row's strings in column order let both passes index the cells by number.
    auto cells = [](const Row &r) {
        return std::vector<const std::string *>{&r.mount, &r.format,  &r.carrier,
                                                &r.nav,   &r.country, &r.position};
    };
    for (const Row &r : rows) {
        const auto c = cells(r);
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
    }
    auto line = [&](const char *const *text) {
        for (int i = 0; i < 5; ++i) fprintf(out, "%-*s  ", static_cast<int>(w[i]), text[i]);
        fprintf(out, "%s\n", text[5]);
    };
    line(head);
    for (const Row &r : rows) {
        const auto c = cells(r);
        const char *text[6];
        for (int i = 0; i < 6; ++i) text[i] = c[i]->c_str();
        line(text);
    }
}

// Builds the rover device record, fetches the table into a buffer that grows as needed, checks the
// status line and prints the STR rows.
int run_sourcetable(const Options &o, FILE *out) {
    QEVNetDev_t dev{};
    dev.work_mode = WORKMODE_ROVER;
    dev.ip_type = numeric_ipv4(o.host) ? 0 : 1;
    // A host that would not fit with its terminator is refused rather than cut.
    if (o.host.size() >= sizeof dev.ip_addr_buf) return usage_error("host name too long");
    snprintf(dev.ip_addr_buf, sizeof dev.ip_addr_buf, "%s", o.host.c_str());
    dev.port_int = o.port;
    if (o.have_user || o.have_password) {
        std::string cred = o.user + ":" + o.password;
        // At 45 characters USER:PASSWORD encodes to 60 Base64 characters, since every 3 bytes
        // become 4.
        if (cred.size() > 45) return usage_error("user name and password too long (44 at most)");
        Base64Encode(cred.data(), static_cast<int32_t>(cred.size()), dev.usr, 0, 0);
        // The joined credentials are wiped once encoded, and dev.usr right after the fetch.
        secure_zero(&cred[0], cred.size());
    }
    // The table may be large: a bigger buffer when it does not fit.
    int rc = -8;
    std::vector<char> buf;
    // rc starts at -8 to enter the loop; each -8 (table too large) retries with four times the
    // buffer: 64 KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB, after which -8 is reported.
    for (size_t size = 64 * 1024; rc == -8 && size <= 16u * 1024 * 1024; size *= 4) {
        buf.assign(size, 0);
        rc = GetVRSSource(&dev, buf.data(), static_cast<int32_t>(size));
    }
    secure_zero(dev.usr, sizeof dev.usr);
    static const struct {
        int code;
        const char *text;
    } kErrors[] = {{-1, "cannot connect"},
                   {-2, "request not built"},
                   {-3, "request not sent"},
                   {-4, "reading the answer failed"},
                   {-7, "no complete table (no ENDSOURCETABLE) after 5 reads without data"},
                   {-8, "table larger than 16 MiB"}};
    // Codes not in the table are printed as "failed" with their number.
    if (rc < 0) {
        const char *text = "failed";
        for (const auto &e : kErrors) {
            if (e.code == rc) text = e.text;
        }
        fprintf(stderr, "ppp-caster: %s:%d: %s (%d)\n", o.host.c_str(), o.port, text, rc);
        return kExitFailed;
    }
    // A non-negative rc is used as the answer's length in buf.
    const std::string answer(buf.data(), static_cast<size_t>(rc));
    // The status is the first line; without "SOURCETABLE 200" in it, the escaped status line is
    // shown and nothing is printed to the output.
    const std::string status = answer.substr(0, answer.find('\n'));
    if (status.find("SOURCETABLE 200") == std::string::npos) {
        fprintf(stderr, "ppp-caster: %s:%d answered no source table: %s\n", o.host.c_str(), o.port,
                ppp::caster::shown_answer(status.data(), status.size(), {}).c_str());
        return kExitFailed;
    }
    const std::vector<Row> rows = parse_table(answer);
    print_table(out, rows);
    fflush(out);
    // The count goes to standard error so standard output holds only the table.
    fprintf(stderr, "%zu mount point%s\n", rows.size(), rows.size() == 1 ? "" : "s");
    // Write errors are seen only here, after the final flush, through the stream's error flag.
    return ferror(out) ? kExitOutput : kExitOk;
}

// ---- stream ----

bool write_all(int fd, const uint8_t *p, size_t n) {
    // Loops over partial writes and retries on EINTR; a zero-byte write or any other error returns
    // false.
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Texts for LoginVRSServer's negative results; any other code reads as no answer.
const char *login_text(int rc) {
    switch (rc) {
        case NTRIP_ERR_NO_CONNECTION:
            return "cannot connect";
        case NTRIP_ERR_REJECTED:
            return "refused (no ICY 200 OK: wrong mount point or credentials?)";
        case NTRIP_ERR_WRITE:
            return "request not sent";
        case NTRIP_ERR_SOCKOPT:
            return "receive buffer not set";
        default:
            return "no answer";
    }
}

// Runs one stream session: run copies the options into the server record and calls loop, which
// logs in, copies bytes to out_fd while feeding the RTCM3 framer, and after a failure backs off
// and logs in again until --seconds or a stop request ends it. failures_ counts consecutive
// failures and any received byte resets it.
class Streamer {
  public:
    // Seeds the jitter generator from std::random_device, so each run draws a different sequence.
    Streamer(const Options &o, int out_fd) : o_(o), out_fd_(out_fd), rng_(std::random_device{}()) {}

    int run() {
        // snprintf truncates to each field; run_stream has already refused user, password and
        // mount values that would not fit.
        PPPServerAttri_t server{};
        snprintf(server.user_name, sizeof server.user_name, "%s", o_.user.c_str());
        snprintf(server.pass_word, sizeof server.pass_word, "%s", o_.password.c_str());
        snprintf(server.src_point, sizeof server.src_point, "%s", o_.mount.c_str());
        snprintf(server.IP, sizeof server.IP, "%s", o_.host.c_str());
        server.port = static_cast<uint16_t>(o_.port);
        server.ip_type = numeric_ipv4(o_.host) ? 0 : 1;
        const int rc = loop(server);
        // The record, password included, is wiped once the loop returns.
        secure_zero(&server, sizeof server);
        return rc;
    }

  private:
    // True on a stop request or, when --seconds was given, once end_ is reached.
    bool over() const {
        return ppptool::stop_requested() || (o_.seconds > 0 && ppptool::now_s() >= end_);
    }

    // Waits out the back-off after the `failures`-th failure in a row.
    void back_off(const std::string &why) {
        // The delay is 2 s doubled once per earlier failure, capped at 60 s, then scaled by 0.75
        // to 1.25; the third failure gives 8 s, so 6 to 10 s, and the sixth and later give 60 s,
        // so 45 to 75 s.
        double delay = kFirstRetry;
        for (int i = 1; i < failures_ && delay < kLastRetry; ++i) delay *= 2;
        if (delay > kLastRetry) delay = kLastRetry;
        std::uniform_real_distribution<double> jitter(0.75, 1.25);
        delay *= jitter(rng_);
        const double until = ppptool::now_s() + delay;
        status_.note("ppp-caster: " + why);
        // The wait ends early on a stop or the time limit, redrawing the countdown every 0.1 s.
        while (!over() && ppptool::now_s() < until) {
            char text[160];
            snprintf(text, sizeof text, "reconnecting in %.1f s | %s in all",
                     until - ppptool::now_s(),
                     ppptool::human_bytes(static_cast<double>(total_)).c_str());
            status_.show(text);
            ppptool::pause_s(0.1);
        }
    }

    // Builds the status line from host and mount, total bytes, rate, the RTCM3 frame count, up to
    // six pairs from keys.top(6) as first:second, and seconds since the last byte.
    std::string status_text(double rate, double idle) const {
        const auto &s = framer_.stats();
        std::string types;
        for (const auto &t : s.rtcm3.keys.top(6)) {
            types += (types.empty() ? "" : " ") + std::to_string(t.first) + ":" +
                     std::to_string(t.second);
        }
        char text[400];
        snprintf(
            text, sizeof text, "%s/%s | %s | %s/s | RTCM3 %llu frames%s%s%s | last byte %.1f s ago",
            o_.host.c_str(), o_.mount.c_str(),
            ppptool::human_bytes(static_cast<double>(total_)).c_str(),
            ppptool::human_bytes(rate).c_str(), static_cast<unsigned long long>(s.rtcm3.frames),
            types.empty() ? "" : " (", types.c_str(), types.empty() ? "" : ")", idle);
        return text;
    }

    // end_ is fixed once, so reconnects do not extend --seconds.
    int loop(const PPPServerAttri_t &server) {
        end_ = ppptool::now_s() + static_cast<double>(o_.seconds);
        uint8_t buf[1024];
        while (!over()) {
            status_.show(
                "connecting to " + o_.host + ":" + std::to_string(o_.port) + "/" + o_.mount, true);
            // Negative results are error codes; each failed login adds to failures_ and lengthens
            // the next back-off.
            int fd = LoginVRSServer(&server);
            if (fd < 0) {
                ++failures_;
                char why[160];
                snprintf(why, sizeof why, "login to %s:%d/%s: %s (%d)", o_.host.c_str(), o_.port,
                         o_.mount.c_str(), login_text(fd), fd);
                back_off(why);
                continue;
            }
            status_.note("ppp-caster: logged in to " + o_.host + ":" + std::to_string(o_.port) +
                         "/" + o_.mount);
            // last_byte restarts at login, so the stall timer measures from the new connection;
            // last_byte_ carries the value to the final status line.
            double last_byte = ppptool::now_s();
            double window_start = last_byte;
            last_byte_ = last_byte;
            uint64_t window_bytes = 0;
            double rate = 0;
            std::string why;
            while (!over()) {
                // The 100 passed last bounds each wait; a timeout result is no error and only
                // leads to a redraw.
                const int n = RecvVRSServerBytes(fd, buf, sizeof buf, 100);
                const double t = ppptool::now_s();
                if (n > 0) {
                    // Data reaches the output before it is counted; a write failure ends the whole
                    // run with the output exit code and no reconnect.
                    if (!write_all(out_fd_, buf, static_cast<size_t>(n))) {
                        status_.note(std::string("ppp-caster: cannot write the output: ") +
                                     strerror(errno));
                        CloseVRSServer(&fd);
                        return kExitOutput;
                    }
                    framer_.feed(buf, static_cast<size_t>(n));
                    total_ += static_cast<uint64_t>(n);
                    window_bytes += static_cast<uint64_t>(n);
                    last_byte = t;
                    last_byte_ = t;
                    failures_ = 0;  // the caster delivers: the next loss starts at 2 s again
                } else if (n < 0 && n != NTRIP_ERR_TIMEOUT) {
                    why = n == NTRIP_ERR_DISCONNECTED ? "the caster closed the connection"
                                                      : "read failed (" + std::to_string(n) + ")";
                    break;
                }
                // Checked on every pass, timeouts included, so 60 s without a byte drops the
                // connection even while reads keep timing out.
                if (t - last_byte >= kStallSeconds) {
                    why = "no data for 60 s";
                    break;
                }
                // The rate is recomputed about once a second from the last window; 2400 bytes over
                // 1.2 s give 2000 B/s.
                if (t - window_start >= 1.0) {
                    rate = static_cast<double>(window_bytes) / (t - window_start);
                    window_start = t;
                    window_bytes = 0;
                }
                status_.show(status_text(rate, t - last_byte));
            }
            CloseVRSServer(&fd);
            // An empty reason means over() ended the inner loop, so no reconnect follows.
            if (why.empty()) break;  // ended by --seconds or a signal
            ++failures_;
            back_off(why);
        }
        status_.show(status_text(0, ppptool::now_s() - last_byte_), true);
        status_.finish();
        // Success needs at least one byte over the whole run, across all reconnects.
        return total_ > 0 ? kExitOk : kExitFailed;
    }

    const Options &o_;
    const int out_fd_;
    std::mt19937 rng_;
    ppptool::StatusLine status_;
    ppp::engine::StreamFramer framer_;
    uint64_t total_ = 0;
    int failures_ = 0;  // failed logins or lost connections in a row
    double end_ = 0;
    double last_byte_ = 0;  // when the last stream byte arrived
};

// Checks credentials and field lengths before opening the output, so a usage error never creates
// or truncates FILE.
int run_stream(Options &o, int stdout_fd) {
    if (!o.have_user || !o.have_password) {
        return usage_error(
            "stream needs a user and a password (-u/-p, --credentials, or PPP_CASTER_USER and "
            "PPP_CASTER_PASSWORD)");
    }
    // Each value must fit its field with the terminator, and both together may have 44 characters;
    // with the ':' that makes 45, which encode to 60 Base64 characters.
    if (o.user.size() >= sizeof(PPPServerAttri_t{}.user_name) ||
        o.password.size() >= sizeof(PPPServerAttri_t{}.pass_word) ||
        o.user.size() + o.password.size() > 44) {
        return usage_error("user name and password too long (31 each, 44 together at most)");
    }
    if (o.mount.size() >= sizeof(PPPServerAttri_t{}.src_point)) {
        return usage_error("mount point too long (15 characters at most)");
    }
    if (o.host.size() >= 32) return usage_error("host name too long (31 characters at most)");
    int out_fd = stdout_fd;
    if (!o.output.empty()) {
        // The file is created with mode 0644, or truncated, before any login.
        out_fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0) {
            fprintf(stderr, "ppp-caster: cannot open %s: %s\n", o.output.c_str(), strerror(errno));
            return kExitOutput;
        }
    }
    const int rc = Streamer(o, out_fd).run();
    // A close failure matters only when the run otherwise succeeded, since close can report a
    // delayed write error.
    if (out_fd != stdout_fd && close(out_fd) != 0 && rc == kExitOk) {
        fprintf(stderr, "ppp-caster: cannot write %s: %s\n", o.output.c_str(), strerror(errno));
        return kExitOutput;
    }
    return rc;
}

}  // namespace

// Parses options, the command and its target, then the credentials; refuses binary output to a
// terminal; installs stop handlers and logging; and runs the command on the descriptor from
// take_stdout.
int main(int argc, char **argv) {
    static const option kLong[] = {{"user", required_argument, nullptr, 'u'},
                                   {"password", required_argument, nullptr, 'p'},
                                   {"credentials", required_argument, nullptr, 'c'},
                                   {"output", required_argument, nullptr, 'o'},
                                   {"seconds", required_argument, nullptr, 't'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "u:p:c:o:t:vh", kLong, nullptr)) != -1) {
        switch (c) {
            case 'u':
                o.user = optarg, o.have_user = true;
                break;
            case 'p':
                o.password = optarg, o.have_password = true;
                secure_zero(optarg, strlen(optarg));  // out of the process list
                break;
            case 'c':
                o.credentials_file = optarg;
                break;
            case 'o':
                o.output = optarg;
                break;
            case 't':
                // Accepts 1 to 1000000000, leaving 0 as the run-until-interrupted default.
                if (!ppptool::parse_int(optarg, 1, 1000000000L, &o.seconds)) {
                    return usage_error(std::string("bad --seconds '") + optarg + "'");
                }
                break;
            case 'v':
                o.verbose = true;
                break;
            case 'h':
                fputs(kHelp, stdout);
                return kExitOk;
            default:
                return usage_error("unknown option");
        }
    }
    // Exactly the command and the target must remain after the options.
    if (argc - optind != 2) return usage_error("expected a command and a caster");
    o.command = argv[optind];
    const bool stream = o.command == "stream";
    if (!stream && o.command != "sourcetable") {
        return usage_error("unknown command '" + o.command + "'");
    }
    std::string why;
    // parse_target runs before load_credentials, and either failure becomes a usage error with its
    // reason.
    if (!parse_target(argv[optind + 1], stream, &o, &why) || !load_credentials(&o, &why)) {
        return usage_error(why);
    }
    // Only stream writes binary data, and it goes to standard output only when -o is absent.
    if (stream && o.output.empty() && isatty(STDOUT_FILENO) == 1) {
        return usage_error("refusing to write binary data to a terminal: use -o FILE or a pipe");
    }

    ppptool::install_stop_handlers();
    // The library's messages: system log only, or also standard error with --verbose.
    RegPrintLogLevel(o.verbose ? 2 : 0, o.verbose ? 7 : 0, 0, 3, 3, LOG_USER, "ppp-caster");
    // A negative result means standard output could not be set up for the data.
    const int out_fd = ppptool::take_stdout(o.verbose);
    if (out_fd < 0) {
        fprintf(stderr, "ppp-caster: cannot set up standard output: %s\n", strerror(errno));
        return kExitOutput;
    }
    int rc;
    if (stream) {
        rc = run_stream(o, out_fd);
    } else {
        FILE *out = fdopen(out_fd, "w");
        rc = out != nullptr ? run_sourcetable(o, out) : kExitOutput;
        // fclose flushes and closes out_fd; a failure there turns an otherwise successful run into
        // the output exit code.
        if (out != nullptr && fclose(out) != 0 && rc == kExitOk) rc = kExitOutput;
    }
    // In stream mode out_fd is never wrapped in a FILE, so it is closed here directly.
    if (stream) close(out_fd);
    // The password kept in the options is wiped before exit.
    secure_zero(&o.password[0], o.password.size());
    return rc;
}
