#include "vq/codebook_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/cpu_features.h"
#include "modes/codebook_database.h"
#include "vq/codebook_search_internal.h"

namespace vqf {
namespace {

// Every form this processor runs, the portable one first.
std::vector<FixedPointForm> AvailableForms() {
  std::vector<FixedPointForm> forms = {FixedPointForm::kPortable, FixedPointForm::kSse2};
  if (ProcessorSimd().avx2) forms.push_back(FixedPointForm::kAvx2);
  return forms;
}
const std::vector<FixedPointForm> kForms = AvailableForms();

const char *FormName(FixedPointForm form) {
  return form == FixedPointForm::kAvx2 ? "avx2" : form == FixedPointForm::kSse2 ? "sse2" : "portable";
}

// A codebook with its float rows and 16-bit copies.
struct Book {
  std::vector<float> rows;
  std::unique_ptr<FixedCodebook> fixed = std::make_unique<FixedCodebook>();
  int stride;
  explicit Book(int row_stride) : rows(static_cast<std::size_t>(kSearchEntries * row_stride), 0.f), stride(row_stride) {}
  float &at(int entry, int k) { return rows[static_cast<std::size_t>(entry * stride + k)]; }
  CodebookRef Ref(int extra_bits) {
    BuildFixedCodebook(rows.data(), stride, *fixed);
    return {rows.data(), stride, fixed.get(), extra_bits};
  }
};

// Rows of integers, gaussian x scale: the exponent-0 copies are then exact.
void FillIntegerGaussian(std::mt19937 &rng, double scale, Book &book) {
  std::normal_distribution<double> g(0.0, scale);
  for (float &v : book.rows) v = static_cast<float>(std::round(g(rng)));
}

std::vector<int> Entries(const FloatCandidates &l) { return {l.entry, l.entry + l.count}; }
std::vector<int> Entries(const FixedCandidates &l) { return {l.entry, l.entry + l.count}; }
std::vector<int> Polarities(const FloatCandidates &l) { return {l.polarity, l.polarity + l.count}; }
std::vector<int> Polarities(const FixedCandidates &l) { return {l.polarity, l.polarity + l.count}; }
std::vector<int32_t> Scores(const FixedCandidates &l) { return {l.score, l.score + l.count}; }

std::vector<int> Descending(int n) {
  std::vector<int> v;
  for (int i = n - 1; i >= 0; --i) v.push_back(i);
  return v;
}

// A one-element target whose scores are chosen by the codebook: the float
// form scores 4 y (or 4 |y|) with t = 1, u = 0, and the fixed form y (or
// |y|) with target16 = 1 at exponents giving C - Q unshifted.
FixedTarget UnitFixedTarget() {
  FixedTarget t{};
  t.length = 1;
  t.target_exponent = 2;
  t.weight_exponent = 12;
  t.target16[0] = 1;
  return t;
}

TEST(CandidateList, OrderTiesAndPolarity) {
  struct Case {
    const char *name;
    int n, extra_bits;
    std::vector<std::pair<int, float>> scores;  // entry, y; every other entry has y = 0
    std::vector<int> entries, polarities;
  } cases[] = {
      {"single keeps the first best", 1, 0, {{3, 10}, {7, 10}, {9, 5}}, {3}, {1}},
      {"later equal stands first", 3, 0, {{3, 10}, {7, 10}, {9, 5}}, {7, 3, 9}, {1, 1, 1}},
      {"full list needs strictly more", 2, 0, {{10, 5}, {20, 5}, {30, 5}, {40, 6}}, {40, 20}, {1, 1}},
      {"all equal, n = 4", 4, 0, {}, {3, 2, 1, 0}, {1, 1, 1, 1}},
      {"all equal, n = 64", 64, 0, {}, Descending(64), std::vector<int>(64, 1)},
      {"polarity bit scores |y|", 3, 1, {{5, -30}, {6, 20}, {8, -20}}, {5, 8, 6}, {-1, -1, 1}},
      {"no polarity bit", 3, 0, {{5, -30}, {6, 20}, {8, -20}}, {6, 2, 1}, {1, 1, 1}},
      {"two extra bits are no polarity bit", 3, 2, {{5, -30}, {6, 20}, {8, -20}}, {6, 2, 1}, {1, 1, 1}},
      {"n above 64 keeps 64", 99, 0, {}, Descending(64), std::vector<int>(64, 1)},
      {"n below 1 keeps 1", 0, 0, {{12, 3}}, {12}, {1}},
  };
  const float one = 1.f, zero = 0.f;
  const FixedTarget fixed_target = UnitFixedTarget();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Book book(1);
    for (const auto &[entry, y] : c.scores) book.at(entry, 0) = y;
    const CodebookRef ref = book.Ref(c.extra_bits);
    FloatCandidates fl{};
    PreselectFloat(1, c.n, &one, &zero, ref, fl);
    EXPECT_EQ(Entries(fl), c.entries);
    EXPECT_EQ(Polarities(fl), c.polarities);
    for (FixedPointForm form : kForms) {
      FixedCandidates fx{};
      PreselectFixed(form, c.n, fixed_target, ref, fx);
      EXPECT_EQ(Entries(fx), c.entries);
      EXPECT_EQ(Polarities(fx), c.polarities);
      for (int i = 0; i < fx.count; ++i) EXPECT_EQ(4.f * static_cast<float>(fx.score[i]), fl.score[i]);
    }
  }
}

// Score shifts of 32 or more act as 31: a negative sum shifted that far is
// -1, which orders the single entry holding it against 63 zero scores.
TEST(CandidateList, FixedShiftsOf32OrMoreActAs31) {
  struct Case {
    int target_exponent, weight_exponent;  // a - b = 40, then b - a = 40
    int16_t target16, weight16;
    float y0;  // entry 0; every other entry is 0
    std::vector<int> entries;
  } cases[] = {
      {30, 0, -1, 0, 1.f, {2, 1}},      // C = -1: score -1, pushed out by entries 1, 2
      {-36, 14, 0, -1, 64.f, {0, 1}},   // Q = -1: score 0 - (-1) = 1, first
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "exponents " << c.target_exponent << ", " << c.weight_exponent);
    Book book(1);
    book.at(0, 0) = c.y0;
    const CodebookRef ref = book.Ref(0);
    FixedTarget target{};
    target.length = 1;
    target.target_exponent = c.target_exponent;
    target.weight_exponent = c.weight_exponent;
    target.target16[0] = c.target16;
    target.weight16[0] = c.weight16;
    for (FixedPointForm form : kForms) {
      FixedCandidates list{};
      PreselectFixed(form, 2, target, ref, list);
      EXPECT_EQ(Entries(list), c.entries);
    }
  }
}

