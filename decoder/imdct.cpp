#include "decoder/imdct.h"

#include "analysis/dsp_helpers.h"

namespace vqf {
namespace {

// Transpose of the analysis post-rotation: spreads X[j] and X[L - 1 - j]
// back onto bins j and L/2 - 1 - j. The transpose of the positive-exponent
// FFT is the negative-exponent one, which fft842 computes on conjugated
// data: the imaginary parts are kept negated from here to the unfold.
void RotateIn(const MdctTables &t, const float *x, MdctScratch &s) {
  float *re = s.re, *im = s.im;
  for (int j = 0; j < t.half; ++j) re[j] = im[j] = 0.f;
  for (int j = 0; j < t.half; ++j) {
    const int jp = t.half - 1 - j;
    const float h = t.T1[j] * x[j] + t.T2[j] * x[t.length - 1 - j];
    const float g2 = t.T2[j] * x[j] - t.T1[j] * x[t.length - 1 - j];
    const float c = t.T3[j] * h + t.T4[j] * g2;
    const float g = t.T3[j] * g2 - t.T4[j] * h;
    re[jp] += h + g;
    re[j] += h - g;
    im[jp] += c - g2;
    im[j] += c + g2;
  }
}

// Transpose of the pre-rotation and the fold. The fold reads every one of
// the 2L samples exactly once, so the unfold only assigns. im still holds
// the negated imaginary parts.
void RotateAndUnfold(const MdctTables &t, const MdctScratch &s, float *b) {
  const int l = t.length, e = t.eighth;
  for (int i = 0; i < t.half; ++i) {
    const float h = t.T5[i] * s.re[i] + t.T6[i] * s.im[i];
    const float lo = t.T5[i] * s.im[i] - t.T6[i] * s.re[i];
    if (i < e) {
      b[3 * l / 2 + 4 * i] = -h;
      b[3 * l / 2 - 1 - 4 * i] = -h;
      b[3 * l / 2 + 4 * i + 2] = -lo;
      b[3 * l / 2 - 3 - 4 * i] = -lo;
    } else if (i < 3 * e) {
      b[4 * i - l / 2] = h;
      b[3 * l / 2 - 1 - 4 * i] = -h;
      b[4 * i - l / 2 + 2] = lo;
      b[3 * l / 2 - 3 - 4 * i] = -lo;
    } else {
      b[7 * l / 2 - 1 - 4 * i] = h;
      b[4 * i - l / 2] = h;
      b[7 * l / 2 - 3 - 4 * i] = lo;
      b[4 * i - l / 2 + 2] = lo;
    }
  }
}

void AddFloats(int n, const float *source, float *destination) {
  for (int i = 0; i < n; ++i) destination[i] += source[i];
}

}  // namespace

void BuildImdctState(const ModeParameters &mode, ImdctState &state) { BuildMdctTableSet(mode, state.tables); }

void ClearSynthesis(SynthesisState &state) {
  for (auto &channel : state.overlap)
    for (float &v : channel) v = 0.f;
}

void Imdct(Status &status, const FftTables &fft, const MdctTables &tables, MdctScratch &scratch,
           const float *coefficients, float *block) {
  RotateIn(tables, coefficients, scratch);
  fft842(status, fft, tables.log2_length - 1, scratch.re, scratch.im);
  RotateAndUnfold(tables, scratch, block);
}

void SynthesizeFrame(Status &status, const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                     ImdctState &imdct, SynthesisState &synthesis, const float *spectrum, int window_type,
                     float *output) {
  if (window_type < 0 || window_type > 8) return;
  const int n = mode.FrameLength;
  const int blocks = BlockCount(mode, window_type);
  const int length = ShapeLength(mode, window_type);
  const MdctTables &transform = TablesOf(imdct.tables, FamilyOf(window_type));
  float *accumulator = imdct.accumulator;
  for (int c = 0; c < mode.Channels; ++c) {
    CopyFloats(n, synthesis.overlap[c], accumulator);
    for (int i = n; i < 2 * n; ++i) accumulator[i] = 0.f;
    for (int j = 0; j < blocks; ++j) {
      Imdct(status, fft, transform, imdct.scratch, spectrum + c * n + j * length, imdct.block);
      WindowBlock(mode, tables, BlockShape(window_type, j, blocks), imdct.block, imdct.block + length, imdct.block);
      AddFloats(2 * length, imdct.block, accumulator + BlockOffset(mode, window_type, j));
    }
    CopyFloats(n, accumulator, output + c * n);
    CopyFloats(n, accumulator + n, synthesis.overlap[c]);
  }
}

}  // namespace vqf
