/*
 * Undoes the encoder's flattening value by value, with the same order of float operations whether
 * q is read ready-made or formed from shape and gain.
 */
#include "decoder/coefficient_rebuild.h"

namespace vqf {

void RebuildSpectrum(int count, const SpectrumParts &parts, float *spectrum) {
  for (int i = 0; i < count; ++i)
    spectrum[i] = (parts.normalised[i] * parts.bark_envelope[i] + parts.peak[i]) / parts.inverse_envelope[i];
}

void RebuildBlockSpectrum(int blocks, int block_length, const float *shape, const float *gain,
                          const SpectrumParts &parts, float *spectrum) {
  // p is not reset between blocks: with blocks of 128, block 3 covers 384 to 511.
  for (int b = 0, p = 0; b < blocks; ++b) {
    const float v = gain[b];
    for (int end = p + block_length; p < end; ++p) {
      const float q = shape[p] * v;
      spectrum[p] = (q * parts.bark_envelope[p] + parts.peak[p]) / parts.inverse_envelope[p];
    }
  }
}

}  // namespace vqf