// The place of a new candidate by binary search, then the move: the
// statement of the insertion rule that InsertCandidate's walk from the end
// must reproduce.
template <typename Score>
void ReferenceInsert(int entry, Score score, int polarity, int n, CandidateList<Score> &list) {
  const int last = list.count - 1;
  if (!(score > list.score[last])) return;
  int low = 0, high = last;
  while (low < high) {
    const int mid = (low + high) / 2;
    if (list.score[mid] <= score) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  for (int i = list.count < n ? list.count : last; i > low; --i) {
    list.entry[i] = list.entry[i - 1];
    list.score[i] = list.score[i - 1];
    list.polarity[i] = list.polarity[i - 1];
  }
  list.entry[low] = entry;
  list.score[low] = score;
  list.polarity[low] = polarity;
  if (list.count < n) ++list.count;
}

// Scores from a few values only, so that ties meet the list's end, its
// middle and the sentinel, and now and then from the whole 32-bit range
// (where the ranked lists need no replay); every n from 1 to 64.
TEST(CandidateList, InsertionMatchesTheBinarySearchStatement) {
  const unsigned seed = 4242u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 4000; ++trial) {
    const int n = 1 + trial % kMaxCandidates;
    std::uniform_int_distribution<int> value(-3, trial % 7 == 0 ? 1000 : 3);
    std::uniform_int_distribution<int32_t> wide(std::numeric_limits<int32_t>::min() + 1,
                                                std::numeric_limits<int32_t>::max());
    int32_t fixed_score[kSearchEntries];
    float float_score[kSearchEntries];
    int polarity[kSearchEntries];
    for (int e = 0; e < kSearchEntries; ++e) {
      const int v = value(rng);
      fixed_score[e] = v == -3 ? std::numeric_limits<int32_t>::min() : (trial % 5 == 0 ? wide(rng) : v);
      // Zeros of both signs tie; -1e30 is the sentinel, never entered.
      const float plain = v == 0 && e % 2 ? -0.f : (v == 2 && trial % 3 == 0 ? -1e30f : static_cast<float>(v));
      float_score[e] = v == -3 ? std::nanf("") : (trial % 5 == 0 ? static_cast<float>(fixed_score[e]) : plain);
      polarity[e] = v % 2 ? -1 : 1;
    }
    FixedCandidates fixed{}, floored{}, fixed_reference{};
    FloatCandidates floating{}, ranked{}, float_reference{};
    KeepBestCandidates(fixed_score, polarity, n, std::numeric_limits<int32_t>::min(), fixed);
    KeepBestFixedCandidates(fixed_score, polarity, n, floored);
    KeepBestCandidates(float_score, polarity, n, -1e30f, floating);
    KeepBestFloatCandidates(float_score, polarity, n, ranked);
    StartCandidateList(std::numeric_limits<int32_t>::min(), fixed_reference);
    StartCandidateList(-1e30f, float_reference);
    for (int e = 0; e < kSearchEntries; ++e) {
      ReferenceInsert(e, fixed_score[e], polarity[e], n, fixed_reference);
      ReferenceInsert(e, float_score[e], polarity[e], n, float_reference);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
    ASSERT_EQ(Entries(fixed), Entries(fixed_reference));
    ASSERT_EQ(Scores(fixed), Scores(fixed_reference));
    ASSERT_EQ(Polarities(fixed), Polarities(fixed_reference));
    ASSERT_EQ(Entries(floored), Entries(fixed_reference));
    ASSERT_EQ(Scores(floored), Scores(fixed_reference));
    ASSERT_EQ(Polarities(floored), Polarities(fixed_reference));
    ASSERT_EQ(Entries(floating), Entries(float_reference));
    ASSERT_EQ(Polarities(floating), Polarities(float_reference));
    for (int i = 0; i < floating.count; ++i) ASSERT_EQ(floating.score[i], float_reference.score[i]) << i;
    ASSERT_EQ(Entries(ranked), Entries(float_reference));
    ASSERT_EQ(Polarities(ranked), Polarities(float_reference));
    for (int i = 0; i < ranked.count; ++i) ASSERT_EQ(ranked.score[i], float_reference.score[i]) << i;
#if defined(__x86_64__)
    if (!ProcessorSimd().avx2) continue;
    FixedCandidates fixed_avx2{};
    FloatCandidates float_avx2{};
    KeepBestFixedCandidatesAvx2(fixed_score, polarity, n, fixed_avx2);
    KeepBestFloatCandidatesAvx2(float_score, polarity, n, float_avx2);
    ASSERT_EQ(Entries(fixed_avx2), Entries(fixed_reference));
    ASSERT_EQ(Scores(fixed_avx2), Scores(fixed_reference));
    ASSERT_EQ(Polarities(fixed_avx2), Polarities(fixed_reference));
    ASSERT_EQ(Entries(float_avx2), Entries(float_reference));
    ASSERT_EQ(Polarities(float_avx2), Polarities(float_reference));
    for (int i = 0; i < float_avx2.count; ++i) ASSERT_EQ(float_avx2.score[i], float_reference.score[i]) << i;
#endif
  }
}

// The SSE2 and AVX2 sums of the float pre-selection, and the AVX2 cross
// sums of its joint search, keep every entry's order of operations: the
// same doubles, for every length and both row strides (AVX2 only where the
// processor has it).
TEST(FloatForms, Sse2EntrySumsEqualPortable) {
#if defined(__x86_64__)
  const unsigned seed = 99u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mantissa(-1.f, 1.f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  for (int stride : {94, 96}) {
    std::vector<float> rows(static_cast<std::size_t>(kSearchEntries * stride));
    for (float &v : rows) v = std::ldexp(mantissa(rng), exponent(rng));
    for (int length = 1; length <= stride; ++length) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << " length " << length);
      std::vector<float> t(static_cast<std::size_t>(length)), u(static_cast<std::size_t>(length));
      for (float &v : t) v = std::ldexp(mantissa(rng), exponent(rng));
      for (float &v : u) v = std::fabs(std::ldexp(mantissa(rng), exponent(rng)));
      double dot[kSearchEntries], energy[kSearchEntries], dot_sse2[kSearchEntries], energy_sse2[kSearchEntries];
      FloatEntrySumsPortable(length, t.data(), u.data(), rows.data(), stride, dot, energy);
      FloatEntrySumsSse2(length, t.data(), u.data(), rows.data(), stride, dot_sse2, energy_sse2);
      for (int e = 0; e < kSearchEntries; ++e) {
        ASSERT_EQ(dot_sse2[e], dot[e]) << e;
        ASSERT_EQ(energy_sse2[e], energy[e]) << e;
      }
      if (!ProcessorSimd().avx2) continue;
      double dot_avx2[kSearchEntries], energy_avx2[kSearchEntries];
      FloatEntrySumsAvx2(length, t.data(), u.data(), rows.data(), stride, dot_avx2, energy_avx2);
      for (int e = 0; e < kSearchEntries; ++e) {
        ASSERT_EQ(dot_avx2[e], dot[e]) << "avx2 " << e;
        ASSERT_EQ(energy_avx2[e], energy[e]) << "avx2 " << e;
      }
      // Cross sums of the joint search, t as the first row of z and further
      // rows drawn alike, over every count remainder and every row count.
      int entries[kMaxCandidates];
      const int count = 1 + (length * 7) % kMaxCandidates;
      for (int i = 0; i < count; ++i) entries[i] = (i * 29 + length) % kSearchEntries;
      const int z_rows = 1 + length % kCrossRows;
      float z[kCrossRows][kMaxSearchLength];
      for (int r = 0; r < z_rows; ++r)
        for (int k = 0; k < length; ++k) z[r][k] = r == 0 ? t[k] : std::ldexp(mantissa(rng), exponent(rng));
      double cross[kCrossRows][kMaxCandidates], cross_avx2[kCrossRows][kMaxCandidates];
      FloatCrossSumsPortable(length, z_rows, z, rows.data(), stride, entries, count, cross);
      FloatCrossSumsAvx2(length, z_rows, z, rows.data(), stride, entries, count, cross_avx2);
      for (int r = 0; r < z_rows; ++r)
        for (int i = 0; i < count; ++i) ASSERT_EQ(cross_avx2[r][i], cross[r][i]) << "row " << r << " candidate " << i;
    }
  }
#else
  GTEST_SKIP() << "no SSE2 form off x86-64";
#endif
}

