#include "analysis/fft.h"

#include <cmath>
#include <utility>

#include "analysis/fft_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

struct Complex {
  float re;
  float im;
};

inline Complex Add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex Sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
// a e^{+j pi/2}
inline Complex TimesJ(Complex a) { return {-a.im, a.re}; }
// a e^{+j pi/4}
inline Complex TimesW8(Complex a) { return {(a.re - a.im) * kHalfSqrt2, (a.re + a.im) * kHalfSqrt2}; }
// a e^{+j 3pi/4}
inline Complex TimesW8Cubed(Complex a) { return {-(a.re + a.im) * kHalfSqrt2, (a.re - a.im) * kHalfSqrt2}; }

// Index pairs (t, r) with t < r and r = t's bits reversed, over every size
// 2^m, m = 1 .. kMaxFftLog2: half of the indices that are not their own
// reversal, 2^(m-1) - 2^(ceil(m/2)-1) for each m.
constexpr int ReversalPairCount() {
  int count = 0;
  for (int m = 1; m <= kMaxFftLog2; ++m) count += (1 << (m - 1)) - (1 << ((m + 1) / 2 - 1));
  return count;
}

// The exchanges that put 2^m points in natural order: pairs start[m] ..
// start[m + 1] - 1 of pair. A list instead of a running reversed counter:
// no branch per index.
struct ReversalPairs {
  uint16_t pair[ReversalPairCount()][2];
  int start[kMaxFftLog2 + 2];
};

// The pairs of 2^m points in increasing order of t, from a running
// reversed counter (r steps as t would if its bits were read backwards),
// appended at pairs.pair[at]; returns the count.
constexpr int AppendReversalPairs(int m, ReversalPairs &pairs, int at) {
  const int n = 1 << m;
  int count = 0;
  for (int t = 0, r = 0; t < n - 1; ++t) {
    if (t < r) {
      pairs.pair[at + count][0] = static_cast<uint16_t>(t);
      pairs.pair[at + count][1] = static_cast<uint16_t>(r);
      ++count;
    }
    int h = n / 2;
    while (h <= r) {
      r -= h;
      h /= 2;
    }
    r += h;
  }
  return count;
}

constexpr ReversalPairs MakeReversalPairs() {
  ReversalPairs pairs{};
  int at = 0;
  for (int m = 1; m <= kMaxFftLog2; ++m) {
    at += AppendReversalPairs(m, pairs, at);
    pairs.start[m + 1] = at;
  }
  return pairs;
}

// Made by the compiler: a run reads only the lists of the sizes it
// transforms, from the library's read-only data.
constexpr ReversalPairs kReversalPairs = MakeReversalPairs();

void BitReverse(int m, float *re, float *im) {
  for (int p = kReversalPairs.start[m]; p < kReversalPairs.start[m + 1]; ++p) {
    const int t = kReversalPairs.pair[p][0], r = kReversalPairs.pair[p][1];
    std::swap(re[t], re[r]);
    std::swap(im[t], im[r]);
  }
}

// The octets of every span HasTwiddleOctets takes, copied from the rows.
void BuildTwiddleOctets(FftTables &tables) {
  const int n = tables.frame_length;
  int at = 0;
  for (int log2_span = 0; log2_span <= kMaxFftLog2; ++log2_span) {
    const int span = 1 << log2_span;
    tables.octet_start[log2_span] = at;
    if (!HasTwiddleOctets(tables, span)) continue;
    for (int j = 0; j < span; ++j) {
      const float *row = tables.twiddle + j * (n / span) * kTwiddleRow;
      float *octet = tables.twiddle_octets + at + (j / 8) * 8 * kTwiddleRow;
      for (int e = 0; e < kTwiddleRow; ++e) octet[8 * e + j % 8] = row[e];
    }
    at += span * kTwiddleRow;
  }
}

}  // namespace

void Radix2PassPortable(int n, float *re, float *im) {
  for (int t = 0; t < n; t += 2) {
    const float r0 = re[t], i0 = im[t];
    re[t] = r0 + re[t + 1];
    im[t] = i0 + im[t + 1];
    re[t + 1] = r0 - re[t + 1];
    im[t + 1] = i0 - im[t + 1];
  }
}

void Radix4PassPortable(int n, float *re, float *im) {
  for (int t = 0; t < n; t += 4) {
    Complex z[4], y[4];
    for (int r = 0; r < 4; ++r) z[r] = {re[t + r], im[t + r]};
    Transform4(z, y);
    const int slot[4] = {0, 2, 1, 3};
    for (int q = 0; q < 4; ++q) {
      re[t + slot[q]] = y[q].re;
      im[t + slot[q]] = y[q].im;
    }
  }
}

