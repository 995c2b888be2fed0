// The decoder's post-filter. The quantizer's weighted search spends its
// bits where the decoded envelope is high and leaves the low-envelope
// regions (the valleys between formants, the weak upper bands) short of
// energy, often with whole runs of coefficients near zero; heard, that is
// a dull, holey sound. The post-filter tilts every rebuilt block gently
// towards a flatter shape, against its own decoded envelope, and scales the
// block back to the energy it had, so the weak regions come back up by a
// few dB at the cost of as much on the peaks. The exact rebuild, which the
// encoder's analysis-by-synthesis assumes, is what comes in; only the
// output samples see the change, never a predictor or a history.
#pragma once

#include "decoder/coefficient_rebuild.h"
#include "modes/mode_params.h"

namespace vqf {

// Log envelope of one block, kept between calls so that a frame allocates
// nothing.
struct PostFilterScratch {
  float log_envelope[kMaxFrameLength];
};

// Filters blocks of block_length coefficients of spectrum (one after the
// other, as the rebuild laid them) in place, with the amplitude envelope
// Env = V / E of parts (bark envelope and inverse envelope at the same
// positions): coefficient k of a block is scaled by (Env_k / G)^alpha, G
// the block's geometric mean envelope, alpha the exponent, the factor
// bounded to [kPostFilterLowest, kPostFilterHighest]; then the block by the
// one factor that restores its energy. parts.normalised and parts.peak are
// not read. A silent block stays silent.
constexpr float kPostFilterLowest = 0.3f;
constexpr float kPostFilterHighest = 1.5f;
void PostFilterBlocks(float exponent, int blocks, int block_length, const SpectrumParts &parts, float *spectrum,
                      PostFilterScratch &scratch);

// The exponent of a mode, chosen on the PEAQ grades of music clips: -0.05
// lifts the weak regions of the modes with few bits per band by as much as
// they need (against -0.03, up to +0.34 at 8 kHz); the 44.1 kHz modes and
// 22.05 kHz at 32 kbit/s per channel, which leave fewer holes, grade best
// with the gentler -0.03 (+0.04 to +0.06 against -0.05).
constexpr float kPostFilterExponent = -0.05f;
constexpr float kGentlePostFilterExponent = -0.03f;
float PostFilterExponent(const ModeParameters &mode);

}  // namespace vqf