// The AVX2 errors of a row of the joint search equal the portable ones,
// and both tell alike whether one is below the best so far: every count,
// bests that none, some and all errors beat, and NaN errors (never below).
TEST(FloatForms, RowErrorsEqualPortable) {
#if defined(__x86_64__)
  if (!ProcessorSimd().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const unsigned seed = 31u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1e6);
  const double infinity = std::numeric_limits<double>::infinity();
  for (int count = 1; count <= kMaxCandidates; ++count) {
    double cross[kMaxCandidates], polarity1[kMaxCandidates], score1[kMaxCandidates];
    for (int b = 0; b < count; ++b) {
      cross[b] = count % 5 == 0 && b == count - 1 ? std::nan("") : normal(rng);
      polarity1[b] = b % 3 == 0 ? -1.0 : 1.0;
      score1[b] = static_cast<float>(normal(rng));
    }
    const double score0 = static_cast<float>(normal(rng));
    for (double best : {-infinity, 0.0, infinity}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " best " << best);
      double error[kMaxCandidates], error_avx2[kMaxCandidates];
      const bool improves = FloatRowErrorsPortable(count, cross, polarity1, score0, score1, best, error);
      EXPECT_EQ(FloatRowErrorsAvx2(count, cross, polarity1, score0, score1, best, error_avx2), improves);
      for (int b = 0; b < count; ++b) {
        if (std::isnan(error[b])) {
          EXPECT_TRUE(std::isnan(error_avx2[b])) << b;
        } else {
          EXPECT_EQ(error_avx2[b], error[b]) << b;
        }
      }
      if (best == -infinity) {
        EXPECT_FALSE(improves);
      }
    }
  }
#else
  GTEST_SKIP() << "no AVX2 form off x86-64";
#endif
}

// Lists of entries 0, 1, ... with hand-set descending scores, on rows that
// make the pair (last kept of list 0, last kept of list 1) the best by far:
// Q(a, b) = -2 x 64 x 1000 (a + 1)(b + 1) - score0 - score1 with |scores|
// <= 200. The written words thus reveal how many entries the trimming kept.
TEST(JointSearch, TrimmingKeepsAtLeastEight) {
  struct Case {
    int count0, first0, step0, count1, first1, step1, kept0, kept1;
  } cases[] = {
      {8, 100, 1, 20, 100, 5, 8, 20},     // list 0 of 8: no trimming at all
      {20, 100, 1, 20, 100, 1, 20, 20},   // equal last scores: nothing dropped
      {20, 100, 1, 20, 100, 2, 20, 10},   // list 1 keeps its scores >= 81
      {20, 100, 1, 20, 100, 10, 20, 8},   // ... but never fewer than 8
      {30, 100, 1, 12, 100, 1, 12, 12},   // list 0 keeps >= 89: the equal score stays
      {20, 100, 2, 12, 100, 1, 8, 12},    // list 0 trimmed to the floor of 8
      {9, 100, 1, 5, 100, 10, 9, 5},      // list 1 already below 8
      {30, 100, 0, 30, 100, 1, 30, 8},    // list 0 all equal, above list 1's tail
  };
  Book book0(1), book1(1);
  for (int e = 0; e < 30; ++e) {
    book0.at(e, 0) = 64.f * static_cast<float>(e + 1);
    book1.at(e, 0) = -1000.f * static_cast<float>(e + 1);
  }
  const CodebookRef ref0 = book0.Ref(0), ref1 = book1.Ref(0);
  const float weight = 1.f;
  FixedTarget fixed_target{};
  fixed_target.length = 1;
  fixed_target.target_exponent = 14;
  fixed_target.weight_exponent = 14;  // u16 = 16384 stands for u = 1
  fixed_target.weight16[0] = 16384;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count0 << " x " << c.count1 << ", steps " << c.step0 << ", " << c.step1);
    FloatCandidates fl0{}, fl1{};
    FixedCandidates fx0{}, fx1{};
    fl0.count = fx0.count = c.count0;
    fl1.count = fx1.count = c.count1;
    for (int i = 0; i < c.count0; ++i) {
      fl0.entry[i] = fx0.entry[i] = i;
      fl0.polarity[i] = fx0.polarity[i] = 1;
      fx0.score[i] = c.first0 - i * c.step0;
      fl0.score[i] = static_cast<float>(fx0.score[i]);
    }
    for (int i = 0; i < c.count1; ++i) {
      fl1.entry[i] = fx1.entry[i] = i;
      fl1.polarity[i] = fx1.polarity[i] = 1;
      fx1.score[i] = c.first1 - i * c.step1;
      fl1.score[i] = static_cast<float>(fx1.score[i]);
    }
    int32_t word0 = -1, word1 = -1;
    float r = 0.f;
    SearchBestPairFloat(1, &weight, ref0, fl0, ref1, fl1, word0, word1, &r);
    EXPECT_EQ(word0, c.kept0 - 1);
    EXPECT_EQ(word1, c.kept1 - 1);
    for (FixedPointForm form : kForms) {
      word0 = word1 = -1;
      SearchBestPairFixed(form, fixed_target, ref0, fx0, ref1, fx1, word0, word1, &r);
      EXPECT_EQ(word0, c.kept0 - 1);
      EXPECT_EQ(word1, c.kept1 - 1);
    }
  }
}