void Radix8PassPortable(const FftTables &tables, int n, int span, float *re, float *im) {
  const int pass_length = 8 * span;
  const int row_step = 8 * tables.frame_length / pass_length;
  for (int j = 0; j < span; ++j) {
    const float *row = tables.twiddle + j * row_step * kTwiddleRow;
    for (int g = j; g < n; g += pass_length) {
      Complex x[8], y[8];
      for (int r = 0; r < 8; ++r) x[r] = {re[g + r * span], im[g + r * span]};
      Transform8(x, y);
      if (j != 0) {
        for (int q = 1; q < 8; ++q) {
          const float c = row[q - 1], s = row[7 + q - 1];
          y[q] = {y[q].re * c - y[q].im * s, y[q].re * s + y[q].im * c};
        }
      }
      for (int q = 0; q < 8; ++q) {
        const int at = g + kReverse3[q] * span;
        re[at] = y[q].re;
        im[at] = y[q].im;
      }
    }
  }
}

void Radix8RealPassByClearing(const FftTables &tables, int n, int span, float *re, float *im) {
  for (int t = 0; t < n; ++t) im[t] = 0.f;
  tables.radix8_pass(tables, n, span, re, im);
}

void SelectPasses(FftTables &tables) {
  tables.radix8_pass = Radix8PassPortable;
  tables.radix8_real_pass = Radix8RealPassByClearing;
  tables.radix4_pass = Radix4PassPortable;
  tables.radix2_pass = Radix2PassPortable;
#if defined(__x86_64__)
  if (Simd().sse2) tables.radix8_pass = Radix8PassSse2;
  if (Simd().avx2) {
    tables.radix8_pass = Radix8PassAvx2;
    tables.radix8_real_pass = Radix8RealPassAvx2;
    tables.radix4_pass = Radix4PassAvx2;
    tables.radix2_pass = Radix2PassAvx2;
  }
#endif
}

void BuildCosineTable(int frame_length, FftTables &tables) {
  tables.frame_length = frame_length;
  SelectPasses(tables);
  // i phi is exact in double (a float times i <= 4096), and the double
  // cosine rounds to the float the extended one gives at every N of the
  // format (the tests hold it to that), at a fraction of the cost: the
  // extended functions reduce their arguments in software.
  const double phi = static_cast<float>(kPi / (4.0L * frame_length));
  for (int i = 0; i <= 2 * frame_length; ++i) tables.BinCosine[i] = static_cast<float>(std::cos(i * phi));
}

void BuildTwiddleTable(FftTables &tables) {
  const int n = tables.frame_length;
  for (int k = 0; k <= n; ++k) {
    // w^q for q = 1 .. 7, as (re, im) pairs kept in extended precision.
    long double wr[8], wi[8];
    wr[1] = tables.BinCosine[k];
    wi[1] = tables.BinCosine[2 * n - k];
    const int left[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    const int right[8] = {0, 0, 1, 2, 2, 3, 3, 4};
    for (int q = 2; q < 8; ++q) {
      const int a = left[q], b = right[q];
      wr[q] = wr[a] * wr[b] - wi[a] * wi[b];
      wi[q] = wr[a] * wi[b] + wi[a] * wr[b];
    }
    float *row = tables.twiddle + k * kTwiddleRow;
    for (int q = 1; q < 8; ++q) {
      row[q - 1] = static_cast<float>(wr[q]);
      row[7 + q - 1] = static_cast<float>(wi[q]);
    }
  }
  BuildTwiddleOctets(tables);
}

void fft842BitReversed(Status &status, const FftTables &tables, int m, float *re, float *im) {
  if (m < 0 || m > kMaxFftLog2) {
    ReportText(status, "-- Argorithm Error fft842\n");
    return;
  }
  const int n = 1 << m;
  for (int i = 0; i < m / 3; ++i) tables.radix8_pass(tables, n, 1 << (m - 3 * (i + 1)), re, im);
  if (m % 3 == 1) tables.radix2_pass(n, re, im);
  if (m % 3 == 2) tables.radix4_pass(n, re, im);
}

void fft842BitReversedReal(Status &status, const FftTables &tables, int m, float *re, float *im) {
  if (m < 3 || m > kMaxFftLog2) {
    if (m >= 0 && m <= kMaxFftLog2) {
      for (int t = 0; t < (1 << m); ++t) im[t] = 0.f;
    }
    fft842BitReversed(status, tables, m, re, im);
    return;
  }
  const int n = 1 << m;
  tables.radix8_real_pass(tables, n, n / 8, re, im);
  for (int i = 1; i < m / 3; ++i) tables.radix8_pass(tables, n, 1 << (m - 3 * (i + 1)), re, im);
  if (m % 3 == 1) tables.radix2_pass(n, re, im);
  if (m % 3 == 2) tables.radix4_pass(n, re, im);
}

void BitReversedPositions(int m, int count, uint16_t *positions) {
  for (int k = 0; k < count; ++k) {
    int r = 0;
    for (int b = 0; b < m; ++b) r |= ((k >> b) & 1) << (m - 1 - b);
    positions[k] = static_cast<uint16_t>(r);
  }
}

void fft842(Status &status, const FftTables &tables, int m, float *re, float *im) {
  fft842BitReversed(status, tables, m, re, im);
  // An m out of range was reported there, and the data left as it was.
  if (m >= 0 && m <= kMaxFftLog2) BitReverse(m, re, im);
}

}  // namespace vqf
