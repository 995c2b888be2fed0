// Windows and MDCT: cuts each channel's frame out of the sample buffer,
// windows it by the frame's WindowType and transforms it into N coefficients
// per channel (one long block, or the medium or short blocks of the frame
// one after the other).
//
// Block layout of a frame, in samples from the start of slot 0 of one
// channel: a long block spans [0, 2N); block j of a short or medium frame
// spans [N/2 - L/2 + jL, N/2 + 3L/2 + jL), L = Ns or Nm. The grouped runs
// thus sit half a block off the long grid, which keeps every edge centred
// on a point N/2 past a slot start whatever the neighbour's family.
#pragma once

#include <cstdint>

#include "analysis/fft.h"
#include "base/shared_tables.h"
#include "modes/mode_params.h"
#include "report/messages.h"

namespace vqf {

// Longest block transformed (L = N = 2048); its FFT has L / 2 points.
constexpr int kMaxMdctLength = 2048;
constexpr int kMaxMdctHalf = kMaxMdctLength / 2;

// Rotation tables of one block length L, i < L / 2, s = 2 / sqrt(2L):
// T1, T2 = s/2 cos, s/2 sin of (2i + 1) pi / 4L; T3, T4 = cos, -sin of
// (2i + 1) pi / L; T5, T6 = cos, -sin of 2 pi i / L.
// The six lie one after the other, L / 2 values each, so that the tables
// of a short block share their pages instead of each holding pages sized
// for the longest.
struct MdctTables {
  int length;  // L: coefficients out; the windowed block holds 2L samples
  int half;    // L / 2, points of the FFT
  int eighth;  // L / 8
  int log2_length;
  float rotation[6 * kMaxMdctHalf];
  // Bin k < L / 2 of the transform at its log2(L / 2) bits reversed: where
  // fft842BitReversed leaves it.
  uint16_t fft_position[kMaxMdctHalf];
  bool avx2;  // the stages around the FFT eight values at a time

  const float *T1() const { return rotation; }
  const float *T2() const { return rotation + half; }
  const float *T3() const { return rotation + 2 * half; }
  const float *T4() const { return rotation + 3 * half; }
  const float *T5() const { return rotation + 4 * half; }
  const float *T6() const { return rotation + 5 * half; }
};

// The complex work arrays of one transform.
struct MdctScratch {
  float re[kMaxMdctHalf];
  float im[kMaxMdctHalf];
};

// The tables of the three block lengths of a mode.
struct MdctTableSet {
  MdctTables long_tables;    // L = N
  MdctTables short_tables;   // L = Ns
  MdctTables medium_tables;  // L = Nm
};

// Everything the MDCT stage keeps: the tables, built at start and shared by
// the process's sessions of the same block lengths. (Its scratch, of which
// nothing outlives a frame, is the thread's.)
struct MdctState {
  SharedRef<MdctTableSet> tables;
};

// Tables for block length L (a power of two, 8 <= L <= kMaxMdctLength).
void BuildMdctTables(int length, MdctTables &tables);
// The tables for N, then Ns, then Nm.
void BuildMdctTableSet(const ModeParameters &mode, MdctTableSet &set);
// The process's tables for the mode into state; false when there is no
// memory for them.
bool BuildMdctState(const ModeParameters &mode, MdctState &state);
// The tables of a block family's length.
const MdctTables &TablesOf(const MdctTableSet &set, BlockFamily family);

// Block length L of a window shape 0 .. 8: N, Ns or Nm.
int ShapeLength(const ModeParameters &mode, int shape);
// Blocks in a frame of this WindowType: 1, ShortBlocks or MediumBlocks.
int BlockCount(const ModeParameters &mode, int window_type);
// Shape of block j of a frame: the frame's type for long and short frames;
// in a medium frame 4 opens a type-4 frame, 7 closes a type-7 frame and 8
// fills the rest.
int BlockShape(int window_type, int block, int blocks);
// Start of block j's 2L samples, counted from the start of slot 0.
int BlockOffset(const ModeParameters &mode, int window_type, int block);

// block[0 .. 2L) = window of `shape` times (previous[0 .. L), current[0 .. L)),
// L = ShapeLength(shape). Each edge rises (or falls) over its overlap V
// (N long, Nm medium, Ns / 2 short) centred at L/2 (or 3L/2), with zeros
// outside it at the block's ends. A shape outside 0 .. 8 writes nothing.
// Works in place when block == previous and current == previous + L.
void WindowBlock(const ModeParameters &mode, const ModeTables &tables, int shape, const float *previous,
                 const float *current, float *block);

// X[k] = (2 / sqrt(2L)) sum_{n < 2L} block[n] cos(pi / L (n + 1/2 + L/2)(k + 1/2)),
// k < L, through an L/2-point fft842 whose bins are read where it leaves
// them before the bit reversal.
void Mdct(Status &status, const FftTables &fft, const MdctTables &tables, MdctScratch &scratch, const float *block,
          float *coefficients);

// The stage: current points at slot 1 of the sample buffer (slot 0 lies at
// -TotalFrameLength). Fills spectrum[c N .. c N + N) for every channel c,
// blocks one after the other. A WindowType above 8 leaves the spectrum
// untouched.
void MdctStage(Status &status, const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
               const MdctState &state, const float *current, int window_type, float *spectrum);

}  // namespace vqf
