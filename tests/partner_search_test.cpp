#include "vq/partner_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>


namespace vqf {
namespace {

struct Pair {
  int32_t word0 = 0, word1 = 0;
  float error = 0.f;
  std::vector<float> reconstruction;
  FloatCandidates list{};
};

// Two gaussian codebooks with their column copies, a target and a weight.
struct Case {
  int length;
  int stride;
  std::vector<float> rows[2];
  std::unique_ptr<ColumnCodebook> columns[2];
  std::vector<float> x, u, t;
  Case(std::mt19937 &rng, int length_, int stride_) : length(length_), stride(stride_) {
    std::normal_distribution<float> g(0.f, 1.f);
    std::uniform_real_distribution<float> weight(0.f, 4.f);
    for (int b = 0; b < 2; ++b) {
      rows[b].resize(static_cast<std::size_t>(kSearchEntries * stride));
      for (float &v : rows[b]) v = g(rng);
      // Columns past the sub-vector's length hold NaN: the searches must
      // not read them.
      columns[b] = std::make_unique<ColumnCodebook>();
      for (auto &column : columns[b]->values)
        for (float &v : column) v = std::numeric_limits<float>::quiet_NaN();
      BuildColumnCodebook(rows[b].data(), stride, length, *columns[b]);
    }
    for (int k = 0; k < length; ++k) {
      x.push_back(g(rng));
      u.push_back(weight(rng));
      t.push_back(u.back() * x.back());
    }
  }
  CodebookRef Ref(int book, int extra_bits) const { return {rows[book].data(), stride, nullptr, extra_bits}; }
  float Y(int book, int32_t word, int k) const {
    const float y = rows[book][static_cast<std::size_t>((word & 63) * stride + k)];
    return word & kPolarityBit ? -y : y;
  }
  // D of a pair, in double.
  double Distortion(int32_t word0, int32_t word1) const {
    double d = 0.0;
    for (int k = 0; k < length; ++k) {
      const double e = x[static_cast<std::size_t>(k)] - (static_cast<double>(Y(0, word0, k)) + Y(1, word1, k)) / 2.0;
      d += u[static_cast<std::size_t>(k)] * e * e;
    }
    return d;
  }
  Pair Search(PartnerForm form, int n, int extra0, int extra1) const {
    Pair p;
    p.reconstruction.resize(static_cast<std::size_t>(length));
    const PartnerSearchInput input = {length, n, t.data(), u.data()};
    p.error = SearchPartnersFloat(form, input, Ref(0, extra0), *columns[0], Ref(1, extra1), *columns[1], p.list,
                                  p.word0, p.word1, p.reconstruction.data());
    return p;
  }
};

struct Shape {
  int length, stride, n, extra0, extra1;  // extra bits 1: a polarity bit
};
// Odd kept counts too: the AVX-512 form sums kept entries in pairs and the
// last one alone.
const Shape kShapes[] = {{5, 94, 1, 1, 1},   {17, 96, 8, 1, 0},  {23, 94, 8, 0, 1},  {31, 96, 7, 1, 1},
                         {48, 96, 16, 0, 0}, {60, 94, 3, 0, 1},  {94, 94, 32, 1, 1}, {96, 96, 64, 1, 1}};

// The SIMD forms this processor runs.
std::vector<PartnerForm> SimdForms() {
  std::vector<PartnerForm> forms;
  for (PartnerForm form : {PartnerForm::kAvx2Fma, PartnerForm::kAvx512})
    if (RunsPartnerForm(form, ProcessorSimd())) forms.push_back(form);
  return forms;
}

const char *FormName(PartnerForm form) { return form == PartnerForm::kAvx512 ? "AVX-512" : "AVX2 and FMA"; }

// Against every partner (both polarities where the bit exists) of every
// kept entry, in double: the chosen pair is the best up to float rounding,
// its reconstruction is the half-sum of its rows, and the returned error is
// 4 D less the constant 4 sum u x^2.
TEST(PartnerSearch, TakesTheBestPartnerOfEveryKeptEntry) {
  std::mt19937 rng(2027u);
  for (const Shape &shape : kShapes) {
    for (int trial = 0; trial < 10; ++trial) {
      SCOPED_TRACE(testing::Message() << "length " << shape.length << " n " << shape.n << " trial " << trial);
      const Case c(rng, shape.length, shape.stride);
      const Pair p = c.Search(PartnerForm::kPortable, shape.n, shape.extra0, shape.extra1);
      EXPECT_EQ(p.list.count, shape.n);
      double best = std::numeric_limits<double>::infinity();
      for (int a = 0; a < p.list.count; ++a) {
        const int32_t word0 = p.list.entry[a] + (p.list.polarity[a] < 0 ? kPolarityBit : 0);
        for (int32_t word1 = 0; word1 < (shape.extra1 == 1 ? 128 : 64); ++word1)
          best = std::min(best, c.Distortion(word0, word1));
      }
      const double chosen = c.Distortion(p.word0, p.word1);
      EXPECT_LE(chosen, best * (1 + 1e-5) + 1e-6);
      double constant = 0.0;
      for (int k = 0; k < c.length; ++k) constant += 4.0 * c.u[k] * c.x[k] * c.x[k];
      EXPECT_NEAR(p.error, 4.0 * chosen - constant, 1e-4 * constant);
      for (int k = 0; k < c.length; ++k)
        EXPECT_FLOAT_EQ(p.reconstruction[k], (c.Y(0, p.word0, k) + c.Y(1, p.word1, k)) / 2.f);
      if (shape.extra0 != 1) {
        EXPECT_EQ(p.word0 & kPolarityBit, 0);
      }
      if (shape.extra1 != 1) {
        EXPECT_EQ(p.word1 & kPolarityBit, 0);
      }
    }
  }
}

// The SIMD sums are the portable loops lane for lane: the same words, the
// same reconstruction and the same error bits, zero weights and a zero
// target included.
TEST(PartnerSearch, FormsAgreeBitForBit) {
  const std::vector<PartnerForm> forms = SimdForms();
  if (forms.empty()) GTEST_SKIP() << "no SIMD form on this processor";
  std::mt19937 rng(77u);
  for (const Shape &shape : kShapes) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(testing::Message() << "length " << shape.length << " n " << shape.n << " trial " << trial);
      Case c(rng, shape.length, shape.stride);
      if (trial % 5 == 1) c.u.assign(c.u.size(), 0.f);
      if (trial % 5 == 2) c.t.assign(c.t.size(), 0.f);
      const Pair portable = c.Search(PartnerForm::kPortable, shape.n, shape.extra0, shape.extra1);
      for (PartnerForm form : forms) {
        SCOPED_TRACE(FormName(form));
        const Pair simd = c.Search(form, shape.n, shape.extra0, shape.extra1);
        EXPECT_EQ(simd.word0, portable.word0);
        EXPECT_EQ(simd.word1, portable.word1);
        EXPECT_EQ(simd.reconstruction, portable.reconstruction);
        EXPECT_EQ(std::memcmp(&simd.error, &portable.error, sizeof(float)), 0);
      }
    }
  }
}

// The entry sums of every form, bit for bit, at every length up to the
// longest (the codebook-0 sums only reach the result through the kept
// order, so a rounding apart there could hide behind the same words).
TEST(PartnerSearch, EntrySumsAgreeBitForBit) {
  const std::vector<PartnerForm> forms = SimdForms();
  if (forms.empty()) GTEST_SKIP() << "no SIMD form on this processor";
  std::mt19937 rng(5u);
  for (int length = 1; length <= kMaxSearchLength; length += 7) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const Case c(rng, length, kMaxSearchLength);
    EntrySums portable;
    ColumnEntrySums(PartnerForm::kPortable, length, c.t.data(), c.u.data(), *c.columns[0], portable);
    for (PartnerForm form : forms) {
      SCOPED_TRACE(FormName(form));
      EntrySums simd;
      ColumnEntrySums(form, length, c.t.data(), c.u.data(), *c.columns[0], simd);
      EXPECT_EQ(std::memcmp(portable.dot, simd.dot, sizeof portable.dot), 0);
      EXPECT_EQ(std::memcmp(portable.energy, simd.energy, sizeof portable.energy), 0);
    }
  }
}

}  // namespace
}  // namespace vqf
