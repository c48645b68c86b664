// Demoting repeated failure messages to debug level on one thread. Internal.
#ifndef PPP_RECORD_LOG_DEMOTE_H
#define PPP_RECORD_LOG_DEMOTE_H

namespace ppp::log {

// While one with `on` true lives on a thread, the firmware messages (LogMsg, PrintMsg) that
// thread gives at levels 3 to 5 go out at level 7 instead. A worker that repeats a failing
// attempt uses it so the attempt's error, warning and notice lines are not repeated at those
// levels more often than it decides. Scopes nest; each restores what it found.
class DemoteFailures {
  public:
    explicit DemoteFailures(bool on);
    ~DemoteFailures();
    DemoteFailures(const DemoteFailures &) = delete;
    DemoteFailures &operator=(const DemoteFailures &) = delete;

  private:
    bool before_;
};

}  // namespace ppp::log

#endif
