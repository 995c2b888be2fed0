// Generalised Lloyd updates of a conjugate codebook pair. A sub-vector that
// the pair codes with the words (e0, s0), (e1, s1) is rebuilt as the
// half-sum
//   r[k] = (s0 y0[e0][k] + s1 y1[e1][k]) / 2
// and costs the weighted error sum_k u[k] (x[k] - r[k])^2, the quantity the
// encoder's pair search minimises (u = w^2, x the normalised spectrum at the
// sub-vector's interleaved positions). With the words and the partner book
// held fixed, that error is a separate quadratic in every value of every
// codeword, so each update here is the exact weighted least-squares
// solution and never raises the error of the set it was computed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vqf::train {

constexpr int kPairEntries = 64;
// The largest codeword magnitude whose square the encoder's 16-bit square
// table still holds exactly: trunc(y^2 / 4096) <= 32767.
constexpr float kMaxCodewordMagnitude = 11585.0f;

// One family's codebook pair in the database layout: 64 codewords of
// `length` values each, book after book.
struct PairBooks {
  int length = 0;
  std::vector<float> rows[2];
};

// Sub-vectors as the pair's search saw them, with the words it chose.
struct ShapeVectors {
  std::vector<float> target;          // x of every vector, back to back
  std::vector<float> weight;          // u = w^2, alongside
  std::vector<std::size_t> start{0};  // vector i holds [start[i], start[i + 1])
  std::vector<int32_t> word[2];       // entry in bits 0-5, bit 6 set for a negative polarity
};

inline std::size_t VectorCount(const ShapeVectors &set) { return set.word[0].size(); }
void AddVector(ShapeVectors &set, const float *target, const float *weight, int length, int32_t word0, int32_t word1);
void AppendVectors(const ShapeVectors &from, ShapeVectors &to);

// Sums over a set: error = sum u (x - r)^2, energy = sum u x^2.
struct Distortion {
  double error = 0;
  double energy = 0;
  std::size_t vectors = 0;
};
Distortion PairDistortion(const ShapeVectors &set, const PairBooks &books);
// The distortion of count vectors, vector i's error being error_of(i),
// against the energy of their values (weight[n] x target[n]^2 summed).
template <typename ErrorOf>
Distortion DistortionOf(std::size_t count, ErrorOf error_of, const std::vector<float> &weight,
                        const std::vector<float> &target) {
  Distortion d;
  d.vectors = count;
  for (std::size_t i = 0; i < count; ++i) d.error += error_of(i);
  for (std::size_t n = 0; n < target.size(); ++n) d.energy += static_cast<double>(weight[n]) * target[n] * target[n];
  return d;
}
// 10 log10(energy / error): the weighted signal-to-error ratio of the set.
double WeightedSnrDb(const Distortion &d);

// The indices of error, largest error first (ties by index, so the order
// is fixed): the vectors that re-seeding takes in turn.
std::vector<std::size_t> LargestErrorFirst(const std::vector<double> &error);

// Book 0 or 1: every value k of every codeword e that codes at least one
// vector of length > k becomes
//   y[e][k] = sum u[k] s (2 x[k] - s' y'[e'][k]) / sum u[k]
// over those vectors (s its polarity, (e', s') the partner's word), limited
// to +-kMaxCodewordMagnitude. Values that no vector reaches stay.
void UpdateBook(const ShapeVectors &set, int book, PairBooks &books);

// How many vectors of the set each codeword of the book codes.
std::vector<std::size_t> CodewordUse(const ShapeVectors &set, int book);

// Gives every codeword that codes no vector of the set a new value: the
// vectors with the largest error are taken in turn, one per codeword, and
// the codeword becomes the one that, with positive polarity and the
// vector's partner, rebuilds it exactly (y = 2 x - s' y', limited). Values
// past the vector's length stay. Returns the number of codewords re-seeded.
int ReseedUnusedCodewords(const ShapeVectors &set, PairBooks &books);

// One update of the pair on a set: `rounds` alternations of book 0 and
// book 1, then the re-seeding. Returns the codewords re-seeded.
int UpdatePair(const ShapeVectors &set, int rounds, PairBooks &books);

}  // namespace vqf::train
