#include "decoder/imdct.h"

#include "analysis/dsp_helpers.h"
#include "base/cpu_features.h"
#include "decoder/imdct_internal.h"

namespace vqf {
namespace {

// Transpose of the analysis post-rotation: spreads X[j] and X[L - 1 - j]
// back onto bins j and L/2 - 1 - j. The transpose of the positive-exponent
// FFT is the negative-exponent one, which fft842 computes on conjugated
// data: the imaginary parts are kept negated from here to the unfold.
//
// Column j gives bin j the pair (h - g, c + g2) and bin L/2 - 1 - j the
// pair (h + g, c - g2); each bin is the sum of the pairs of its own column
// and of its mirror's, so a column and its mirror are done together and
// every bin is written once.
struct RotatedColumn {
  float own_re, own_im;        // onto bin j
  float mirror_re, mirror_im;  // onto bin L/2 - 1 - j
};

RotatedColumn RotateColumn(const MdctTables &t, const float *x, int j) {
  const float h = t.T1()[j] * x[j] + t.T2()[j] * x[t.length - 1 - j];
  const float g2 = t.T2()[j] * x[j] - t.T1()[j] * x[t.length - 1 - j];
  const float c = t.T3()[j] * h + t.T4()[j] * g2;
  const float g = t.T3()[j] * g2 - t.T4()[j] * h;
  return {h - g, c + g2, h + g, c - g2};
}

// The transpose of the pre-rotation, at bin i of the FFT's output: h and
// lo, still with the negated imaginary part.
struct UnrotatedBin {
  float h, lo;
};

UnrotatedBin Unrotate(const MdctTables &t, const uint16_t *position, const MdctScratch &s, int i) {
  const float re = s.re[position[i]], im = s.im[position[i]];
  return {t.T5()[i] * re + t.T6()[i] * im, t.T5()[i] * im - t.T6()[i] * re};
}

}  // namespace

void RotateInFrom(const MdctTables &t, const float *x, int j, int end, MdctScratch &s) {
  for (; j < end; ++j) {
    const int mirror = t.half - 1 - j;
    const RotatedColumn own = RotateColumn(t, x, j), other = RotateColumn(t, x, mirror);
    s.re[j] = own.own_re + other.mirror_re;
    s.im[j] = own.own_im + other.mirror_im;
    s.re[mirror] = other.own_re + own.mirror_re;
    s.im[mirror] = other.own_im + own.mirror_im;
  }
}

void UnfoldRunFrom(const MdctTables &t, const uint16_t *position, const MdctScratch &s, const FoldRun &run, int k,
                   float *b) {
  for (; k < run.steps; ++k) {
    UnrotatedBin up = Unrotate(t, position, s, run.rising + k), down = Unrotate(t, position, s, run.falling - k);
    if (run.negated) {
      up = {-up.h, -up.lo};
    } else {
      down = {-down.h, -down.lo};
    }
    float *to = b + run.base + 4 * k;
    to[0] = up.h;
    to[1] = down.lo;
    to[2] = up.lo;
    to[3] = down.h;
  }
}

namespace {


// Bit reversal of k in `bits` bits.
uint16_t Reverse(int k, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
  return static_cast<uint16_t>(r);
}

void BuildImdctTables(int length, ImdctTables &tables) {
  BuildMdctTables(length, tables.rotation);
  const int bits = tables.rotation.log2_length - 1;
  for (int k = 0; k < tables.rotation.half; ++k) tables.fft_position[k] = Reverse(k, bits);
}

void AddFloats(int n, const float *source, float *destination) {
  for (int i = 0; i < n; ++i) destination[i] += source[i];
}

}  // namespace

void BuildImdctState(const ModeParameters &mode, ImdctState &state) {
  BuildImdctTables(mode.FrameLength, state.long_tables);
  BuildImdctTables(mode.ShortLength, state.short_tables);
  BuildImdctTables(mode.MediumLength, state.medium_tables);
}

const ImdctTables &TablesOf(const ImdctState &state, BlockFamily family) {
  switch (family) {
    case BlockFamily::kShort: return state.short_tables;
    case BlockFamily::kMedium: return state.medium_tables;
    default: return state.long_tables;
  }
}

void ClearSynthesis(SynthesisState &state) {
  for (auto &channel : state.overlap)
    for (float &v : channel) v = 0.f;
}

void ImdctPortable(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
                   const float *coefficients, float *block) {
  const MdctTables &t = tables.rotation;
  RotateInFrom(t, coefficients, 0, t.half / 2, scratch);
  fft842BitReversed(status, fft, t.log2_length - 1, scratch.re, scratch.im);
  FoldRun runs[3];
  FoldRuns(t.eighth, runs);
  for (const FoldRun &run : runs) UnfoldRunFrom(t, tables.fft_position, scratch, run, 0, block);
}


void Imdct(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
           const float *coefficients, float *block) {
#if defined(__x86_64__)
  if (Simd().sse2) return ImdctSse2(status, fft, tables, scratch, coefficients, block);
#endif
  ImdctPortable(status, fft, tables, scratch, coefficients, block);
}

void SynthesizeFrame(Status &status, const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                     const ImdctState &imdct, ImdctScratch &scratch, SynthesisState &synthesis,
                     const float *spectrum, int window_type, float *output) {
  if (window_type < 0 || window_type > 8) return;
  const int n = mode.FrameLength;
  const int blocks = BlockCount(mode, window_type);
  const int length = ShapeLength(mode, window_type);
  const ImdctTables &transform = TablesOf(imdct, FamilyOf(window_type));
  float *accumulator = scratch.accumulator;
  for (int c = 0; c < mode.Channels; ++c) {
    CopyFloats(n, synthesis.overlap[c], accumulator);
    for (int i = n; i < 2 * n; ++i) accumulator[i] = 0.f;
    for (int j = 0; j < blocks; ++j) {
      Imdct(status, fft, transform, scratch.transform, spectrum + c * n + j * length, scratch.block);
      WindowBlock(mode, tables, BlockShape(window_type, j, blocks), scratch.block, scratch.block + length,
                  scratch.block);
      AddFloats(2 * length, scratch.block, accumulator + BlockOffset(mode, window_type, j));
    }
    CopyFloats(n, accumulator, output + c * n);
    CopyFloats(n, accumulator + n, synthesis.overlap[c]);
  }
}

}  // namespace vqf
