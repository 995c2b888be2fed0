// How many candidates each codebook keeps for one sub-vector, and which form
// of the search runs. The count is varied by one pseudo-random draw per
// sub-vector from a generator reseeded from the clock's seconds at every
// frame, so the same input may be coded differently in different seconds.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

// Seconds of a clock; context is whatever the clock needs. The encoder reads
// the wall clock; tests inject a fixed one.
using SecondsClock = long (*)(void *context);

// time(nullptr), the wall clock's seconds; context unused.
long WallClockSeconds(void *context);
// A clock that stands still at the long that context points to: every
// frame draws from the same seed.
long StillClockSeconds(void *context);

constexpr int kDrawRange = 32768;  // draws are uniform over 0 .. kDrawRange - 1

// A 32-bit linear congruential generator (multiplier 1103515245, increment
// 12345) returning bits 16..30 of its state: uniform over 0 .. 32767 with
// period 2^32. Kept in the quantizer's own state so that no global generator
// is shared with the host process.
struct DrawGenerator {
  uint32_t state;
};
void SeedDraws(long seconds, DrawGenerator &generator);
int NextDraw(DrawGenerator &generator);

// The per-family rules of the draw.
struct DrawRules {
  int large_count_cap;        // when > 0, a count >= 32 is first cut to it
  int second_half_threshold;  // a draw below it takes the common branch
  int simd_common_step;       // second half with the SIMD form: common branch, fixed point
  int simd_rare_step;         // ... rare branch: plain path
  int simd_rare_floor;
  int plain_common_step;  // second half without it: common branch
  int plain_rare_step;    // ... rare branch
  int plain_rare_floor;
  bool halves_second_list;  // plain best-pair search: codebook 1 keeps max(1, n / 2)
  int improvements_back;    // the pair the degraded search writes
};
const DrawRules &DrawRulesOf(BlockFamily family);

constexpr int kMinDrawnCandidates = 1;
constexpr int kMaxDrawnCandidates = 32;

struct CandidateDraw {
  int count;              // candidates per codebook, 1 .. 32
  bool fixed_point;       // run the 16-bit search (always the best pair)
  bool clears_best_pair;  // from this sub-vector on, the plain search is degraded
};

// The draw for one sub-vector. First half (sub_vector < sub_vectors / 2):
// the fixed-point form when simd, else plain; a draw below 22936 adds 3.
// Second half: the family's common or rare branch; a rare branch runs the
// plain search and clears the best-pair flag. The result is clamped to
// 1 .. 32 at the end, so any candidate_count is accepted.
CandidateDraw DrawCandidates(const DrawRules &rules, int candidate_count, int sub_vector, int sub_vectors, bool simd,
                             int draw);

}  // namespace vqf
