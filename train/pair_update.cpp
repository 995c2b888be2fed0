/*
 * Fits two codebooks to weighted vectors whose codewords are already chosen, by alternating least
 * squares. UpdatePair solves book 0 with book 1 fixed, then book 1 against the new book 0, and at
 * the end fills the codewords that code nothing from the worst-coded vectors. The words in the set
 * are read but not changed by this, so a re-seeded codeword codes nothing until the words are
 * chosen anew. The set's arrays run in parallel and must grow together.
 */
#include "train/pair_update.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vqf::train {
namespace {

constexpr int32_t kEntryMask = 63;
constexpr int32_t kNegativePolarity = 64;

// Word 69 is 64 + 5, so entry 5 with polarity -1; word 5 is the same entry with polarity +1.
int EntryOf(int32_t word) { return word & kEntryMask; }
double PolarityOf(int32_t word) { return (word & kNegativePolarity) != 0 ? -1.0 : 1.0; }

const float *Codeword(const PairBooks &books, int book, int32_t word) {
  return books.rows[book].data() + static_cast<std::size_t>(EntryOf(word)) * books.length;
}

float Limited(double value) {
  return static_cast<float>(
      std::clamp(value, -static_cast<double>(kMaxCodewordMagnitude), static_cast<double>(kMaxCodewordMagnitude)));
}

int LengthOf(const ShapeVectors &set, std::size_t i) { return static_cast<int>(set.start[i + 1] - set.start[i]); }

double VectorError(const ShapeVectors &set, const PairBooks &books, std::size_t i) {
  const float *x = set.target.data() + set.start[i];
  const float *u = set.weight.data() + set.start[i];
  const float *y0 = Codeword(books, 0, set.word[0][i]);
  const float *y1 = Codeword(books, 1, set.word[1][i]);
  const double s0 = PolarityOf(set.word[0][i]), s1 = PolarityOf(set.word[1][i]);
  double error = 0;
  // The loop stops at the vector's own length, which may be less than the codeword's; the
  // codeword's tail then costs nothing.
  for (int k = 0; k < LengthOf(set, i); ++k) {
    const double e = x[k] - (s0 * y0[k] + s1 * y1[k]) / 2;
    error += u[k] * e * e;
  }
  return error;
}

// Vector indices, largest error first.
std::vector<std::size_t> WorstFirst(const ShapeVectors &set, const PairBooks &books) {
  std::vector<double> error(VectorCount(set));
  for (std::size_t i = 0; i < error.size(); ++i) error[i] = VectorError(set, books, i);
  return LargestErrorFirst(error);
}

}  // namespace

void AddVector(ShapeVectors &set, const float *target, const float *weight, int length, int32_t word0, int32_t word1) {
  set.target.insert(set.target.end(), target, target + length);
  set.weight.insert(set.weight.end(), weight, weight + length);
  set.start.push_back(set.target.size());
  set.word[0].push_back(word0);
  set.word[1].push_back(word1);
}

void AppendVectors(const ShapeVectors &from, ShapeVectors &to) {
  // Taken before the insertion, since it shifts the incoming starts. With 10 values present,
  // starts 0, 4, 9 add 14 and 19; the leading 0 is skipped because the last start already marks
  // that place.
  const std::size_t base = to.target.size();
  to.target.insert(to.target.end(), from.target.begin(), from.target.end());
  to.weight.insert(to.weight.end(), from.weight.begin(), from.weight.end());
  for (std::size_t i = 1; i < from.start.size(); ++i) to.start.push_back(base + from.start[i]);
  for (int b = 0; b < 2; ++b) to.word[b].insert(to.word[b].end(), from.word[b].begin(), from.word[b].end());
}

Distortion PairDistortion(const ShapeVectors &set, const PairBooks &books) {
  return DistortionOf(
      VectorCount(set), [&](std::size_t i) { return VectorError(set, books, i); }, set.weight, set.target);
}

