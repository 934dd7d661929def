/*
 * Detects once, during static initialisation, the widest CpuLevel this processor runs. ActiveLevel
 * lowers it to the test cap, and MachineLevels lists every level up to it.
 */
#include "engine/internal/cpu_dispatch.h"

#include <algorithm>
#include <atomic>

#include "engine/internal/test_switches.h"

namespace quav::detail {
namespace {

CpuLevel Detect() {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("sse2")) return CpuLevel::kScalar;
  if (!__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("popcnt")) {
    return CpuLevel::kSse2;
  }
  // Each check falls back to the level below when any feature of the next is missing: AVX2 without
  // BMI1 gives kSsse3.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi")) return CpuLevel::kSsse3;
  if (!__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512vbmi2") ||
      !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2")) {
    return CpuLevel::kAvx2;
  }
  return CpuLevel::kAvx512;
#else
  return CpuLevel::kScalar;
#endif
}

const CpuLevel kMachine = Detect();

}  // namespace

CpuLevel MachineLevel() {
  return kMachine;
}

CpuLevel ActiveLevel() {
  // std::min works because the enumerators run plainest to widest: machine kAvx512 capped at kSse2
  // gives kSse2.
  return std::min(kMachine, CpuLevelCap());
}

std::vector<CpuLevel> MachineLevels() {
  std::vector<CpuLevel> levels;
  // Relies on the levels being numbered 0 upward without gaps.
  for (int l = 0; l <= static_cast<int>(kMachine); ++l) levels.push_back(static_cast<CpuLevel>(l));
  return levels;
}

std::string_view Name(CpuLevel level) {
  switch (level) {
    case CpuLevel::kScalar:
      return "scalar";
    case CpuLevel::kSse2:
      return "sse2";
    case CpuLevel::kSsse3:
      return "ssse3";
    case CpuLevel::kAvx2:
      return "avx2";
    case CpuLevel::kAvx512:
      return "avx512";
  }
  return "?";
}

}  // namespace quav::detail
