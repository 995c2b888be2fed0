// Generalised Lloyd updates of a bark-envelope codebook. The envelope
// search codes each interleaved split of a block's band targets t' with the
// codeword c of least sum_j v[j] (t'[j] - y[c][j])^2 (v the band weights
// of the search); with the choices held fixed, the weighted centroid of the
// targets a codeword codes is the exact minimiser of that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "train/pair_update.h"

namespace vqf::train {

// A bark-envelope codebook in the database layout: entries codewords of
// length values.
struct BarkBook {
  int entries = 0;
  int length = 0;
  std::vector<float> rows;
};

// Split vectors as the envelope search saw them, with the codeword it chose.
struct BarkVectors {
  int length = 0;             // values per vector: the family's FW_CB_LEN
  std::vector<float> target;  // t' of every vector, back to back
  std::vector<float> weight;  // v, alongside
  std::vector<int32_t> index;
};

void AddBarkVector(BarkVectors &set, const float *target, const float *weight, int32_t index);
void AppendBarkVectors(const BarkVectors &from, BarkVectors &to);

// error = sum v (t' - y)^2 with the chosen codewords, energy = sum v t'^2.
Distortion BarkDistortion(const BarkVectors &set, const BarkBook &book);

// Every codeword that codes a vector of the set becomes the weighted
// centroid sum v t' / sum v of its vectors, value by value; every other one
// takes the target of the next vector of largest error. Returns the number
// of codewords re-seeded.
int UpdateBarkBook(const BarkVectors &set, BarkBook &book);

}  // namespace vqf::train
