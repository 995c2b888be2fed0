// The inverse envelope's bin products in a scalar, an SSE2 and an AVX form
// that give the same floats.
#pragma once

namespace vqf {

// What the bins of one block envelope share: bin i of M sits at
// x = BinCosine[stride (2i + 1)] = cos(pi (i + 1/2) / M), M = length.
struct EnvelopeBins {
  const float *bin_cosine;
  int stride;
  int length;
  int order;
  const double *twice_cos;  // 2 cos(lsp[j]), j < order
};

#if defined(__x86_64__)
// Bins i .. of the first half and their mirrors in groups of four (SSE2)
// or eight (AVX), from bin `first` while a whole group fits below M/2;
// returns the first bin left. Only where Simd() has the set (AVX: avx2).
int EnvelopeBinGroupsSse2(const EnvelopeBins &bins, int first, float *envelope);
int EnvelopeBinGroupsAvx(const EnvelopeBins &bins, int first, float *envelope);
#endif

}  // namespace vqf
