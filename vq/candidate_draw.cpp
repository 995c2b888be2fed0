/*
 * Turns one pseudo-random draw per sub-vector into a candidate count and a choice of search, under
 * the block family's rules. SeedDraws sets the state that NextDraw advances, so it has to come
 * first. DrawCandidates keeps no state: equal arguments give equal results.
 */
#include "vq/candidate_draw.h"

#include <ctime>

namespace vqf {
namespace {

constexpr int kFirstHalfThreshold = 22936;  // about 70 % of the draws
constexpr int kFirstHalfStep = 3;

// Second-half thresholds: 16383 takes the common branch half of the time,
// 29490 nine times in ten.
constexpr DrawRules kLongDrawRules = {30, 16383, -3, -8, 3, -3, -5, 3, true, 2};
constexpr DrawRules kBlockDrawRules = {0, 29490, -1, 7, 2, -3, 3, 2, false, 1};  // short and medium

int64_t AtLeast(int64_t n, int floor) { return n < floor ? floor : n; }

}  // namespace

const DrawRules &DrawRulesOf(BlockFamily family) {
  return family == BlockFamily::kLong ? kLongDrawRules : kBlockDrawRules;
}

long WallClockSeconds(void *) { return static_cast<long>(std::time(nullptr)); }

long StillClockSeconds(void *context) { return *static_cast<const long *>(context); }

void SeedDraws(long seconds, DrawGenerator &generator) { generator.state = static_cast<uint32_t>(seconds); }

int NextDraw(DrawGenerator &generator) {
  // Unsigned arithmetic wraps modulo 2^32, as the generator needs; state 1 becomes 1103527590 and
  // draws 16838.
  generator.state = generator.state * 1103515245u + 12345u;
  return static_cast<int>((generator.state >> 16) & 0x7fffu);
}

CandidateDraw DrawCandidates(const DrawRules &rules, int candidate_count, int sub_vector, int sub_vectors, bool simd,
                             int draw) {
  // 64-bit so that the steps cannot overflow at the ends of int.
  int64_t n = candidate_count;
  // Long blocks given 32 start from 30, so a first-half step gives 33, clamped to 32.
  if (rules.large_count_cap > 0 && n >= kMaxDrawnCandidates) n = rules.large_count_cap;
  CandidateDraw result = {0, simd, false};
  // Division rounds down: of 5 sub-vectors, only 0 and 1 are first half.
  if (sub_vector < sub_vectors / 2) {
    if (draw < kFirstHalfThreshold) n += kFirstHalfStep;
  } else if (draw < rules.second_half_threshold) {
    n += simd ? rules.simd_common_step : rules.plain_common_step;
  } else {
    // The floor can raise a small count: long, simd, 2 - 8 = -6 becomes 3.
    n = simd ? AtLeast(n + rules.simd_rare_step, rules.simd_rare_floor)
             : AtLeast(n + rules.plain_rare_step, rules.plain_rare_floor);
    result.fixed_point = false;
    result.clears_best_pair = true;
  }
  // Clamping before the cast keeps the narrowing in range.
  result.count = static_cast<int>(n < kMinDrawnCandidates ? kMinDrawnCandidates
                                                          : (n > kMaxDrawnCandidates ? kMaxDrawnCandidates : n));
  return result;
}

}  // namespace vqf
