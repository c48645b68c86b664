// The release-log rotation file ("LogIndex=<n>" and "MaxLogCnt=<n>" lines) as the record
// configuration reads it when release mode starts.
//
// Input: one byte giving MaxLogCnt (1 to 8), then the file's content.
//
// Holds for every file: release mode starts; the rotation resumes at an index inside
// 0 .. MaxLogCnt-1 (the stored one when the file is one the library itself wrote for the same
// MaxLogCnt); the file is rewritten in the library's own form; no descriptor is left open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "record/ppp_record.h"
#include "record/record_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string canonical(int index, int count) {
    char text[64];
    snprintf(text, sizeof text, "LogIndex=%d\nMaxLogCnt=%d\n", index, count);
    return text;
}

// The stored index when `file` is exactly a file the library writes, else -1.
int stored_index(const std::string &file, int count) {
    int index = 0;
    int stored_count = 0;
    if (sscanf(file.c_str(), "LogIndex=%d\nMaxLogCnt=%d\n", &index, &stored_count) != 2) return -1;
    if (canonical(index, stored_count) != file || stored_count != count) return -1;
    return index >= 0 && index < count ? index : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    static const std::string dir = fuzzsupport::scratch_dir();
    static const std::string config = dir + "/ReleaseConfig";
    static const bool ready = [] {
        UserRecordParams_t params;
        memset(&params, 0, sizeof params);
        snprintf(params.diskPath, sizeof params.diskPath, "%s", dir.c_str());
        snprintf(params.recordPath, sizeof params.recordPath, "%s", dir.c_str());
        LoadUserRecordParams(&params);
        ppp::record::set_release_config_path(config.c_str());
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;

    const int count = 1 + data[0] % 8;
    const std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    FUZZ_CHECK(fuzzsupport::write_file(config, data + 1, size - 1));

    RecordConfig_t rc;
    memset(&rc, 0, sizeof rc);
    rc.LogSize = 4096;
    rc.MaxLogCnt = count;
    rc.Mode = 1;
    const int fds_before = fuzzsupport::count_fds();
    FUZZ_CHECK(InitPathRecord(&rc) == 0);

    ppp::record::RecordState &s = ppp::record::state();
    int index;
    {
        std::lock_guard<std::mutex> hold(s.log_lock);
        index = s.log_index;
    }
    FUZZ_CHECK(index >= 0 && index < count);
    const int expected = stored_index(file, count);
    if (expected >= 0) FUZZ_CHECK(index == expected);
    FUZZ_CHECK(fuzzsupport::read_file(config) == canonical(index, count));
    FUZZ_CHECK(fuzzsupport::count_fds() == fds_before);
    return 0;
}
