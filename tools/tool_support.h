// Pieces shared by the command-line tools: stop on SIGINT/SIGTERM, a status line on standard
// error, number parsing, and keeping the library's console chatter away from standard output.
#ifndef PPP_TOOLS_TOOL_SUPPORT_H
#define PPP_TOOLS_TOOL_SUPPORT_H

#include <cstdint>
#include <string>

namespace ppptool {

// Installs SIGINT/SIGTERM handlers that set the stop flag, and ignores SIGPIPE.
void install_stop_handlers();
bool stop_requested();
void request_stop();

// Monotonic seconds.
double now_s();

// Sleeps up to `seconds`, waking early when a stop is requested.
void pause_s(double seconds);

// A whole number in [lo, hi]; false for anything else.
bool parse_int(const char *text, long lo, long hi, long *out);

// Standard output is kept for the tool's own output: it is moved to a new descriptor (returned)
// and descriptor 1 is pointed at standard error (`verbose`) or /dev/null, since the library
// prints connection records and diagnostics on standard output. -1 when that fails.
int take_stdout(bool verbose);

// A one-line live status on standard error. On a terminal the line is rewritten in place (at
// most every `interval_s`); otherwise a full line is written every `interval_s` seconds, and at
// once when `force` is set.
class StatusLine {
  public:
    explicit StatusLine(double interval_s = 1.0);
    void show(const std::string &text, bool force = false);
    // Ends the line in place (terminal) so that later output starts on a fresh line.
    void finish();
    // Prints a message on its own line, keeping the status line intact.
    void note(const std::string &text);

  private:
    const bool tty_;
    const double interval_s_;
    double last_ = -1e9;
    bool open_ = false;
};

// "12.3 kB" style sizes (1000-based).
std::string human_bytes(double bytes);
// "1:02:03" / "2:03" style durations.
std::string human_duration(double seconds);

}  // namespace ppptool

#endif
