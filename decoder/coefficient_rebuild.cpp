#include "decoder/coefficient_rebuild.h"

namespace vqf {

void RebuildSpectrum(int count, const SpectrumParts &parts, float *spectrum) {
  for (int i = 0; i < count; ++i)
    spectrum[i] = (parts.normalised[i] * parts.bark_envelope[i] + parts.peak[i]) / parts.inverse_envelope[i];
}

}  // namespace vqf
