/*
 * Turns each channel's samples into MDCT coefficients: the window type fixes the block family,
 * count and length, then every block is windowed, folded to half as many complex points as
 * coefficients, passed through an FFT and rotated out into the spectrum. Rotation tables depend on
 * the block length alone, so they are built before any frame and shared between states with the
 * same three lengths, while the work arrays belong to the calling thread. BuildMdctState must have
 * succeeded before MdctStage runs, because the stage uses the tables without checking for them.
 */
#include "analysis/mdct.h"

#include <cmath>
#include <memory>
#include <new>
#include <tuple>

#include "analysis/dsp_helpers.h"
#include "analysis/mdct_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// The two edges of a window are chosen independently, so a long block can meet a short or medium
// neighbour on one side and keep its full overlap on the other.
enum class Edge { kLong, kMedium, kShort };

// Left and right edge of each window shape 0 .. 8.
constexpr Edge kShapeEdges[9][2] = {
    {Edge::kLong, Edge::kLong},   {Edge::kLong, Edge::kShort},   {Edge::kShort, Edge::kShort},
    {Edge::kShort, Edge::kLong},  {Edge::kShort, Edge::kMedium}, {Edge::kMedium, Edge::kLong},
    {Edge::kLong, Edge::kMedium}, {Edge::kMedium, Edge::kShort}, {Edge::kMedium, Edge::kMedium},
};

// Guards the nine rows of kShapeEdges: WindowBlock indexes that table with the shape directly.
bool IsShape(int shape) { return shape >= 0 && shape <= 8; }

// The overlap is the width of the slope, not of the block. A short edge covers only half of Ns:
// with Ns = 128 it is 64 samples, leaving 32 zeros and 32 unchanged samples in that half of a
// short block.
int Overlap(const ModeParameters &mode, Edge edge) {
  switch (edge) {
    case Edge::kLong:
      return mode.FrameLength;
    case Edge::kMedium:
      return mode.MediumLength;
    case Edge::kShort:
      return mode.ShortLength / 2;
  }
  return 0;
}

// The rising slope of an edge; only its first Overlap() entries are read.
const float *Slope(const ModeTables &tables, Edge edge) {
  switch (edge) {
    case Edge::kLong:
      return tables.LongSine;
    case Edge::kMedium:
      return tables.MediumSine;
    case Edge::kShort:
      return tables.ShortSine;
  }
  return tables.LongSine;
}

void SetZero(int n, float *destination) {
  for (int i = 0; i < n; ++i) destination[i] = 0.f;
}

// Multiplies the complex value h - i lo by cos a + i sin a, where a = 2 pi i / L; T6 already holds
// the negated sine, which accounts for the signs here.
inline void PreRotate(const MdctTables &t, int i, float h, float lo, MdctScratch &s) {
  s.re[i] = h * t.T5()[i] - lo * t.T6()[i];
  s.im[i] = -h * t.T6()[i] - lo * t.T5()[i];
}

}  // namespace

// The three ranges of i fold the block's four quarters pairwise.
void FoldAndRotatePortable(const MdctTables &t, const float *b, MdctScratch &s) {
  const int l = t.length, e = t.eighth;
  // The ranges split where an index would leave the block: 3L/2 + 4i reaches 2L at i = L/8. For L
  // = 8, i = 0 reads samples 12, 11, 14 and 9; i = 1 and 2 read 0 to 7; i = 3 reads 15, 8, 13 and
  // 10, so each of the 16 samples is used once.
  for (int i = 0; i < e; ++i)
    PreRotate(t, i, -b[3 * l / 2 + 4 * i] - b[3 * l / 2 - 1 - 4 * i],
              -b[3 * l / 2 + 4 * i + 2] - b[3 * l / 2 - 3 - 4 * i], s);
  for (int i = e; i < 3 * e; ++i)
    PreRotate(t, i, b[4 * i - l / 2] - b[3 * l / 2 - 1 - 4 * i], b[4 * i - l / 2 + 2] - b[3 * l / 2 - 3 - 4 * i], s);
  for (int i = 3 * e; i < t.half; ++i)
    PreRotate(t, i, b[7 * l / 2 - 1 - 4 * i] + b[4 * i - l / 2], b[7 * l / 2 - 3 - 4 * i] + b[4 * i - l / 2 + 2], s);
}

// The bins lie bit-reversed; the reversal of L/2 - 1 - j (every bit of j
// flipped) is L/2 - 1 minus that of j.
void RotateOutPortable(const MdctTables &t, const MdctScratch &s, float *x) {
  const float *re = s.re, *im = s.im;
  for (int j = 0; j < t.half; ++j) {
    // For L = 8 the positions are 0, 2, 1, 3: j = 1 finds its bin at k = 2 and its partner, bin 2,
    // at kp = 1, then fills x[1] and x[6]. Half the range of j therefore fills all L outputs.
    const int k = t.fft_position[j], kp = t.half - 1 - k;
    const float c = -im[k] - im[kp];
    const float g = re[kp] - re[k];
    const float h = re[kp] + re[k] + c * t.T3()[j] - g * t.T4()[j];
    const float g2 = g * t.T3()[j] + c * t.T4()[j] + (im[kp] - im[k]);
    x[j] = t.T1()[j] * h + t.T2()[j] * g2;
    x[t.length - 1 - j] = t.T2()[j] * h - t.T1()[j] * g2;
  }
}