// Scores all 0, u = 1, one element: Q(a, b) = 2 y0[a] y1[b], y1 = (1, 2).
// Improvements happen where a pair beats every earlier one.
TEST(JointSearch, BestTieAndEarlierPairs) {
  struct Position {
    int a, b;
  };
  struct Case {
    std::vector<float> y0;
    Position best, one_back, two_back;
  } cases[] = {
      // improvements (0,0) -2, (0,1) -4, (1,0) -6, (1,1) -12, (3,1) -20
      {{-1, -3, -2, -5}, {3, 1}, {1, 1}, {1, 0}},
      // (0,0) 2 only
      {{1, 2, 3}, {0, 0}, {0, 0}, {0, 0}},
      // (0,0) -2, (0,1) -4: two back needs three improvements
      {{-1}, {0, 1}, {0, 0}, {0, 1}},
      // (1,1) ties (0,1) at -8 and loses to the earlier pair
      {{-2, -2}, {0, 1}, {0, 0}, {0, 1}},
  };
  const float y1[2] = {1.f, 2.f};
  const float weight = 1.f;
  FixedTarget fixed_target{};
  fixed_target.length = 1;
  fixed_target.target_exponent = 14;
  fixed_target.weight_exponent = 14;
  fixed_target.weight16[0] = 16384;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    // Entries 10 + a and 20 + b; rows of list 0 scaled by 64 so that the
    // fixed form's high products stay exact.
    Book book0(1), book1(1);
    FloatCandidates fl0{}, fl1{};
    FixedCandidates fx0{}, fx1{};
    fl0.count = fx0.count = static_cast<int>(c.y0.size());
    for (int a = 0; a < fl0.count; ++a) {
      fl0.entry[a] = fx0.entry[a] = 10 + a;
      fl0.polarity[a] = fx0.polarity[a] = 1;
      book0.at(10 + a, 0) = 64.f * c.y0[static_cast<std::size_t>(a)];
    }
    fl1.count = fx1.count = 2;
    for (int b = 0; b < 2; ++b) {
      fl1.entry[b] = fx1.entry[b] = 20 + b;
      fl1.polarity[b] = fx1.polarity[b] = 1;
      book1.at(20 + b, 0) = y1[b];
    }
    const CodebookRef ref0 = book0.Ref(0), ref1 = book1.Ref(0);
    const Position expected[3] = {c.best, c.one_back, c.two_back};
    for (int back = 0; back < 3; ++back) {
      SCOPED_TRACE(testing::Message() << back << " back");
      int32_t word0 = -1, word1 = -1;
      float r = 0.f;
      const float error = back == 0 ? SearchBestPairFloat(1, &weight, ref0, fl0, ref1, fl1, word0, word1, &r)
                                    : SearchEarlierPairFloat(back, 1, &weight, ref0, fl0, ref1, fl1, word0, word1, &r);
      const Position &p = expected[back];
      EXPECT_EQ(word0, 10 + p.a);
      EXPECT_EQ(word1, 20 + p.b);
      const float y0 = 64.f * c.y0[static_cast<std::size_t>(p.a)];
      EXPECT_EQ(error, 2.f * y0 * y1[p.b]);
      EXPECT_EQ(r, (y0 + y1[p.b]) / 2.f);
    }
    for (FixedPointForm form : kForms) {
      int32_t word0 = -1, word1 = -1;
      float r = 0.f;
      SearchBestPairFixed(form, fixed_target, ref0, fx0, ref1, fx1, word0, word1, &r);
      EXPECT_EQ(word0, 10 + c.best.a);
      EXPECT_EQ(word1, 20 + c.best.b);
    }
  }
}

TEST(JointSearch, ZeroTargetGivesNegativePolarities) {
  const unsigned seed = 20261231u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  constexpr int kLength = 17;
  Book book0(kBlockShapeRowStride), book1(kBlockShapeRowStride);
  FillIntegerGaussian(rng, 1000.0, book0);
  FillIntegerGaussian(rng, 1000.0, book1);
  const CodebookRef ref0 = book0.Ref(1), ref1 = book1.Ref(0);  // only codebook 0 has a polarity bit
  std::uniform_real_distribution<float> positive(0.5f, 2.f);
  float t[kLength] = {}, u[kLength], r[kLength];
  for (float &v : u) v = positive(rng);
  EXPECT_EQ(VectorExponent(kLength, t), 15);
  FixedTarget fixed_target{};
  ConvertTarget(kLength, t, u, fixed_target);
  EXPECT_EQ(fixed_target.target_exponent, 14);

  FloatCandidates fl0{}, fl1{};
  PreselectFloat(kLength, 8, t, u, ref0, fl0);
  PreselectFloat(kLength, 8, t, u, ref1, fl1);
  EXPECT_EQ(Polarities(fl0), std::vector<int>(8, -1));
  EXPECT_EQ(Polarities(fl1), std::vector<int>(8, 1));
  int32_t word0 = 0, word1 = 0;
  SearchBestPairFloat(kLength, u, ref0, fl0, ref1, fl1, word0, word1, r);
  EXPECT_EQ(word0 & kPolarityBit, kPolarityBit);
  EXPECT_EQ(word1 & kPolarityBit, 0);
  for (int k = 0; k < kLength; ++k)
    EXPECT_EQ(r[k], (book1.at(word1, k) - book0.at(word0 & 63, k)) * 0.5f) << k;

  for (FixedPointForm form : kForms) {
    FixedCandidates fx0{}, fx1{};
    PreselectFixed(form, 8, fixed_target, ref0, fx0);
    PreselectFixed(form, 8, fixed_target, ref1, fx1);
    EXPECT_EQ(Polarities(fx0), std::vector<int>(8, -1));
    EXPECT_EQ(Polarities(fx1), std::vector<int>(8, 1));
    SearchBestPairFixed(form, fixed_target, ref0, fx0, ref1, fx1, word0, word1, r);
    EXPECT_EQ(word0 & kPolarityBit, kPolarityBit);
    EXPECT_EQ(word1 & kPolarityBit, 0);
  }

  // With a zero weight as well every score is 0: entries n-1 .. 0.
  const float no_weight[kLength] = {};
  ConvertTarget(kLength, t, no_weight, fixed_target);
  PreselectFloat(kLength, 5, t, no_weight, ref0, fl0);
  EXPECT_EQ(Entries(fl0), Descending(5));
  for (FixedPointForm form : kForms) {
    FixedCandidates fx0{};
    PreselectFixed(form, 5, fixed_target, ref0, fx0);
    EXPECT_EQ(Entries(fx0), Descending(5));
  }
}

// The forms of the conversion this processor runs, the portable one first.
using Conversion = int (*)(int n, const float *v, int exponent, int16_t *out);
std::vector<Conversion> ConversionForms() {
  std::vector<Conversion> forms = {ConvertToFixed16Portable};
#if defined(__x86_64__)
  if (ProcessorSimd().avx2) forms.push_back(ConvertToFixed16Avx2);
#endif
  return forms;
}

