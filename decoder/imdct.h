// Synthesis: the inverse of the encoder's MDCT stage. Each frame's spectrum
// is inverse-transformed block by block, windowed with the same shape the
// analysis used and overlap-added at the same place in time, so that the
// aliasing of neighbouring blocks cancels.
//
// Delay. Frame k (k = 0, 1, ... in coding order, the frame coded in the
// encoder's k-th call) spans blocks k - 2 and k - 1 of the input: the
// encoder converts block k into its look-ahead slot and codes the block of
// the previous call. Block k - 2 is complete once frame k has been added,
// so SynthesizeFrame returns, for frame k, the coder-channel samples
// (k - 2) N .. (k - 1) N - 1 of each channel. The concatenated output is the
// input delayed by 2N samples per channel: frames 0 and 1 give the silence
// of the encoder's cleared history. Output channels are the coder channels
// (in stereo the sum and difference, not left and right).
//
// At the end of a stream the encoder codes two blocks of silence after the
// host's final block, so the stream's last frame completes the final block.
#pragma once

#include <cstdint>

#include "analysis/fft.h"
#include "analysis/mdct.h"
#include "modes/mode_params.h"
#include "report/messages.h"

namespace vqf {

constexpr int kSynthesisDelayFrames = 2;

// The tables of one block length L. The analysis rotations: with the scale
// 2 / sqrt(2L) the windowed lapped transform is orthogonal, so synthesis is
// its transpose, the same factorization run backwards and windowed again.
// The FFT's outputs are read where fft842BitReversed leaves them.
struct ImdctTables {
  MdctTables rotation;
  uint16_t fft_position[kMaxMdctHalf];  // bin k < L / 2 at its log2(L / 2) bits reversed
};

// Tables of the inverse transforms, built at start; read-only after, so
// decoders of one mode share them.
struct ImdctState {
  ImdctTables long_tables;    // L = N
  ImdctTables short_tables;   // L = Ns
  ImdctTables medium_tables;  // L = Nm
};

// Scratch of one frame's synthesis: nothing in it outlives the frame.
struct ImdctScratch {
  MdctScratch transform;
  float block[2 * kMaxMdctLength];         // one inverse-transformed block
  float accumulator[2 * kMaxFrameLength];  // blocks k - 2 and k - 1 of one channel
};

// Overlap memory between frames: per channel the windowed contributions to
// the block that the next frame completes.
struct SynthesisState {
  float overlap[kMaxChannels][kMaxFrameLength];
};

// Tables for N, Ns and Nm.
void BuildImdctState(const ModeParameters &mode, ImdctState &state);
// The tables of a block family's length.
const ImdctTables &TablesOf(const ImdctState &state, BlockFamily family);
// Silence before the first frame, as the encoder's cleared history.
void ClearSynthesis(SynthesisState &state);

// block[n] = (2 / sqrt(2L)) sum_{k < L} coefficients[k] cos(pi / L (n + 1/2 + L/2)(k + 1/2)),
// n < 2L (L = tables.rotation.length): the time-aliased block whose
// windowed overlap-add with its neighbours restores the signal.
void Imdct(Status &status, const FftTables &fft, const ImdctTables &tables, MdctScratch &scratch,
           const float *coefficients, float *block);

// Adds frame k: spectrum holds TotalFrameLength floats in the encoder's
// layout (channel c at c N, blocks one after the other) and window_type is
// the frame's WindowType. Writes the finished block k - 2 to output in the
// sample buffer's layout (TotalFrameLength floats, channel c at c N). A
// WindowType outside 0 .. 8 leaves output and state untouched.
void SynthesizeFrame(Status &status, const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                     const ImdctState &imdct, ImdctScratch &scratch, SynthesisState &synthesis,
                     const float *spectrum, int window_type, float *output);

}  // namespace vqf