std::vector<std::size_t> LargestErrorFirst(const std::vector<double> &error) {
  std::vector<std::size_t> order(error.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return error[a] > error[b]; });
  return order;
}

// The tiny terms keep a zero error from dividing by zero and give an empty set 0 dB.
double WeightedSnrDb(const Distortion &d) { return 10.0 * std::log10((d.energy + 1e-30) / (d.error + 1e-30)); }

void UpdateBook(const ShapeVectors &set, int book, PairBooks &books) {
  const int partner = 1 - book;
  const std::size_t values = static_cast<std::size_t>(kPairEntries) * books.length;
  std::vector<double> numerator(values, 0.0), denominator(values, 0.0);
  for (std::size_t i = 0; i < VectorCount(set); ++i) {
    const float *x = set.target.data() + set.start[i];
    const float *u = set.weight.data() + set.start[i];
    const float *other = Codeword(books, partner, set.word[partner][i]);
    const double s = PolarityOf(set.word[book][i]), s_other = PolarityOf(set.word[partner][i]);
    const std::size_t row = static_cast<std::size_t>(EntryOf(set.word[book][i])) * books.length;
    for (int k = 0; k < LengthOf(set, i); ++k) {
      // With x = 100, a signed partner value of 60 and s = -1, the vector asks for -(200 - 60) =
      // -140, and (140 + 60) / 2 is 100 again.
      numerator[row + k] += u[k] * s * (2.0 * x[k] - s_other * other[k]);
      denominator[row + k] += u[k];
    }
  }
  // A zero weight sum means that nothing constrains the value, so it keeps its old one instead of
  // becoming 0 / 0.
  for (std::size_t n = 0; n < values; ++n)
    if (denominator[n] > 0) books.rows[book][n] = Limited(numerator[n] / denominator[n]);
}

std::vector<std::size_t> CodewordUse(const ShapeVectors &set, int book) {
  std::vector<std::size_t> use(kPairEntries, 0);
  for (int32_t word : set.word[book]) ++use[static_cast<std::size_t>(EntryOf(word))];
  return use;
}

int ReseedUnusedCodewords(const ShapeVectors &set, PairBooks &books) {
  const std::vector<std::size_t> use[2] = {CodewordUse(set, 0), CodewordUse(set, 1)};
  const auto unused = [](const std::vector<std::size_t> &n) { return std::count(n.begin(), n.end(), 0u) > 0; };
  if (!unused(use[0]) && !unused(use[1])) return 0;
  const std::vector<std::size_t> worst = WorstFirst(set, books);
  std::size_t next = 0;
  int reseeded = 0;
  for (int book = 0; book < 2; ++book) {
    const int partner = 1 - book;
    for (int e = 0; e < kPairEntries && next < worst.size(); ++e) {
      if (use[book][static_cast<std::size_t>(e)] > 0) continue;
      // The position runs on across both books, so a vector seeds at most one codeword; when the
      // vectors run out, the remaining unused codewords stay as they are.
      const std::size_t i = worst[next++];
      const float *x = set.target.data() + set.start[i];
      // This partner codeword codes the vector, so its use count is above zero and re-seeding has
      // not touched it, even when book 0 was re-seeded just before.
      const float *other = Codeword(books, partner, set.word[partner][i]);
      const double s_other = PolarityOf(set.word[partner][i]);
      float *y = books.rows[book].data() + static_cast<std::size_t>(e) * books.length;
      for (int k = 0; k < LengthOf(set, i); ++k) y[k] = Limited(2.0 * x[k] - s_other * other[k]);
      ++reseeded;
    }
  }
  return reseeded;
}

int UpdatePair(const ShapeVectors &set, int rounds, PairBooks &books) {
  for (int r = 0; r < rounds; ++r) {
    UpdateBook(set, 0, books);
    UpdateBook(set, 1, books);
  }
  // Once after the rounds is enough: an unused codeword gathers no weight in UpdateBook, so the
  // rounds neither read nor change it.
  return ReseedUnusedCodewords(set, books);
}

}  // namespace vqf::train