TEST(FixedConversion, RoundingTruncationAndSaturation) {
  struct Case {
    float v;
    int exponent;
    int16_t expected;
    int status;
  } cases[] = {
      {2.5f, 0, 3, 0},          {-2.5f, 0, -3, 0},          {0.49f, 1, 1, 0},       {0.24f, 1, 0, 0},
      {-1.f, 15, -32768, 0},    {-1.01f, 15, -32768, -1},   {1.f, 15, 32767, -1},   {1.f, 16, 32767, -1},
      {100.f, -3, 12, -1},      {-100.f, -3, -12, -1},      {-7.99f, -3, 0, -1},    {1e9f, -12, 32767, -1},
      {32767.5f, 0, 32767, -1}, {32767.25f, 0, 32767, 0},   {-32768.5f, 0, -32768, -1},
      {-32768.25f, 0, -32768, 0}, {-65537.5f, -1, -32768, -1}, {std::nanf(""), 0, 32767, -1},
  };
  for (Conversion convert : ConversionForms()) {
    for (const Case &c : cases) {
      int16_t out = 0;
      EXPECT_EQ(convert(1, &c.v, c.exponent, &out), c.status) << c.v << " at " << c.exponent;
      EXPECT_EQ(out, c.expected) << c.v << " at " << c.exponent;
    }
  }
}

// The statement of the conversion: std::round (half away from zero) or
// std::trunc of v 2^exponent, saturated, on values of every magnitude
// around the 16-bit range and its halves.
TEST(FixedConversion, MatchesRoundAndTruncStatement) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-16, 16), magnitude(-20, 17), halves(-70000, 70000);
  for (int trial = 0; trial < 200000; ++trial) {
    const int e = exponent(rng);
    const float v = trial % 4 == 0 ? static_cast<float>(std::ldexp(halves(rng) * 0.5, -e))
                                   : static_cast<float>(std::ldexp(mantissa(rng), magnitude(rng)));
    const double scaled = std::ldexp(static_cast<double>(v), e);
    const double whole = e >= 0 ? std::round(scaled) : std::trunc(scaled);
    const bool saturates = !(whole <= 32767.0) || whole < -32768.0;
    const int16_t expected = static_cast<int16_t>(whole > 32767.0 ? 32767 : (whole < -32768.0 ? -32768 : whole));
    for (Conversion convert : ConversionForms()) {
      int16_t out = 0;
      const int status = convert(1, &v, e, &out);
      ASSERT_EQ(out, expected) << v << " at " << e;
      ASSERT_EQ(status, saturates || e < 0 || e > 15 ? -1 : 0) << v << " at " << e;
    }
  }
}

// Whole vectors of every length up to 96 (groups of eight and the rest),
// with NaN, infinities, signed zeros and subnormals among ordinary values,
// at exponents far beyond the 16-bit range too: every form writes the
// portable one's values and status, and nothing past n.
TEST(FixedConversion, FormsAgreeOnWholeVectors) {
  const unsigned seed = 515u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const float specials[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.f, 1e-42f, -0.5f, 0.5f, 32767.5f};
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> magnitude(-30, 20), pick(0, 7), rare(0, 15), exponent(-20, 20);
  const int far_exponents[] = {-300, -150, 40, 2000};
  const std::vector<Conversion> forms = ConversionForms();
  for (int n = 1; n <= kMaxSearchLength; ++n) {
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<float> v(static_cast<std::size_t>(n));
      for (float &x : v) x = rare(rng) == 0 ? specials[pick(rng)] : static_cast<float>(std::ldexp(mantissa(rng), magnitude(rng)));
      const int e = trial == 0 ? far_exponents[n % 4] : exponent(rng);
      SCOPED_TRACE(testing::Message() << "n " << n << " exponent " << e);
      int16_t expected[kMaxSearchLength + 8];
      std::fill(std::begin(expected), std::end(expected), int16_t{0x5555});
      const int expected_status = forms[0](n, v.data(), e, expected);
      for (std::size_t f = 1; f < forms.size(); ++f) {
        int16_t out[kMaxSearchLength + 8];
        std::fill(std::begin(out), std::end(out), int16_t{0x5555});
        EXPECT_EQ(forms[f](n, v.data(), e, out), expected_status);
        for (int k = 0; k < kMaxSearchLength + 8; ++k) ASSERT_EQ(out[k], expected[k]) << "lane " << k;
      }
    }
  }
}

// The forms of ConvertTarget give the same exponents and lanes, the lanes
// past the length cleared, on vectors of every length with NaN,
// infinities, subnormals and magnitudes across the exponent's range, and
// on values that convert to halves.
TEST(FixedConversion, TargetFormsAgree) {
  using TargetConversion = void (*)(int, const float *, const float *, FixedTarget &);
  std::vector<TargetConversion> forms = {ConvertTargetPortable};
#if defined(__x86_64__)
  if (ProcessorSimd().avx2) forms.push_back(ConvertTargetAvx2);
#endif
  const unsigned seed = 616u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const float specials[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e-42f, -0.f, 3e38f};
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 5), rare(0, 31), scale(-40, 40), spread(0, 12), whole(-32768, 32768);
  for (int length = 1; length <= kMaxSearchLength; ++length) {
    for (int trial = 0; trial < 6; ++trial) {
      SCOPED_TRACE(testing::Message() << "length " << length << " trial " << trial);
      std::vector<float> t(static_cast<std::size_t>(length)), u(static_cast<std::size_t>(length));
      const int at = scale(rng);
      // Every other trial on multiples of 2^(m - 15) up to 2^m, which the
      // exponent 14 - m takes to halves: the rounding's ties.
      const bool halves = trial % 2 == 1;
      for (std::vector<float> *v : {&t, &u})
        for (float &x : *v)
          x = halves ? static_cast<float>(std::ldexp(whole(rng), at - 15))
              : rare(rng) == 0 ? specials[pick(rng)]
                               : static_cast<float>(std::ldexp(mantissa(rng), at - spread(rng)));
      FixedTarget expected;
      std::memset(&expected, 0x55, sizeof expected);
      forms[0](length, t.data(), u.data(), expected);
      for (std::size_t f = 1; f < forms.size(); ++f) {
        FixedTarget got;
        std::memset(&got, 0x55, sizeof got);
        forms[f](length, t.data(), u.data(), got);
        EXPECT_EQ(got.length, expected.length);
        EXPECT_EQ(got.target_exponent, expected.target_exponent);
        EXPECT_EQ(got.weight_exponent, expected.weight_exponent);
        for (int k = 0; k < kFixedRowStride; ++k) {
          ASSERT_EQ(got.target16[k], expected.target16[k]) << "lane " << k;
          ASSERT_EQ(got.weight16[k], expected.weight16[k]) << "lane " << k;
        }
      }
    }
  }
}

