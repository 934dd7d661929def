// The one place that decides which instructions the engine's kernels use. Internal to the
// engine.
//
// Every kernel with a vector path (flattening, the terminator compare, the search word's and the
// start character's searches) asks ActiveLevel() when it starts a piece or is built for a scan,
// and takes the widest path that the level allows; below kSse2 every kernel runs its plain loop,
// as it does on processors other than x86. x86 instructions appear only behind this level.
#pragma once

#include <string_view>
#include <vector>

namespace quav::detail {

// From the plainest to the widest; each level includes the ones before it.
enum class CpuLevel {
  kScalar,  // plain loops, byte by byte or eight bytes at a time
  kSse2,    // 16-byte registers (every x86-64 processor)
  kSsse3,   // and the 16-byte shuffle that packs the kept bytes of a block (SSSE3, POPCNT)
  kAvx2,    // 32-byte registers (AVX2, and BMI1 for the masks of the places it lists)
  kAvx512,  // 64-byte registers with the byte compress of AVX-512 VBMI2 (and BMI1, BMI2)
};

// The widest level this processor runs (kScalar on processors other than x86).
CpuLevel MachineLevel();

// The level the kernels use now: MachineLevel(), or less while a test caps it (ScopedCpuLevel).
CpuLevel ActiveLevel();

// Every level this processor runs, plainest first: what tests hold each to the rules with.
std::vector<CpuLevel> MachineLevels();

// "scalar", "sse2", "ssse3", "avx2", "avx512".
std::string_view Name(CpuLevel level);

}  // namespace quav::detail
