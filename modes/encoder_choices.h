// What the encoder is free to choose without touching the format: how hard
// each codebook pair is searched, how the quantizer weighs its errors, and
// when a frame switches to shorter blocks. Every combination writes files
// of the same layout, which the one decoder reads unchanged.
//
// The reference choices are the encoder as first built (the exported
// functions of vqfenc.h still run them); the tuned choices are what the
// tools use by default, each measured against the reference on held-out
// music and speech.
#pragma once

namespace vqf {

enum class SearchChoice {
  // Per sub-vector pseudo-random candidate counts around the session's
  // count, with a 16-bit search in places and, after a rare draw, the pair
  // found before the best one.
  kDrawn,
  // The session's candidate count in both books of every sub-vector, the
  // float search, always the best pair.
  kFull,
};

enum class WeightChoice {
  // Powers of the LPC and bark envelopes (sharper for flagged frames).
  kEnvelope,
  // The coded envelope over the square root of a masking threshold
  // measured on the frame's own spectrum (see masking_threshold.h).
  kMasking,
};

enum class SwitchChoice {
  // The level detector's medium and short requests at its own thresholds.
  kDetector,
  // Short blocks only, and only for attacks twice as steep as the
  // detector's own short test asks: at these bit rates a grouped frame
  // costs more than the pre-echo it saves, except at sharp attacks. At 22
  // and 44 kHz a rise test also asks for them at a sub-block 30 dB above
  // the ones before it, which the decaying peak level misses for a click
  // after a short gap.
  kSharpAttacks,
  // The level detector's requests at its own thresholds, and the rise test
  // at the row's ratio: at 16 kHz, plosive and fricative onsets after a
  // closure in speech.
  kDetectorAndRises,
};

struct EncoderChoices {
  SearchChoice search;
  WeightChoice weights;
  SwitchChoice switching;
};

constexpr EncoderChoices kReferenceChoices = {SearchChoice::kDrawn, WeightChoice::kEnvelope, SwitchChoice::kDetector};

// The tuned choices for a mode's rate code. At 8 and 16 kHz (speech first)
// the envelope weights and the detector keep the waveform closest (SNR and
// spectral distance both gain from the full search alone), at 16 kHz with
// the rise test beside it; the masking weights and sharp-attack switching
// pay at 11, 22 and 44 kHz.
constexpr EncoderChoices TunedChoices(int rate_code) {
  if (rate_code == 8) return {SearchChoice::kFull, WeightChoice::kEnvelope, SwitchChoice::kDetector};
  if (rate_code == 16) return {SearchChoice::kFull, WeightChoice::kEnvelope, SwitchChoice::kDetectorAndRises};
  return {SearchChoice::kFull, WeightChoice::kMasking, SwitchChoice::kSharpAttacks};
}

}  // namespace vqf