TEST(FixedConversion, VectorExponent) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    int expected;
  } cases[] = {
      {{0.f, 0.f}, 15}, {{0.25f}, 15}, {{1.f}, 15},        {{1.0001f, 0.f}, 14},
      {{0.f, -2.f}, 14}, {{2.5f}, 13}, {{32768.f}, 0},    {{40000.f}, -1},
      {{inf}, 15 - 308}, {{3e38f}, 15 - 128}, {{65536.f}, -1}, {{65536.5f}, -2},
      {{0.f, 1.5f, -1.75f}, 14}, {{std::nanf(""), 2.5f}, 13}, {{-inf, std::nanf("")}, 15 - 308},
      {{2.f, 0.5f}, 14},         {{1e-42f, -4.f}, 13},
  };
  for (const Case &c : cases) EXPECT_EQ(VectorExponent(static_cast<int>(c.v.size()), c.v.data()), c.expected) << c.v[0];
}

TEST(FixedConversion, CodebookCopies) {
  constexpr int kStride = 94;  // short and medium rows: lanes 94, 95 stay zero
  struct Case {
    float y;
    int16_t row, square;
  } cases[] = {
      {2.5f, 3, 0}, {-2.5f, -3, 0}, {63.6f, 64, 0} /* square of the float entry */, {100.f, 100, 2}, {-64.f, -64, 1}, {12000.f, 12000, 32767},
      {40000.f, 32767, 32767}, {-40000.f, -32768, 32767},
  };
  std::vector<float> rows(64 * kStride, 0.f);
  for (std::size_t i = 0; i < std::size(cases); ++i) rows[i * kStride + kStride - 1] = cases[i].y;
  auto fixed = std::make_unique<FixedCodebook>();
  BuildFixedCodebook(rows.data(), kStride, *fixed);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::size_t at = i * kFixedRowStride + kStride - 1;
    EXPECT_EQ(fixed->rows_q0[at], cases[i].row) << cases[i].y;
    EXPECT_EQ(fixed->squares_q_neg12[at], cases[i].square) << cases[i].y;
    EXPECT_EQ(fixed->rows_q0[at + 1], 0);
    EXPECT_EQ(fixed->squares_q_neg12[at + 2], 0);
  }
}

// Both kernel sets against exact 64-bit dot products reduced modulo 2^32,
// over full-range 16-bit data (with -32768 pairs that overflow a lane) and
// codebook lanes past the length that must not count.
TEST(FixedKernels, SumsEqualExactDotProducts) {
  const unsigned seed = 4242u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(-32768, 32767);
  auto book = std::make_unique<FixedCodebook>();
  auto wrap = [](int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x))); };
  for (int length = 1; length <= kMaxSearchLength; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const bool extreme = length % 3 == 0;  // every lane -32768
    for (int i = 0; i < kSearchEntries * kFixedRowStride; ++i) {
      book->rows_q0[i] = static_cast<int16_t>(extreme ? -32768 : any(rng));
      book->squares_q_neg12[i] = static_cast<int16_t>(extreme ? -32768 : any(rng));
    }
    BuildLanePairs(*book);
    FixedTarget target{};
    target.length = length;
    for (int k = 0; k < length; ++k) {
      target.target16[k] = static_cast<int16_t>(extreme ? -32768 : any(rng));
      target.weight16[k] = static_cast<int16_t>(extreme ? -32768 : any(rng));
    }
    int entries[kMaxCandidates];
    const int count = 1 + length % kMaxCandidates;
    for (int i = 0; i < count; ++i) entries[i] = (i * 37 + length) % kSearchEntries;
    const int16_t *row0 = book->rows_q0 + (length % kSearchEntries) * kFixedRowStride;
    const bool negate = length % 2 == 0;

    int64_t exact_c[kSearchEntries] = {}, exact_q[kSearchEntries] = {};
    for (int e = 0; e < kSearchEntries; ++e)
      for (int k = 0; k < length; ++k) {
        exact_c[e] += int64_t{target.target16[k]} * book->rows_q0[e * kFixedRowStride + k];
        exact_q[e] += int64_t{target.weight16[k]} * book->squares_q_neg12[e * kFixedRowStride + k];
      }
    int16_t exact_z[kFixedRowStride] = {};
    for (int k = 0; k < length; ++k) {
      const int32_t p = int32_t{target.weight16[k]} * row0[k];
      const int32_t high = p >= 0 ? p / 65536 : -((-p + 65535) / 65536);
      exact_z[k] = static_cast<int16_t>(negate ? -high : high);
    }
    int64_t exact_x[kMaxCandidates] = {};
    for (int i = 0; i < count; ++i)
      for (int k = 0; k < length; ++k)
        exact_x[i] += int64_t{exact_z[k]} * book->rows_q0[entries[i] * kFixedRowStride + k];

    for (FixedPointForm form : kForms) {
      SCOPED_TRACE(FormName(form));
      const FixedKernels &kernels = SelectFixedKernels(form);
      int32_t c[kSearchEntries], q[kSearchEntries];
      kernels.entry_sums(target, *book, c, q);
      for (int e = 0; e < kSearchEntries; ++e) {
        ASSERT_EQ(c[e], wrap(exact_c[e])) << "entry " << e;
        ASSERT_EQ(q[e], wrap(exact_q[e])) << "entry " << e;
      }
      alignas(16) int16_t z[kFixedRowStride];
      kernels.weighted_row(target, row0, negate, z);
      for (int k = 0; k < length; ++k) ASSERT_EQ(z[k], exact_z[k]) << "lane " << k;
      int32_t x[kMaxCandidates];
      kernels.cross_sums(length, z, *book, entries, count, x);
      for (int i = 0; i < count; ++i) ASSERT_EQ(x[i], wrap(exact_x[i])) << "candidate " << i;
    }
  }
}

