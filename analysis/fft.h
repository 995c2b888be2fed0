// fft842: the encoder's one Fourier transform. In place, unscaled, positive
// exponent: X[k] = sum_t x[t] e^{+j 2 pi t k / n}, on separate real and
// imaginary float arrays of n = 2^m points. Radix-8 passes with a table of
// twiddle powers w^1..w^7, one radix-2 or radix-4 pass for the remainder,
// then bit reversal.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"
#include "report/messages.h"

namespace vqf {

// Entries of one twiddle row: cos(q theta) for q = 1..7, then sin(q theta).
constexpr int kTwiddleRow = 14;

// The largest transform: 8N points at the largest N.
constexpr int kMaxFftLog2 = 14;
static_assert((1 << kMaxFftLog2) == 8 * kMaxFrameLength, "transforms reach 8N points");

struct FftTables;

// One radix-8 decimation-in-frequency pass over n points with groups of
// 8 x span points: for each column j < span and group start g = j + t 8 span,
// the 8-point transform of a[g + r span] (r = 0 .. 7), its outputs q >= 1
// times w^q from twiddle row j x 8N / (8 span) (none for j = 0), output q
// stored at g + rev3(q) span.
using Radix8Pass = void (*)(const FftTables &tables, int n, int span, float *re, float *im);
// The last pass when m is not a multiple of 3: radix 2 or radix 4 over
// groups of neighbouring points.
using ShortPass = void (*)(int n, float *re, float *im);

struct FftTables {
  int frame_length;        // N of the mode the tables were built for
  // The fastest forms Simd() allows, all giving the same floats.
  Radix8Pass radix8_pass;
  // The first pass of a transform of real points: Radix8Pass on imaginary
  // parts all +0, which it does not read (im is written).
  Radix8Pass radix8_real_pass;
  ShortPass radix4_pass;
  ShortPass radix2_pass;
  // BinCosine[i] = cos(i x phi), phi = pi / 4N rounded to float, i = 0 .. 2N:
  // a quarter wave, so BinCosine[2N - k] = sin(k phi).
  float BinCosine[2 * kMaxFrameLength + 1];
  // Row k = 0 .. N: powers 1..7 of w = e^{j theta_k}, theta_k = 2 pi k / 8N.
  float twiddle[(kMaxFrameLength + 1) * kTwiddleRow];
  // The rows of the passes of span s = 8 .. N/4 (those of transforms up to
  // 2N points) by octets of columns, for loads of eight columns at once:
  // from octet_start[log2 s], octet o holds cos(q theta) of columns 8o ..
  // 8o + 7 for q = 1 .. 7, then their sin(q theta); column j is row j N / s.
  float twiddle_octets[kTwiddleRow * (kMaxFrameLength / 2 - 8)];
  int octet_start[kMaxFftLog2 + 1];
};

// The spans of the octet rows: 8 .. N/4.
constexpr int kSmallestOctetSpan = 8;
inline bool HasTwiddleOctets(const FftTables &tables, int span) {
  return span >= kSmallestOctetSpan && 4 * span <= tables.frame_length;
}

// Builds BinCosine for frame length N (in extended precision, stored as
// float) and chooses the forms of the passes.
void BuildCosineTable(int frame_length, FftTables &tables);
// Builds the twiddle rows from BinCosine, and their octets (call after
// BuildCosineTable).
void BuildTwiddleTable(FftTables &tables);

// Transforms n = 2^m points in place (natural order in and out). n must
// divide 8N of the tables. A negative m, or one past kMaxFftLog2, reports
// "-- Argorithm Error fft842\n" through status and leaves the data as it is.
void fft842(Status &status, const FftTables &tables, int m, float *re, float *im);

// fft842 without the final bit reversal: X[k] is left at position k with
// its m bits reversed, for a caller that reads the outputs through its own
// index table instead of exchanging them in place. The same floats as
// fft842.
void fft842BitReversed(Status &status, const FftTables &tables, int m, float *re, float *im);

// fft842BitReversed of re with every imaginary part +0: the same floats,
// with im only written (its first pass skips what zeros leave unchanged).
void fft842BitReversedReal(Status &status, const FftTables &tables, int m, float *re, float *im);

// positions[k] = k with its m bits reversed, k < count: where
// fft842BitReversed leaves X[k] of 2^m points.
void BitReversedPositions(int m, int count, uint16_t *positions);

}  // namespace vqf
