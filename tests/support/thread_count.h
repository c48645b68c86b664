// Counting the threads of the test process, for checks that a worker was started or joined.
#ifndef PPP_TEST_THREAD_COUNT_H
#define PPP_TEST_THREAD_COUNT_H

#include <dirent.h>
#include <time.h>

#include <cstddef>
#include <thread>

namespace testsupport {

// Entries of /proc/self/task right now.
inline size_t listed_threads() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (const dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// Threads of this process once the list has settled. Under user-mode emulation a thread that was
// just joined stays listed for up to about a millisecond, so the list is read until it has stayed
// the same for 10 ms (at most 1 s): a thread that was joined is gone by then, a thread that still
// runs is still counted. ThreadSanitizer starts a background thread of its own with the first
// thread the program creates; one short thread made before the first count starts it, so that
// it is part of every count.
inline size_t thread_count() {
    static const bool runtime_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_threads_started;
    const timespec step{0, 2 * 1000 * 1000};
    size_t last = listed_threads();
    for (int same = 0, reads = 0; same < 5 && reads < 500; ++reads) {
        nanosleep(&step, nullptr);
        const size_t now = listed_threads();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

}  // namespace testsupport

#endif