// The joint search's loops of every form against their statement, pair by
// pair in list order with exact products reduced modulo 2^32. Lists drawn
// from four entries and three scores make equal errors common, so the
// first pair of least error is tested among ties, with both lists 1 to 64
// long, shifts either way (-40 acting as -31), and weights of zero whose
// errors all come to the integer maximum (then (0, 0) is kept).
TEST(FixedKernels, BestPairMatchesThePairByPairStatement) {
  const unsigned seed = 9091u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(-32768, 32767), few(0, 3), which(0, 2), coin(0, 1),
      count(1, kMaxCandidates);
  auto book0 = std::make_unique<FixedCodebook>(), book1 = std::make_unique<FixedCodebook>();
  for (int i = 0; i < kSearchEntries * kFixedRowStride; ++i) {
    book0->rows_q0[i] = static_cast<int16_t>(any(rng));
    book1->rows_q0[i] = static_cast<int16_t>(any(rng));
  }
  BuildLanePairs(*book0);
  BuildLanePairs(*book1);
  const int32_t kScores[] = {-7, 0, 1 << 20};
  const int32_t kLargest = std::numeric_limits<int32_t>::max();
  for (int length : {1, 14, 17, 29, 96}) {
    for (int shift : {-40, -3, 0, 5}) {
      for (int trial = 0; trial < 12; ++trial) {
        const bool silent = trial == 0;  // zero weights, errors all kLargest
        FixedTarget target{};
        target.length = length;
        for (int k = 0; k < length; ++k) target.weight16[k] = static_cast<int16_t>(silent ? 0 : any(rng));
        FixedCandidates list0{}, list1{};
        const int count0 = trial == 1 ? kMaxCandidates : count(rng);
        const int count1 = trial == 1 ? kMaxCandidates : count(rng);
        for (FixedCandidates *list : {&list0, &list1}) {
          list->count = kMaxCandidates;
          for (int i = 0; i < kMaxCandidates; ++i) {
            list->entry[i] = 5 * few(rng);
            list->score[i] = silent ? 0 : kScores[which(rng)];
            list->polarity[i] = coin(rng) ? 1 : -1;
          }
        }
        if (silent)
          for (int i = 0; i < kMaxCandidates; ++i) list1.score[i] = std::numeric_limits<int32_t>::min() + 1;
        PairChoice expected = {kLargest, 0, 0};
        for (int a = 0; a < count0; ++a) {
          for (int b = 0; b < count1; ++b) {
            uint64_t cross = 0;
            for (int k = 0; k < length; ++k) {
              const int32_t p = int32_t{target.weight16[k]} * book0->rows_q0[list0.entry[a] * kFixedRowStride + k];
              const int64_t high = p >= 0 ? p / 65536 : -((-int64_t{p} + 65535) / 65536);
              const int64_t z = list0.polarity[a] < 0 ? -high : high;
              cross += static_cast<uint64_t>(z * book1->rows_q0[list1.entry[b] * kFixedRowStride + k]);
            }
            const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(cross));
            const int32_t shifted = shift >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(sum) << shift)
                                               : (sum >= 0 ? sum >> std::min(-shift, 31) : ~(~sum >> std::min(-shift, 31)));
            const uint32_t signed_cross = list1.polarity[b] < 0 ? 0u - static_cast<uint32_t>(shifted)
                                                                : static_cast<uint32_t>(shifted);
            const int32_t error = static_cast<int32_t>(signed_cross - static_cast<uint32_t>(list0.score[a]) -
                                                       static_cast<uint32_t>(list1.score[b]));
            if (error < expected.error) expected = {error, a, b};
          }
        }
        if (silent) {
          ASSERT_EQ(expected.error, kLargest);
        }
        for (FixedPointForm form : kForms) {
          SCOPED_TRACE(testing::Message() << FormName(form) << " length " << length << " shift " << shift
                                          << " counts " << count0 << ", " << count1);
          const PairChoice got =
              SelectFixedKernels(form).best_pair(target, *book0, list0, count0, *book1, list1, count1, shift);
          EXPECT_EQ(got.error, expected.error);
          EXPECT_EQ(got.position0, expected.position0);
          EXPECT_EQ(got.position1, expected.position1);
        }
      }
    }
  }
}

// Random sub-vector data: targets around a random pair's half-sum or pure
// noise, positive weights, over a scale 10^[lowest_log_scale, 3].
struct SubVector {
  int length;
  std::vector<float> t, u;
};
SubVector RandomSubVector(std::mt19937 &rng, double lowest_log_scale, int length, Book &book0, Book &book1) {
  SubVector s{length, std::vector<float>(static_cast<std::size_t>(length)), std::vector<float>(static_cast<std::size_t>(length))};
  std::uniform_int_distribution<int> entry(0, kSearchEntries - 1), coin(0, 1);
  std::uniform_real_distribution<double> log_scale(lowest_log_scale, 3.0), weight(0.2, 5.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double scale = std::pow(10.0, log_scale(rng));
  const bool near_pair = coin(rng) != 0;
  const int e0 = entry(rng), e1 = entry(rng);
  const double s0 = coin(rng) ? 1.0 : -1.0;
  for (int k = 0; k < length; ++k) {
    const double x = near_pair ? (s0 * book0.at(e0, k) + book1.at(e1, k)) / 2.0 + 300.0 * noise(rng) : 1000.0 * noise(rng);
    const double u = weight(rng) * scale;
    s.u[static_cast<std::size_t>(k)] = static_cast<float>(u);
    s.t[static_cast<std::size_t>(k)] = static_cast<float>(u * x);
  }
  return s;
}

struct FixedOutcome {
  FixedCandidates list0, list1;
  int32_t word0, word1, error;
  std::vector<float> r;
};
FixedOutcome RunFixed(FixedPointForm form, int n, const SubVector &s, const CodebookRef &ref0,
                      const CodebookRef &ref1) {
  FixedOutcome o{};
  FixedTarget target;
  std::memset(&target, 0x55, sizeof target);  // the conversion must clear the lanes past length
  ConvertTarget(s.length, s.t.data(), s.u.data(), target);
  PreselectFixed(form, n, target, ref0, o.list0);
  PreselectFixed(form, n, target, ref1, o.list1);
  o.r.assign(static_cast<std::size_t>(s.length), 0.f);
  o.error = SearchBestPairFixed(form, target, ref0, o.list0, ref1, o.list1, o.word0, o.word1, o.r.data());
  return o;
}

// Every SIMD form this processor runs (SSE2, and AVX2 where it has it).
TEST(FixedForms, SimdFormsMatchPortable) {
  if (!ProcessorSimd().sse2) GTEST_SKIP() << "no SSE2 on this processor";
  const unsigned seed = 777u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any_n(1, kMaxCandidates), extra(0, 2);
  Book book0(kMaxSearchLength), book1(kMaxSearchLength);
  for (int length = 1; length <= kMaxSearchLength; ++length) {
    // Every other length on rows large enough to saturate and wrap.
    FillIntegerGaussian(rng, length % 2 ? 1000.0 : 30000.0, book0);
    FillIntegerGaussian(rng, length % 2 ? 1000.0 : 30000.0, book1);
    const CodebookRef ref0 = book0.Ref(extra(rng)), ref1 = book1.Ref(extra(rng));
    const int ns[] = {1, 8, 9, 32, 64, any_n(rng)};
    for (int n : ns) {
      SCOPED_TRACE(testing::Message() << "length " << length << " n " << n);
      const SubVector s = RandomSubVector(rng, -3.0, length, book0, book1);
      const FixedOutcome a = RunFixed(FixedPointForm::kPortable, n, s, ref0, ref1);
      for (std::size_t f = 1; f < kForms.size(); ++f) {
        SCOPED_TRACE(FormName(kForms[f]));
        const FixedOutcome b = RunFixed(kForms[f], n, s, ref0, ref1);
        ASSERT_EQ(Entries(a.list0), Entries(b.list0));
        ASSERT_EQ(Scores(a.list0), Scores(b.list0));
        ASSERT_EQ(Polarities(a.list0), Polarities(b.list0));
        ASSERT_EQ(Entries(a.list1), Entries(b.list1));
        ASSERT_EQ(Scores(a.list1), Scores(b.list1));
        ASSERT_EQ(Polarities(a.list1), Polarities(b.list1));
        ASSERT_EQ(a.word0, b.word0);
        ASSERT_EQ(a.word1, b.word1);
        ASSERT_EQ(a.error, b.error);
        ASSERT_EQ(a.r, b.r);
      }
    }
  }
}

// Exact 4 sum u x^2 - 4 D of a pair (what the search maximises), and the
// scale its 16-bit rounding acts on: sum u (y0^2 + y1^2).
struct PairMeasure {
  double gain, energy;
};
PairMeasure MeasurePair(const SubVector &s, Book &book0, Book &book1, int32_t word0, int32_t word1) {
  const double s0 = word0 & kPolarityBit ? -1.0 : 1.0, s1 = word1 & kPolarityBit ? -1.0 : 1.0;
  PairMeasure m{0.0, 0.0};
  for (int k = 0; k < s.length; ++k) {
    const double u = s.u[static_cast<std::size_t>(k)], x = s.t[static_cast<std::size_t>(k)] / u;
    const double y0 = book0.at(word0 & 63, k), y1 = book1.at(word1 & 63, k);
    const double r = (s0 * y0 + s1 * y1) / 2.0;
    m.gain += 4.0 * u * (x * x - (x - r) * (x - r));
    m.energy += u * (y0 * y0 + y1 * y1);
  }
  return m;
}

// The fixed-point form may choose another pair only through its 16-bit
// rounding (the squares lose up to 4096 each, the high products up to one
// unit): that pair's exact gain may then fall short of the float choice's
// by at most 1% of the pair's energy terms, and nearly every choice must
// agree outright (a cross term off by one bit of shift agrees in ~60%).
// Weights reaching 1 or more keep u16 at full precision (smaller vectors
// are not scaled up: the exponent stops at 15).
TEST(FloatAndFixed, AgreeOnThePairUpToRounding) {
  const unsigned seed = 31337u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> extra(0, 2);
  Book book0(kMaxSearchLength), book1(kMaxSearchLength);
  int trials = 0, same = 0;
  const int lengths[] = {5, 17, 23, 48, 94, 96};
  const int ns[] = {1, 4, 8, 16, 32};
  for (int length : lengths) {
    for (int n : ns) {
      FillIntegerGaussian(rng, 1000.0, book0);
      FillIntegerGaussian(rng, 1000.0, book1);
      const CodebookRef ref0 = book0.Ref(extra(rng)), ref1 = book1.Ref(extra(rng));
      for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(testing::Message() << "length " << length << " n " << n << " trial " << trial);
        const SubVector s = RandomSubVector(rng, 0.0, length, book0, book1);
        FloatCandidates fl0{}, fl1{};
        PreselectFloat(length, n, s.t.data(), s.u.data(), ref0, fl0);
        PreselectFloat(length, n, s.t.data(), s.u.data(), ref1, fl1);
        int32_t word0 = 0, word1 = 0;
        std::vector<float> r(static_cast<std::size_t>(length));
        SearchBestPairFloat(length, s.u.data(), ref0, fl0, ref1, fl1, word0, word1, r.data());
        const FixedOutcome fx = RunFixed(FixedPointForm::kPortable, n, s, ref0, ref1);
        ++trials;
        if (fx.word0 == word0 && fx.word1 == word1) {
          ++same;
          EXPECT_EQ(fx.r, r);
          continue;
        }
        const PairMeasure float_pair = MeasurePair(s, book0, book1, word0, word1);
        const double fixed_gain = MeasurePair(s, book0, book1, fx.word0, fx.word1).gain;
        EXPECT_GE(fixed_gain, float_pair.gain - 0.01 * float_pair.energy)
            << "float words " << word0 << ", " << word1 << "; fixed " << fx.word0 << ", " << fx.word1;
      }
    }
  }
  EXPECT_GE(same, trials * 95 / 100) << same << " of " << trials;
}

