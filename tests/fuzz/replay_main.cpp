// Replays fuzz inputs without the fuzzing engine: every file named on the command line, and every
// file in every directory named, goes once through the target, in name order. Lets the seed and
// regression inputs run as plain tests with any compiler.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool collect(const std::string &path, std::vector<std::string> *files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "no such input: %s\n", path.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(path + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string &n : names) ok = collect(n, files) && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    bool ok = true;
    for (int i = 1; i < argc; ++i) ok = collect(argv[i], &files) && ok;
    if (!ok || files.empty()) {
        fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    for (const std::string &f : files) {
        const std::string bytes = fuzzsupport::read_file(f);
        fprintf(stderr, "replaying %s (%zu bytes)\n", f.c_str(), bytes.size());
        // A copy of exactly the input's size, so that a read past its end is caught.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    }
    fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
}
