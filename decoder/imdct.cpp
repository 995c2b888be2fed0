#include "decoder/imdct.h"

#include "analysis/dsp_helpers.h"
#include "decoder/imdct_internal.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// Columns j .. `end` - 1 and their mirrors, one at a time.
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

// The transpose of the pre-rotation, at bin i of the FFT's output: h and
// lo, still with the negated imaginary part.
struct UnrotatedBin {
  float h, lo;
};

UnrotatedBin Unrotate(const MdctTables &t, const uint16_t *position, const MdctScratch &s, int i) {
  const float re = s.re[position[i]], im = s.im[position[i]];
  return {t.T5()[i] * re + t.T6()[i] * im, t.T5()[i] * im - t.T6()[i] * re};
}

// Transpose of the fold. The fold read every one of the 2L samples once;
// with e = L/8 the 2L samples fall into three runs, each filled four at a
// time from a rising bin f + k and a falling bin r - k:
//   b[base + 4k .. base + 4k + 3] = (s H_{f+k}, -s LO_{r-k}, s LO_{f+k}, -s H_{r-k}),
// s = +1 for the runs at 0 (f = e, r = 3e - 1, 2e steps) and 8e (f = 3e,
// r = e - 1, e steps), s = -1 for the run at 12e (f = 0, r = 4e - 1, e steps).
struct FoldRun {
  int base, rising, falling, steps;
  bool negated;
};