// The float joint search against its statement: every pair of the trimmed
// lists in list order, the last three improvements kept. Lists of up to 32
// (the cross sums take several calls), every distance back, both forms.
TEST(JointSearch, MatchesThePairByPairStatement) {
  const unsigned seed = 2718u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> extra(0, 2);
  Book book0(kMaxSearchLength), book1(kMaxSearchLength);
  std::vector<FloatSumForm> forms = {FloatSumForm::kSse2};
  if (ProcessorSimd().avx2) forms.push_back(FloatSumForm::kAvx2);
  const double infinity = std::numeric_limits<double>::infinity();
  for (int length : {5, 17, 29}) {
    for (int n : {3, 8, 13, 32}) {
      FillIntegerGaussian(rng, 1000.0, book0);
      FillIntegerGaussian(rng, 1000.0, book1);
      const CodebookRef ref0 = book0.Ref(extra(rng)), ref1 = book1.Ref(extra(rng));
      for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(testing::Message() << "length " << length << " n " << n << " trial " << trial);
        const SubVector s = RandomSubVector(rng, 0.0, length, book0, book1);
        FloatCandidates fl0{}, fl1{};
        PreselectFloat(length, n, s.t.data(), s.u.data(), ref0, fl0);
        PreselectFloat(length, n, s.t.data(), s.u.data(), ref1, fl1);
        int count0 = 0, count1 = 0;
        TrimmedCounts(fl0, fl1, count0, count1);
        struct Improvement {
          int a, b;
          double error;
        } recent[3] = {{0, 0, infinity}, {0, 0, infinity}, {0, 0, infinity}};
        int improvements = 0;
        for (int a = 0; a < count0; ++a) {
          for (int b = 0; b < count1; ++b) {
            double cross = 0.0;
            for (int k = 0; k < length; ++k) {
              const float z = 2.f * static_cast<float>(fl0.polarity[a]) * s.u[static_cast<std::size_t>(k)] *
                              book0.at(fl0.entry[a], k);
              cross += static_cast<double>(z) * book1.at(fl1.entry[b], k);
            }
            const double error = cross * fl1.polarity[b] - fl0.score[a] - fl1.score[b];
            if (error < recent[0].error) {
              recent[2] = recent[1];
              recent[1] = recent[0];
              recent[0] = {a, b, error};
              ++improvements;
            }
          }
        }
        for (FloatSumForm form : forms) {
          for (int back = 0; back < 3; ++back) {
            SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << ", " << back << " back");
            const Improvement &expected = improvements > back ? recent[back] : recent[0];
            int32_t word0 = -1, word1 = -1;
            std::vector<float> r(static_cast<std::size_t>(length));
            const float error =
                back == 0 ? SearchBestPairFloat(length, s.u.data(), ref0, fl0, ref1, fl1, word0, word1, r.data(), form)
                          : SearchEarlierPairFloat(back, length, s.u.data(), ref0, fl0, ref1, fl1, word0, word1,
                                                   r.data(), form);
            EXPECT_EQ(word0, IndexWord(fl0.entry[expected.a], fl0.polarity[expected.a], ref0.extra_bits));
            EXPECT_EQ(word1, IndexWord(fl1.entry[expected.b], fl1.polarity[expected.b], ref1.extra_bits));
            EXPECT_EQ(error, static_cast<float>(expected.error));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vqf