void BuildMdctTables(int length, MdctTables &tables) {
  tables.length = length;
  tables.half = length / 2;
  tables.eighth = length / 8;
  // The small addend keeps the cast from truncating to one too few when the quotient of logarithms
  // lands just below a whole number, such as 10.9999999 for 2048.
  tables.log2_length = static_cast<int>(std::log(static_cast<double>(length)) / std::log(2.0) + 0.00001);
  // The two odd-angle steps are single-precision values, the even step a
  // double one. The definition takes the angles, sines and products in
  // extended precision; in double they round to the same floats at every
  // block length 8 .. 2048 (the tests hold them to that) and cost far less,
  // the extended functions reducing their arguments in software.
  const double scale = 0.5 * static_cast<float>(2.0 / std::sqrt(2.0 * length));
  const double quarter_step = static_cast<float>(kPi / (4.0L * length));
  const double odd_step = static_cast<float>(kPi / length);
  const double even_step = static_cast<double>(2.0L * kPi / length);
  // The tables are packed by this length's own half, matching the offsets in T1() to T6(). Any
  // change of layout has to be made in both places.
  float *t1 = tables.rotation, *t2 = t1 + tables.half, *t3 = t2 + tables.half;
  float *t4 = t3 + tables.half, *t5 = t4 + tables.half, *t6 = t5 + tables.half;
  for (int i = 0; i < tables.half; ++i) {
    // The transform's normalisation is folded into T1 and T2, so the output rotation needs no
    // extra multiply. For L = 2048, 2 / sqrt(4096) is 1/32 and scale is 1/64.
    t1[i] = static_cast<float>(scale * std::cos((2 * i + 1) * quarter_step));
    t2[i] = static_cast<float>(scale * std::sin((2 * i + 1) * quarter_step));
    t3[i] = static_cast<float>(std::cos((2 * i + 1) * odd_step));
    t4[i] = static_cast<float>(-std::sin((2 * i + 1) * odd_step));
    t5[i] = static_cast<float>(std::cos(i * even_step));
    t6[i] = static_cast<float>(-std::sin(i * even_step));
  }
  BitReversedPositions(tables.log2_length - 1, tables.half, tables.fft_position);
  tables.avx2 = Simd().avx2;
}

void BuildMdctTableSet(const ModeParameters &mode, MdctTableSet &set) {
  BuildMdctTables(mode.FrameLength, set.long_tables);
  BuildMdctTables(mode.ShortLength, set.short_tables);
  BuildMdctTables(mode.MediumLength, set.medium_tables);
}

bool BuildMdctState(const ModeParameters &mode, MdctState &state) {
  static auto *held = new SharedTableRegistry<std::tuple<int, int, int>, MdctTableSet>;  // never destroyed
  // The key must name everything the tables depend on. BuildMdctTables reads only a length from
  // its caller, so the three lengths suffice, and modes that differ in other settings can share a
  // set.
  state.tables.Reset(held->Acquire({mode.FrameLength, mode.ShortLength, mode.MediumLength},
                                   [&mode](bool &) -> std::shared_ptr<const MdctTableSet> {
                                     std::shared_ptr<MdctTableSet> set(new (std::nothrow) MdctTableSet);
                                     if (set != nullptr) BuildMdctTableSet(mode, *set);
                                     return set;
                                   }));
  return state.tables.get() != nullptr;
}

const MdctTables &TablesOf(const MdctTableSet &set, BlockFamily family) {
  switch (family) {
    case BlockFamily::kShort:
      return set.short_tables;
    case BlockFamily::kMedium:
      return set.medium_tables;
    case BlockFamily::kLong:
      break;
  }
  return set.long_tables;
}

int ShapeLength(const ModeParameters &mode, int shape) {
  switch (FamilyOf(shape)) {
    case BlockFamily::kShort:
      return mode.ShortLength;
    case BlockFamily::kMedium:
      return mode.MediumLength;
    case BlockFamily::kLong:
      break;
  }
  return mode.FrameLength;
}

int BlockCount(const ModeParameters &mode, int window_type) {
  switch (FamilyOf(window_type)) {
    case BlockFamily::kShort:
      return mode.ShortBlocks;
    case BlockFamily::kMedium:
      return mode.MediumBlocks;
    case BlockFamily::kLong:
      break;
  }
  return 1;
}

// Inside a medium frame adjoining edges are both medium, so their slopes match; only the outer
// edge facing a short neighbour differs. With two blocks, type 4 gives shapes 4, 8, type 7 gives
// 8, 7 and type 8 gives 8, 8.
int BlockShape(int window_type, int block, int blocks) {
  if (FamilyOf(window_type) != BlockFamily::kMedium) return window_type;
  if (window_type == 4 && block == 0) return 4;
  if (window_type == 7 && block == blocks - 1) return 7;
  return 8;
}

