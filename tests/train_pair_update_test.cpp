/*
 * Checks the alternating least-squares training of two codebooks whose signed codewords are summed
 * and halved to rebuild a vector. Fixed-seed generators supply the books and the vectors, either
 * rebuilt exactly from known books or plain noise, each stored with the two words that code it.
 * The tests update one book while the other stays fixed, then judge the result by the weighted
 * error from PairDistortion. The words stay as drawn throughout, so an update can lower the error
 * only by moving codeword values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "train/pair_update.h"

namespace vqf::train {
namespace {

constexpr int kLength = 12;
// Each test adds its own offset to the seed, so its data repeats from run to run and doesn't
// depend on which other tests ran.
constexpr unsigned kSeed = 20261231;

PairBooks RandomBooks(std::mt19937 &rng, double deviation) {
  std::normal_distribution<double> value(0.0, deviation);
  PairBooks books;
  books.length = kLength;
  for (auto &rows : books.rows) {
    rows.resize(kPairEntries * kLength);
    for (float &v : rows) v = static_cast<float>(value(rng));
  }
  return books;
}

// The low six bits pick the codeword and bit 64 means negative polarity: 73 is codeword 9,
// subtracted.
int32_t RandomWord(std::mt19937 &rng) { return static_cast<int32_t>(rng() % kPairEntries) | (rng() % 2 == 0 ? 0 : 64); }

// Vectors rebuilt exactly by `truth` under random words (both polarities),
// lengths kLength - 1 and kLength as in a family, random positive weights.
ShapeVectors ExactVectors(std::mt19937 &rng, const PairBooks &truth, int count) {
  std::uniform_real_distribution<double> weight(0.1, 5.0);
  ShapeVectors set;
  for (int i = 0; i < count; ++i) {
    const int32_t w0 = RandomWord(rng), w1 = RandomWord(rng);
    // Lengths alternate 12, 11, 12 and so on, so the last element of a codeword is fitted from the
    // even-numbered vectors alone. Rows are still kLength apart, whatever the vector's length.
    const int length = kLength - i % 2;
    const float *y0 = truth.rows[0].data() + (w0 & 63) * kLength;
    const float *y1 = truth.rows[1].data() + (w1 & 63) * kLength;
    const double s0 = (w0 & 64) ? -1 : 1, s1 = (w1 & 64) ? -1 : 1;
    float x[kLength], u[kLength];
    for (int k = 0; k < length; ++k) {
      x[k] = static_cast<float>((s0 * y0[k] + s1 * y1[k]) / 2);
      u[k] = static_cast<float>(weight(rng));
    }
    AddVector(set, x, u, length, w0, w1);
  }
  return set;
}

// Noisy vectors with random words: the set a real pass gives.
ShapeVectors NoisyVectors(std::mt19937 &rng, int count) {
  std::normal_distribution<double> value(0.0, 300.0);
  std::uniform_real_distribution<double> weight(0.01, 2.0);
  ShapeVectors set;
  for (int i = 0; i < count; ++i) {
    float x[kLength], u[kLength];
    for (int k = 0; k < kLength; ++k) {
      x[k] = static_cast<float>(value(rng));
      u[k] = static_cast<float>(weight(rng));
    }
    AddVector(set, x, u, kLength, RandomWord(rng), RandomWord(rng));
  }
  return set;
}

TEST(TrainPairUpdate, BookUpdateWithTheTruePartnerRecoversTheTrueBook) {
  std::mt19937 rng(kSeed);
  const PairBooks truth = RandomBooks(rng, 500.0);
  const ShapeVectors set = ExactVectors(rng, truth, 4000);
  PairBooks books = RandomBooks(rng, 500.0);
  // With the partner exact, every vector coded by a codeword of book 0 asks for the same values,
  // so a single update must land on the truth.
  books.rows[1] = truth.rows[1];
  // Makes sure the random book 0 starts out wrong; otherwise the checks below could pass without
  // any update.
  ASSERT_GT(PairDistortion(set, books).error, 1.0);

  UpdateBook(set, 0, books);
  for (std::size_t n = 0; n < truth.rows[0].size(); ++n)
    EXPECT_NEAR(books.rows[0][n], truth.rows[0][n], 1e-2) << "value " << n;
  EXPECT_LT(PairDistortion(set, books).error, 1e-3 * PairDistortion(set, truth).energy);
}

TEST(TrainPairUpdate, UpdatedValuesAreTheWeightedLeastSquaresSolution) {
  std::mt19937 rng(kSeed + 1);
  const ShapeVectors set = NoisyVectors(rng, 3000);
  PairBooks books = RandomBooks(rng, 300.0);
  // Each book is checked right after its own update, because updating the other one afterwards
  // shifts where its minimum lies.
  for (int book = 0; book < 2; ++book) {
    UpdateBook(set, book, books);
    const double error = PairDistortion(set, books).error;
    // Moving any value either way raises the error: it sits at the minimum.
    for (int n : {0, 5, 11, 300, 767}) {
      for (double step : {-1.0, 1.0}) {
        PairBooks moved = books;
        moved.rows[book][static_cast<std::size_t>(n)] += static_cast<float>(step);
        EXPECT_GT(PairDistortion(set, moved).error, error) << "book " << book << " value " << n;
      }
    }
  }
}

// Each update minimises the error over one book with the other held, so keeping the old values is
// the worst it can do. The factor 1 + 1e-12 leaves room for rounding in the sums.
TEST(TrainPairUpdate, AlternatingUpdatesNeverRaiseTheError) {
  std::mt19937 rng(kSeed + 2);
  const ShapeVectors set = NoisyVectors(rng, 2000);
  PairBooks books = RandomBooks(rng, 300.0);
  double error = PairDistortion(set, books).error;
  const double start = error;
  for (int round = 0; round < 4; ++round) {
    for (int book = 0; book < 2; ++book) {
      UpdateBook(set, book, books);
      const double now = PairDistortion(set, books).error;
      EXPECT_LE(now, error * (1 + 1e-12)) << "round " << round << " book " << book;
      error = now;
    }
  }
  // Random books start near 300² + 2 · 300² / 4 = 135000 per unit of weight, while all-zero books
  // would give 90000, about two thirds, so 0.9 is a loose bound.
  EXPECT_LT(error, 0.9 * start);
}

TEST(TrainPairUpdate, ValuesStayWithinTheRangeOfTheSixteenBitSquares) {
  std::mt19937 rng(kSeed + 3);
  PairBooks books = RandomBooks(rng, 100.0);
  ShapeVectors set;
  const float x[kLength] = {30000, -30000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const float u[kLength] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Word 64 + 9 subtracts codeword 9, so the free fit of codeword 3 is 2x + y1: about 60000 and
  // -60000 in the first two elements, which must be clamped.
  AddVector(set, x, u, kLength, 3, 64 + 9);
  UpdateBook(set, 0, books);
  EXPECT_EQ(books.rows[0][3 * kLength], kMaxCodewordMagnitude);
  EXPECT_EQ(books.rows[0][3 * kLength + 1], -kMaxCodewordMagnitude);
}

TEST(TrainPairUpdate, UnusedCodewordsAreReseededToRebuildTheWorstVectors) {
  std::mt19937 rng(kSeed + 4);
  // Users of the two codewords move to a neighbour and keep their polarity bit, so 64 + 7 becomes
  // 64 + 8.
  ShapeVectors set = NoisyVectors(rng, 500);
  // Codeword 7 of book 0 and 12 of book 1 code nothing.
  for (int32_t &w : set.word[0])
    if ((w & 63) == 7) w = (w & 64) | 8;
  for (int32_t &w : set.word[1])
    if ((w & 63) == 12) w = (w & 64) | 13;
  // One vector far worse than all others.
  for (std::size_t n = set.start[100]; n < set.start[101]; ++n) set.target[n] = 4000.0f;
  PairBooks books = RandomBooks(rng, 300.0);
  const PairBooks before = books;
  const double error = PairDistortion(set, books).error;

  EXPECT_EQ(ReseedUnusedCodewords(set, books), 2);
  // The sum can stay equal because the rewritten rows are ones that no word in the set refers to.
  EXPECT_DOUBLE_EQ(PairDistortion(set, books).error, error);  // no coded vector changed
  for (int book = 0; book < 2; ++book)
    for (int e = 0; e < kPairEntries; ++e) {
      const bool reseeded = (book == 0 && e == 7) || (book == 1 && e == 12);
      const bool same = std::equal(books.rows[book].begin() + e * kLength, books.rows[book].begin() + (e + 1) * kLength,
                                   before.rows[book].begin() + e * kLength);
      EXPECT_EQ(same, !reseeded) << "book " << book << " codeword " << e;
    }
  // The new codeword of book 0, with positive polarity and the worst
  // vector's partner, rebuilds that vector.
  ShapeVectors worst;
  // Word 7 has no polarity bit, so an exact rebuild needs codeword 7 to equal twice the target
  // minus the signed partner, around 8000 per element here.
  AddVector(worst, set.target.data() + set.start[100], set.weight.data() + set.start[100], kLength, 7,
            set.word[1][100]);
  EXPECT_LT(PairDistortion(worst, books).error, 1e-6 * PairDistortion(worst, books).energy);
}

}  // namespace
}  // namespace vqf::train
