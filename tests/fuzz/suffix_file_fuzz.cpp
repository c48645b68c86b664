// The suffix file of GetSuffixAndUpdate: a rolling counter kept as decimal text.
//
// Holds for every file content: the call reads it (0) or reports it unreadable (-1); the
// counter handed out lies in 10 .. 99 and is what the file holds afterwards; no descriptor is
// left open.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "util/ppp_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    static const std::string path = fuzzsupport::scratch_dir() + "/suffix";
    FUZZ_CHECK(fuzzsupport::write_file(path, data, size));

    const int fds_before = fuzzsupport::count_fds();
    int32_t suffix = -1;
    const int r = GetSuffixAndUpdate(path.c_str(), &suffix);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(suffix >= 10 && suffix <= 99);
    FUZZ_CHECK(fuzzsupport::read_file(path) == std::to_string(suffix) + "\n");
    FUZZ_CHECK(fuzzsupport::count_fds() == fds_before);
    return 0;
}
