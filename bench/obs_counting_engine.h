// The tiny engine's observation side shared by the observation benchmarks: it keeps the running
// total of observation bytes it is given and the time of the block that brought it. Linking it
// supplies LoadPPPSolServiceData (the rest of the engine is in bench_support).
#ifndef PPP_BENCH_OBS_COUNTING_ENGINE_H
#define PPP_BENCH_OBS_COUNTING_ENGINE_H

#include <cstddef>
#include <cstdint>

namespace bench {

// Waits until the engine has `bytes` observation bytes; the time they were complete [ns of
// now_ns()], or -1 after `timeout_ms`.
int64_t wait_total(size_t bytes, int timeout_ms);

// Observation bytes the engine has been given so far.
size_t engine_total();

}  // namespace bench

#endif