int BlockOffset(const ModeParameters &mode, int window_type, int block) {
  if (FamilyOf(window_type) == BlockFamily::kLong) return 0;
  const int length = ShapeLength(mode, window_type);
  // With N = 1024 and L = 128, block 0 starts at 448 and block 7 at 1344, ending at 1600, inside
  // the 2N samples gathered.
  return mode.FrameLength / 2 - length / 2 + block * length;
}

void WindowBlock(const ModeParameters &mode, const ModeTables &tables, int shape, const float *previous,
                 const float *current, float *block) {
  if (!IsShape(shape)) return;
  const int length = ShapeLength(mode, shape);
  const Edge left = kShapeEdges[shape][0], right = kShapeEdges[shape][1];

  const int left_overlap = Overlap(mode, left);
  // Zeros, slope and flat part add up to L because the slope is centred in the half. A long block
  // with a short right edge, N = 1024 and Ns = 128, has 480 flat samples, 64 falling and 480 zeros
  // in its second half.
  const int left_zeros = length / 2 - left_overlap / 2;
  SetZero(left_zeros, block);
  Product(left_overlap, previous + left_zeros, Slope(tables, left), block + left_zeros);
  const int left_flat = left_zeros + left_overlap;
  CopyFloats(length - left_flat, previous + left_flat, block + left_flat);

  const int right_overlap = Overlap(mode, right);
  const int right_flat = length / 2 - right_overlap / 2;
  float *second = block + length;
  CopyFloats(right_flat, current, second);
  // The falling edge reuses the rising slope from its last needed entry backwards, so both sides
  // of an overlap come from the same table.
  ReversedProduct(right_overlap, current + right_flat, Slope(tables, right) + right_overlap - 1, second + right_flat);
  SetZero(length - right_flat - right_overlap, second + right_flat + right_overlap);
}

void Mdct(Status &status, const FftTables &fft, const MdctTables &tables, MdctScratch &scratch, const float *block,
          float *coefficients) {
#if defined(__x86_64__)
  if (tables.avx2) {
    FoldAndRotateAvx2(tables, block, scratch);
    // The FFT works in place on the scratch between the two rotations and has L/2 points, hence
    // one bit fewer than log2_length: 10 for L = 2048.
    fft842BitReversed(status, fft, tables.log2_length - 1, scratch.re, scratch.im);
    RotateOutAvx2(tables, scratch, coefficients);
    return;
  }
#endif
  FoldAndRotatePortable(tables, block, scratch);
  fft842BitReversed(status, fft, tables.log2_length - 1, scratch.re, scratch.im);
  RotateOutPortable(tables, scratch, coefficients);
}

namespace {

// The stage's scratch, one per thread, made at its first frame.
struct MdctWork {
  MdctScratch scratch;
  float series[2 * kMaxFrameLength];  // one channel, slots 0 and 1 in time order
  float block[2 * kMaxMdctLength];    // one windowed block
};

// Allocated once per thread and released when the thread ends. The arrays start uninitialised, so
// each block has to write what it later reads.
MdctWork &ThreadMdctWork() {
  thread_local std::unique_ptr<MdctWork> work(new MdctWork);
  return *work;
}

}  // namespace

void MdctStage(Status &status, const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
               const MdctState &state, const float *current, int window_type, float *spectrum) {
  if (!IsShape(window_type)) return;
  MdctWork &work = ThreadMdctWork();
  const int n = mode.FrameLength;
  const int blocks = BlockCount(mode, window_type);
  const int length = ShapeLength(mode, window_type);
  const MdctTables &transform = TablesOf(state.tables, FamilyOf(window_type));
  for (int c = 0; c < mode.Channels; ++c) {
    if (FamilyOf(window_type) == BlockFamily::kLong) {
      // One block over the previous frame and this one: both halves lie
      // whole in their slots, read there without the gathered copy.
      WindowBlock(mode, tables, window_type, current - mode.TotalFrameLength + c * n, current + c * n, work.block);
      Mdct(status, fft, transform, work.scratch, work.block, spectrum + c * n);
      continue;
    }
    // Grouped blocks can straddle the boundary between the slots, so they need one contiguous
    // series. With N = 1024 and L = 128, block 3 covers 832 to 1087 and crosses sample 1024.
    Gather(mode, -n, 2 * n, c, current, work.series);
    for (int j = 0; j < blocks; ++j) {
      // Successive blocks start L apart but read 2L samples, so the second half of one is the
      // first half of the next. Windowing into work.block leaves the series intact for that second
      // reading.
      const float *previous = work.series + BlockOffset(mode, window_type, j);
      WindowBlock(mode, tables, BlockShape(window_type, j, blocks), previous, previous + length, work.block);
      Mdct(status, fft, transform, work.scratch, work.block, spectrum + c * n + j * length);
    }
  }
}

}  // namespace vqf
