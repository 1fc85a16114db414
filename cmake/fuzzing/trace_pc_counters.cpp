// Coverage feedback for libFuzzer from g++-instrumented code.
//
// libFuzzer expects clang's -fsanitize=fuzzer instrumentation (8-bit counters), but
// the project's C++23 needs g++ 12 (clang 14 with libstdc++ 12 has no std::expected).
// g++ offers -fsanitize-coverage=trace-pc, a call at every edge; the link wraps that
// call (--wrap=__sanitizer_cov_trace_pc) into this function, which bumps a counter
// chosen by the caller's address in a table registered with libFuzzer as if it were
// clang's counter section. Collisions only blur the coverage signal a little.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t counters[kCounters];
// libFuzzer's table of (pc, flags) pairs; the slot number stands in for the pc.
std::uintptr_t pc_table[2 * kCounters];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void
__wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 16)) & (kCounters - 1)]++;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no hooks
// for; they carry no signal worth keeping.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
