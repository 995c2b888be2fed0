// The n best of 64 scored entries by rank instead of by insertion: the
// walk of InsertCandidate mispredicts a branch at almost every step, while
// counting, for each entry, the entries ahead of it is a fixed loop of
// compares that vectorises. Both give the same list (see KeepBestRanked).

#include <cstdint>
#include <limits>

#include "base/cpu_features.h"
#include "vq/codebook_search.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

// Compacted entries are padded to whole groups of 8 so that the rank loop
// has no remainder; a padding score equals the sentinel, which no kept
// score does, so it never counts as ahead of one.
constexpr int kRankGroup = 8;

// A score that at least n of the 64 keys reach: the n-th highest of the
// maxima of disjoint groups (64 / 2^i entries each), as n distinct
// entries, one per group, reach it. The groups are the fewest that number
// at least 2n where that is at most kFloorGroupsForTwice, else at least
// n; lowest for n > 32, where the groups would be single entries. (Fewer
// groups would do too, but let more entries through: about twice as many
// for n just above a power of two, some 18 instead of 10 of 64 for n = 8;
// the ranking costs the square of their number, the maxima' own count
// only the square of the group count.)
constexpr int kFloorGroupsForTwice = 16;

template <typename Score>
Score ScoreFloor(const Score *key, int n, Score lowest) {
  if (2 * n > kSearchEntries) return lowest;
  Score maxima[kSearchEntries];
  for (int e = 0; e < kSearchEntries; ++e) maxima[e] = key[e];
  const int least_groups = 2 * n <= kFloorGroupsForTwice ? 2 * n : n;
  int groups = kSearchEntries;
  while (groups / 2 >= least_groups) {
    groups /= 2;
    for (int g = 0; g < groups; ++g) maxima[g] = maxima[g] > maxima[g + groups] ? maxima[g] : maxima[g + groups];
  }
  // The highest maximum that at least n maxima reach (equal maxima count
  // each): the least of them always qualifies.
  Score floor = lowest;
  for (int g = 0; g < groups; ++g) {
    int reaching = 0;
    for (int h = 0; h < groups; ++h) reaching += maxima[h] >= maxima[g];
    floor = reaching >= n && maxima[g] > floor ? maxima[g] : floor;
  }
  return floor;
}

// Bit e: key[e] beats the sentinel and reaches the floor.
template <typename Score>
uint64_t ReachingMask(const Score *key, Score sentinel, Score floor) {
#if defined(__x86_64__)
  if (Simd().sse2) return ReachingMaskSse2(key, sentinel, floor);
#endif
  uint64_t reaching = 0;
  for (int e = 0; e < kSearchEntries; ++e)
    reaching |= static_cast<uint64_t>((key[e] > sentinel) & (key[e] >= floor)) << e;
  return reaching;
}

// Entries that reach the floor and beat the sentinel, in entry order.
template <typename Score>
struct Contenders {
  int count;
  alignas(32) Score score[kSearchEntries];
  int entry[kSearchEntries];
};

template <typename Score>
void GatherContenders(const Score *score, int n, Score sentinel, Contenders<Score> &c) {
  // A score that does not beat the sentinel (NaN included) never enters a
  // list; as the sentinel it cannot raise the floor either.
  Score key[kSearchEntries];
  for (int e = 0; e < kSearchEntries; ++e) key[e] = score[e] > sentinel ? score[e] : sentinel;
  const Score floor = ScoreFloor(key, n, sentinel);
  uint64_t reaching = ReachingMask(key, sentinel, floor);
  c.count = 0;
  for (; reaching != 0; reaching &= reaching - 1) {
    const int e = __builtin_ctzll(reaching);
    c.score[c.count] = score[e];
    c.entry[c.count] = e;
    ++c.count;
  }
  for (int i = c.count; i < kSearchEntries && i % kRankGroup != 0; ++i) c.score[i] = sentinel;
}

// Contenders with a higher score than contender i. With no equal scores
// among the contenders this is i's position in the list.
template <typename Score>
int HigherCount(const Contenders<Score> &c, int padded, int i) {
  const Score own = c.score[i];
  int higher = 0;
  for (int j = 0; j < padded; ++j) higher += c.score[j] > own;
  return higher;
}

// The list of KeepBestCandidates. When the contenders' scores all differ,
// the insertions keep the n highest in order of score, which the counts of
// higher scores give directly: they are then a permutation of 0 .. count -
// 1. Equal scores (a count taken twice) leave the choice among them to the
// order in which they came, and the insertions are replayed on the
// contenders (entries below the floor end outside the list either way).
template <typename Score>
void KeepBestRanked(const Score *score, const int *polarity, int n, Score sentinel, CandidateList<Score> &list) {
  Contenders<Score> c;
  GatherContenders(score, n, sentinel, c);
  const int padded = (c.count + kRankGroup - 1) / kRankGroup * kRankGroup;
  int at_rank[kSearchEntries];
  uint64_t ranks_taken = 0;
  for (int i = 0; i < c.count; ++i) {
    const int rank = HigherCount(c, padded, i);
    at_rank[rank] = i;
    ranks_taken |= uint64_t{1} << rank;
  }
  const uint64_t all_ranks = c.count == kSearchEntries ? ~uint64_t{0} : (uint64_t{1} << c.count) - 1;
  if (ranks_taken != all_ranks) {
    StartCandidateList(sentinel, list);
    for (int i = 0; i < c.count; ++i) InsertCandidate(c.entry[i], c.score[i], polarity[c.entry[i]], n, list);
    return;
  }
  const int kept = c.count < n ? c.count : n;
  for (int p = 0; p < kept; ++p) {
    const int i = at_rank[p];
    list.entry[p] = c.entry[i];
    list.score[p] = c.score[i];
    list.polarity[p] = polarity[c.entry[i]];
  }
  CloseRankedList(c.count, n, sentinel, list);
}

}  // namespace

void KeepBestFixedCandidates(const int32_t *score, const int *polarity, int n, FixedCandidates &list) {
  KeepBestRanked(score, polarity, n, std::numeric_limits<int32_t>::min(), list);
}

void KeepBestFloatCandidates(const float *score, const int *polarity, int n, FloatCandidates &list) {
  KeepBestRanked(score, polarity, n, kFloatSentinel, list);
}

}  // namespace vqf
