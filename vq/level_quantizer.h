// The mu-law scalar quantizer of signal levels: the frame and sub-block
// powers, and the gains that the vector quantizer re-estimates after its
// shape search. Both sides (encoder and any decoder) rebuild a level from
// its index with DecodeLevel, so the encoder normalises by exactly what a
// decoder can undo.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"

namespace vqf {

// mu-law compression of v onto [-limit, limit], v clipped to that range
// first: sign(v) limit log10(1 + mu |v| / limit) / log10(1 + mu).
double MuLawCompress(double v, double limit, double mu);
// Its inverse, c clipped to [-limit, limit] first:
// sign(c) limit ((1 + mu)^(|c| / limit) - 1) / mu. Because of the clip the
// top cell of a quantizer decodes to limit rather than to its centre.
double MuLawExpand(double c, double limit, double mu);

// One quantizer: compressed range, cell width in the compressed domain
// (limit / (levels - 1)) and mu.
struct LevelRange {
  float limit;
  float step;
  float mu;
};
// The frame level (PowerMax, PowerStep: 256 cells) and the sub-block level
// (SubPowerMax, SubStep: 32 cells) of the mode.
LevelRange FrameLevelRange(const ModeParameters &mode);
LevelRange SubLevelRange(const ModeParameters &mode);

// A quantized level. L = expand((index + 0.5) step) is the cell centre in
// the level's own unit (1024 per unit amplitude); decoded = L / 1024 is the
// amplitude; scale = 1024 / (L + 0.1) normalises a signal of that level to
// about unit amplitude (the 0.1 keeps a zero level finite).
struct QuantizedLevel {
  int32_t index;
  float decoded;
  float scale;
};

enum class NegativeLevel {
  kKeep,         // a negative level gives a negative index (truncated toward 0)
  kRaiseToZero,  // a negative compressed value counts as 0
};

// index = trunc(compress(x) / step), the compressed value rounded to float
// and divided in single precision (so that x >= limit gives exactly
// levels - 1), then decoded as DecodeLevel does.
QuantizedLevel QuantizeLevel(double x, const LevelRange &range, NegativeLevel negative);
// The level and scale of an index, as the encoder used them.
QuantizedLevel DecodeLevel(int32_t index, const LevelRange &range);

}  // namespace vqf