void FoldRuns(int e, FoldRun runs[3]) {
  runs[0] = {0, e, 3 * e - 1, 2 * e, false};
  runs[1] = {8 * e, 3 * e, e - 1, e, false};
  runs[2] = {12 * e, 0, 4 * e - 1, e, true};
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

#if defined(__x86_64__)
// Four columns or bins at a time. Each lane does the scalar code's float
// operations in its order (no fused multiply-add in SSE2, negation by the
// sign bit), so both forms give the same block. What is left over (fewer
// than four column pairs or run steps, in blocks shorter than 32) goes to
// the scalar code.
constexpr int kLanes = 4;

inline __m128 Reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
inline __m128 LoadReversed(const float *from) { return Reversed(_mm_loadu_ps(from)); }

struct ColumnLanes {
  __m128 own_re, own_im, mirror_re, mirror_im;
};

// Columns j .. j + 3.
ColumnLanes RotateColumns(const MdctTables &t, const float *x, int j) {
  const __m128 t1 = _mm_loadu_ps(t.T1() + j), t2 = _mm_loadu_ps(t.T2() + j);
  const __m128 t3 = _mm_loadu_ps(t.T3() + j), t4 = _mm_loadu_ps(t.T4() + j);
  const __m128 forward = _mm_loadu_ps(x + j), backward = LoadReversed(x + t.length - 4 - j);
  const __m128 h = _mm_add_ps(_mm_mul_ps(t1, forward), _mm_mul_ps(t2, backward));
  const __m128 g2 = _mm_sub_ps(_mm_mul_ps(t2, forward), _mm_mul_ps(t1, backward));
  const __m128 c = _mm_add_ps(_mm_mul_ps(t3, h), _mm_mul_ps(t4, g2));
  const __m128 g = _mm_sub_ps(_mm_mul_ps(t3, g2), _mm_mul_ps(t4, h));
  return {_mm_sub_ps(h, g), _mm_add_ps(c, g2), _mm_add_ps(h, g), _mm_sub_ps(c, g2)};
}

// Columns j .. j + 3 with mirrors L/2 - 4 - j .. L/2 - 1 - j, whose lanes
// run the other way. Returns the first column left for the scalar code.
int RotateInLanes(const MdctTables &t, const float *x, MdctScratch &s) {
  int j = 0;
  for (; j + kLanes <= t.half / 2; j += kLanes) {
    const int mirror = t.half - kLanes - j;
    const ColumnLanes own = RotateColumns(t, x, j), other = RotateColumns(t, x, mirror);
    _mm_storeu_ps(s.re + j, _mm_add_ps(own.own_re, Reversed(other.mirror_re)));
    _mm_storeu_ps(s.im + j, _mm_add_ps(own.own_im, Reversed(other.mirror_im)));
    _mm_storeu_ps(s.re + mirror, _mm_add_ps(other.own_re, Reversed(own.mirror_re)));
    _mm_storeu_ps(s.im + mirror, _mm_add_ps(other.own_im, Reversed(own.mirror_im)));
  }
  return j;
}

struct BinLanes {
  __m128 h, lo;
};

// Bins i .. i + 3, gathered from their FFT positions.
BinLanes UnrotateBins(const MdctTables &t, const uint16_t *position, const MdctScratch &s, int i) {
  const uint16_t *p = position + i;
  const __m128 re = _mm_setr_ps(s.re[p[0]], s.re[p[1]], s.re[p[2]], s.re[p[3]]);
  const __m128 im = _mm_setr_ps(s.im[p[0]], s.im[p[1]], s.im[p[2]], s.im[p[3]]);
  const __m128 t5 = _mm_loadu_ps(t.T5() + i), t6 = _mm_loadu_ps(t.T6() + i);
  return {_mm_add_ps(_mm_mul_ps(t5, re), _mm_mul_ps(t6, im)), _mm_sub_ps(_mm_mul_ps(t5, im), _mm_mul_ps(t6, re))};
}

// Steps k .. k + 3 of a run per iteration; returns the first step left.
int UnfoldRunLanes(const MdctTables &t, const uint16_t *position, const MdctScratch &s, const FoldRun &run, float *b) {
  const __m128 sign = _mm_set1_ps(-0.f);
  const __m128 up_sign = run.negated ? sign : _mm_setzero_ps(), down_sign = run.negated ? _mm_setzero_ps() : sign;
  int k = 0;
  for (; k + kLanes <= run.steps; k += kLanes) {
    const BinLanes up = UnrotateBins(t, position, s, run.rising + k);
    const BinLanes down = UnrotateBins(t, position, s, run.falling - k - (kLanes - 1));
    const __m128 up_h = _mm_xor_ps(up.h, up_sign), up_lo = _mm_xor_ps(up.lo, up_sign);
    const __m128 down_h = Reversed(_mm_xor_ps(down.h, down_sign));
    const __m128 down_lo = Reversed(_mm_xor_ps(down.lo, down_sign));
    // Lane l gives (up_h, down_lo, up_lo, down_h) at base + 4 (k + l).
    const __m128 up_low = _mm_unpacklo_ps(up_h, up_lo), down_low = _mm_unpacklo_ps(down_lo, down_h);
    const __m128 up_high = _mm_unpackhi_ps(up_h, up_lo), down_high = _mm_unpackhi_ps(down_lo, down_h);
    float *to = b + run.base + 4 * k;
    _mm_storeu_ps(to, _mm_unpacklo_ps(up_low, down_low));
    _mm_storeu_ps(to + 4, _mm_unpackhi_ps(up_low, down_low));
    _mm_storeu_ps(to + 8, _mm_unpacklo_ps(up_high, down_high));
    _mm_storeu_ps(to + 12, _mm_unpackhi_ps(up_high, down_high));
  }
  return k;
}
#endif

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

#if defined(__x86_64__)
void ImdctSse2(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
               const float *coefficients, float *block) {
  const MdctTables &t = tables.rotation;
  RotateInFrom(t, coefficients, RotateInLanes(t, coefficients, scratch), t.half / 2, scratch);
  fft842BitReversed(status, fft, t.log2_length - 1, scratch.re, scratch.im);
  FoldRun runs[3];
  FoldRuns(t.eighth, runs);
  for (const FoldRun &run : runs)
    UnfoldRunFrom(t, tables.fft_position, scratch, run, UnfoldRunLanes(t, tables.fft_position, scratch, run, block),
                  block);
}
#endif

void Imdct(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
           const float *coefficients, float *block) {
#if defined(__x86_64__)
  ImdctSse2(status, fft, tables, scratch, coefficients, block);
#else
  ImdctPortable(status, fft, tables, scratch, coefficients, block);
#endif
}

void SynthesizeFrame(Status &status, const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                     ImdctState &imdct, SynthesisState &synthesis, const float *spectrum, int window_type,
                     float *output) {
  if (window_type < 0 || window_type > 8) return;
  const int n = mode.FrameLength;
  const int blocks = BlockCount(mode, window_type);
  const int length = ShapeLength(mode, window_type);
  const ImdctTables &transform = TablesOf(imdct, FamilyOf(window_type));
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
