// The bark-scale envelope: the coarse residual envelope that remains after
// the LPC envelope has flattened the spectrum, measured per band, coded as
// interleaved band vectors with an optional first-order prediction from the
// previous block of the same family, and expanded to one positive value per
// coefficient (BarkEnvelope). The frame power stage divides the flattened
// spectrum by it.
//
// Spectra are Channels x N floats, channel after channel; within a channel
// the blocks of a short or medium frame follow one another.
#pragma once

#include <cstdint>

#include "modes/bark_bands.h"
#include "modes/codebook_database.h"
#include "modes/mode_params.h"
#include "stream/frame_indices.h"

namespace vqf {

constexpr int kBarkFamilies = 3;  // indexed by BlockFamily

// Per channel, per family: the chosen codewords of the family's last coded
// block in band order (the predictor's memory). 0.1 at session start; a
// family's memory changes only in frames of that family.
struct BarkPredictorMemory {
  float band[kBarkFamilies][kMaxChannels][kMaxBarkBands];
};

// Everything the stage keeps between frames. An encoder and a decoder each
// keep their own copy; fed the same frames they stay identical.
struct BarkEnvelopeState {
  const BarkBandTable *bands[kBarkFamilies];  // by BlockFamily, chosen at start from the mode
  BarkPredictorMemory memory;
  int previous_window_type;  // 0 at start
};

// Chooses the band tables and clears the histories. Returns false when the
// mode has no table for one of its block lengths (no supported mode lacks
// one).
bool StartBarkEnvelope(const ModeParameters &mode, BarkEnvelopeState &state);

// Spectrum arrays of the bark stage, each Channels x N floats.
struct BarkStageArrays {
  const float *spectrum;          // X, the transform spectrum
  const float *inverse_envelope;  // E, the squared LPC inverse filter per bin
  const float *peak;              // Y, the peak component; read in long frames only
  float *amplitude;               // out: 1/E (short and medium: of the first block, in every block)
  float *flat;                    // out: X E - Y (long), X E (short and medium)
  float *bark_envelope;           // out: BarkEnvelope
};

// The prediction weight a of a family: the memory's share in a predicted
// band value.
float BarkPredictionWeight(BlockFamily family);

// What the envelope search of a block of family sees, per band: the target
// t_b (band level of gain x flat relative to the mean band level, less 1)
// and the weight v_b. For tools that collect the search's vectors.
void MeasureBarkBlock(BlockFamily family, const BarkBandTable &bands, const float *flat, float gain,
                      const float *amplitude, float *target, float *weight);

// The encoder's start-time view of the bark codebooks: element j of
// codeword e of each family (BlockFamily order) at [family][j][e], widened,
// so that the search advances every codeword's distortion by one element
// at a time from contiguous values.
struct BarkSearchTables {
  double by_element[kBarkFamilies][kBarkLongRowStride][kCodebookEntries];
  bool sse2, avx2;  // the sums' SSE2 and AVX2 forms may run; every form gives the same doubles
};
void BuildBarkSearchTables(const Codebooks &codebooks, BarkSearchTables &search);

// Encodes the bark envelope of a frame of window_type (0 .. 8): fills
// forward and forwardAR of every channel and block, and writes the
// BarkEnvelope that DecodeBarkEnvelope rebuilds from those indices. Updates
// the predictor memory and remembers window_type. search: built from codebooks.
void QuantizeBarkEnvelope(const ModeParameters &mode, const Codebooks &codebooks, const BarkSearchTables &search,
                          BarkEnvelopeState &state, int window_type, const BarkStageArrays &arrays,
                          FrameIndices &indices);

// The decoding side: rebuilds BarkEnvelope (Channels x N) from forward and
// forwardAR of the frame whose type is indices.WindowType, and advances
// state as the encoder did.
void DecodeBarkEnvelope(const ModeParameters &mode, const Codebooks &codebooks, BarkEnvelopeState &state,
                        const FrameIndices &indices, float *bark_envelope);

}  // namespace vqf
