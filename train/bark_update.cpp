/*
 * Stores coded bark-envelope vectors, measures their weighted error and moves a codebook towards
 * them. Vectors lie back to back in flat arrays, vector i at i * length, and its codeword's row
 * starts at index * length in the book; the set and the book must therefore share one length, and
 * each index must be below entries. An update first averages, then measures the errors against the
 * new rows to re-seed the codewords that no vector chose.
 */
#include "train/bark_update.h"

#include <algorithm>

namespace vqf::train {
namespace {

std::size_t BarkCount(const BarkVectors &set) { return set.index.size(); }

double BarkError(const BarkVectors &set, const BarkBook &book, std::size_t i) {
  const std::size_t at = i * static_cast<std::size_t>(set.length);
  const float *y = book.rows.data() + static_cast<std::size_t>(set.index[i]) * book.length;
  double error = 0;
  for (int j = 0; j < set.length; ++j) {
    const double d = static_cast<double>(set.target[at + j]) - y[j];
    error += set.weight[at + j] * d * d;
  }
  return error;
}

}  // namespace

void AddBarkVector(BarkVectors &set, const float *target, const float *weight, int32_t index) {
  set.target.insert(set.target.end(), target, target + set.length);
  set.weight.insert(set.weight.end(), weight, weight + set.length);
  set.index.push_back(index);
}

void AppendBarkVectors(const BarkVectors &from, BarkVectors &to) {
  if (from.index.empty()) return;  // a set without vectors may not know its length
  to.length = from.length;
  to.target.insert(to.target.end(), from.target.begin(), from.target.end());
  to.weight.insert(to.weight.end(), from.weight.begin(), from.weight.end());
  to.index.insert(to.index.end(), from.index.begin(), from.index.end());
}

Distortion BarkDistortion(const BarkVectors &set, const BarkBook &book) {
  return DistortionOf(
      BarkCount(set), [&](std::size_t i) { return BarkError(set, book, i); }, set.weight, set.target);
}

int UpdateBarkBook(const BarkVectors &set, BarkBook &book) {
  const std::size_t values = static_cast<std::size_t>(book.entries) * book.length;
  std::vector<double> numerator(values, 0.0), denominator(values, 0.0);
  std::vector<bool> used(static_cast<std::size_t>(book.entries), false);
  for (std::size_t i = 0; i < BarkCount(set); ++i) {
    const std::size_t at = i * static_cast<std::size_t>(set.length);
    const std::size_t row = static_cast<std::size_t>(set.index[i]) * book.length;
    used[static_cast<std::size_t>(set.index[i])] = true;
    for (int j = 0; j < set.length; ++j) {
      numerator[row + j] += static_cast<double>(set.weight[at + j]) * set.target[at + j];
      denominator[row + j] += set.weight[at + j];
    }
  }
  // Targets 2 and 6 with weights 1 and 3 give (2 + 18) / 4 = 5. A value whose weights sum to zero
  // keeps its old number, which also avoids a division by zero.
  for (std::size_t n = 0; n < values; ++n)
    if (denominator[n] > 0) book.rows[n] = static_cast<float>(numerator[n] / denominator[n]);
  if (std::all_of(used.begin(), used.end(), [](bool u) { return u; })) return 0;

  std::vector<double> error(BarkCount(set));
  // Measured after the centroids have moved, so the ranking shows which vectors the updated book
  // still codes badly.
  for (std::size_t i = 0; i < error.size(); ++i) error[i] = BarkError(set, book, i);
  const std::vector<std::size_t> worst = LargestErrorFirst(error);
  int reseeded = 0;
  std::size_t next = 0;
  // Each unused codeword takes the next entry of the ranking. The loop also ends when the vectors
  // run out: 3 unused codewords and 2 vectors re-seed 2, and an empty set re-seeds none.
  for (int c = 0; c < book.entries && next < worst.size(); ++c) {
    if (used[static_cast<std::size_t>(c)]) continue;
    const float *t = set.target.data() + worst[next++] * static_cast<std::size_t>(set.length);
    std::copy(t, t + set.length, book.rows.begin() + static_cast<std::ptrdiff_t>(c) * book.length);
    ++reseeded;
  }
  return reseeded;
}

}  // namespace vqf::train
