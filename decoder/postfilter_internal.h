// The post-filter in a portable and an SSE2 form that give the same floats;
// PostFilterBlocks runs the SSE2 form on x86-64 (part of its baseline).
#pragma once

#include "decoder/postfilter.h"

namespace vqf {

// Both forms take the logarithm and the power from the same bounded
// polynomials (not libm, which costs a call per coefficient) and sum in the
// same four double lanes: value k of a block into lane k mod 4, the lanes
// then added as (0 + 1) + (2 + 3).
void PostFilterBlocksPortable(int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                              PostFilterScratch &scratch);
#if defined(__x86_64__)
// Four coefficients at a time.
void PostFilterBlocksSse2(int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                          PostFilterScratch &scratch);
#endif

}  // namespace vqf
