/*
 * Tests one update step of a bark codebook on random weighted targets whose codeword choices are
 * given, not searched. The choices leave the last codeword unused, so one update shows both halves
 * of the step: used codewords move to the least weighted error, and the unused one is given a new
 * place. A last test covers merging collected sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "train/bark_update.h"

namespace vqf::train {
namespace {

constexpr int kEntries = 32;
constexpr int kLength = 10;

// Random targets and weights, coded by every codeword but the last.
BarkVectors RandomVectors(std::mt19937 &rng, int count) {
  std::normal_distribution<double> target(0.0, 0.4);
  std::uniform_real_distribution<double> weight(0.5, 30.0);
  BarkVectors set;
  set.length = kLength;
  for (int i = 0; i < count; ++i) {
    float t[kLength], v[kLength];
    for (int j = 0; j < kLength; ++j) {
      t[j] = static_cast<float>(target(rng));
      v[j] = static_cast<float>(weight(rng));
    }
    // The remainder is 0 to 30, so codeword 31 has no vectors.
    AddBarkVector(set, t, v, static_cast<int32_t>(rng() % (kEntries - 1)));
  }
  return set;
}

BarkBook RandomBook(std::mt19937 &rng) {
  std::normal_distribution<double> value(0.0, 0.3);
  BarkBook book{kEntries, kLength, std::vector<float>(kEntries * kLength)};
  for (float &v : book.rows) v = static_cast<float>(value(rng));
  return book;
}

TEST(TrainBarkUpdate, UsedCodewordsMoveToTheMinimumOfTheWeightedError) {
  std::mt19937 rng(20261231);
  const BarkVectors set = RandomVectors(rng, 2000);
  BarkBook book = RandomBook(rng);
  const double before = BarkDistortion(set, book).error;
  EXPECT_EQ(UpdateBarkBook(set, book), 1);
  const double error = BarkDistortion(set, book).error;
  EXPECT_LT(error, 0.8 * before);
  // Value n belongs to codeword n / 10, so 309 is the last value of codeword 30, the last one in
  // use.
  for (int n : {0, 7, 55, 309}) {
    // The weighted error is a quadratic in each value. If a small step either way raises it, the
    // value is at the minimum.
    for (float step : {-0.01f, 0.01f}) {
      BarkBook moved = book;
      moved.rows[static_cast<std::size_t>(n)] += step;
      EXPECT_GT(BarkDistortion(set, moved).error, error) << "value " << n;
    }
  }
}

TEST(TrainBarkUpdate, AnUnusedCodewordTakesTheWorstCodedTarget) {
  std::mt19937 rng(20261232);
  BarkVectors set = RandomVectors(rng, 500);
  // Targets of 3.0 to 3.9 lie far outside a spread of 0.4, so vector 42 is the worst coded
  // whatever the random book holds.
  for (int j = 0; j < kLength; ++j) set.target[42 * kLength + j] = 3.0f + 0.1f * j;
  BarkBook book = RandomBook(rng);
  EXPECT_EQ(UpdateBarkBook(set, book), 1);
  // The target is copied without change, hence the exact comparison.
  EXPECT_TRUE(std::equal(set.target.begin() + 42 * kLength, set.target.begin() + 43 * kLength,
                         book.rows.begin() + (kEntries - 1) * kLength));
}

TEST(TrainBarkUpdate, SetsWithoutVectorsAppendNothing) {
  std::mt19937 rng(20261233);
  BarkVectors merged;
  AppendBarkVectors(RandomVectors(rng, 3), merged);
  AppendBarkVectors(BarkVectors{}, merged);  // a clip without frames of the family
  // Merging the empty set must not overwrite the vector length taken from the first one.
  EXPECT_EQ(merged.length, kLength);
  EXPECT_EQ(merged.index.size(), 3u);
  EXPECT_EQ(merged.target.size(), 3u * kLength);
}

}  // namespace
}  // namespace vqf::train
