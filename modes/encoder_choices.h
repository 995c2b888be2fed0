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
  // As kMasking, with the floor of a short or medium frame set by its
  // onset. Where the loudest block is noise-like (its four strongest bins
  // hold at most 85 % of its power: a click, a castanet stroke, a noise
  // burst) the blocks are held at most 30 dB below that block's highest
  // threshold instead of 50: the stroke masks the quiet blocks of its
  // frame, and the bits go to the stroke (at 44 kHz clicks +0.3 .. +0.6
  // PEAQ, SNR +0.9 .. +2.2 dB; castanets SNR +0.6 .. +1.2 dB). Where it is
  // tonal and steady (no later block of the frame 6 dB below it: a tone
  // that starts and holds), a digitally silent block before it keeps its
  // own threshold: at the lowest block level its noise lies only some
  // 60 dB below the tone, and the silence has to stay silent (2.5 kHz tone
  // bursts at 44 kHz mono +1.2 .. +2.0 PEAQ while their SNR falls). Other
  // tonal onsets (a drum's ring, a struck note dying away) keep the 50 dB
  // floor, which they need (percussion -0.6 without it). At 22 kHz the
  // higher floor costs clicks in digital silence (hard class -0.01 ..
  // -0.08) and the silent blocks cost a note after silence in stereo.
  kMaskingOnsetFloors,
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
  // As kDetectorAndRises, the rise test asking for medium blocks: at
  // 8 kHz, where short blocks (64 samples) spread a voice's spectrum and
  // medium ones still keep an onset's noise near it.
  kDetectorAndMediumRises,
};

enum class GainChoice {
  // The shapes searched once, at the gains the envelope stage decoded; the
  // gains then re-quantized against those shapes.
  kOnce,
  // As kOnce; then, where a block's re-quantized gain lies more than 1 dB
  // from the gain its shapes were searched at, every shape of the frame is
  // searched again at the re-quantized gains and the gains re-quantized
  // once more. A frame whose energy sits in a few coefficients (a pure
  // tone, a click) has a spike beyond the codewords' reach: the gain
  // update raises the gain to meet it, and every other sub-vector's shape,
  // chosen for the lower gain, comes out too loud by as much, a noise
  // floor around the tone (a 7 kHz tone at 44 kHz mono 40 kbit/s: PEAQ
  // -3.95 -> -2.15, segmental SNR 10.5 -> 20.4 dB). Music rarely moves its
  // gains that far: 0 to 2 % more encoding time on music, up to 1.15x
  // on a pure tone, where every frame searches twice.
  kSearchAgain,
};

enum class PeakWeightChoice {
  // The peak component's shapes and level minimise its error in the
  // transform spectrum: bin j weighs 1 / E_j^2 (E the flattening factor).
  kTransform,
  // They weigh 1 / E_j, halfway (in decibels) to the flattened spectrum
  // that the residual quantizer codes next. Under 1 / E^2 a codeword pair
  // may put a value as large as the tone itself into an empty gathered bin
  // where E is large (the bins at DC under a 1 kHz tone); it costs little
  // there in the transform spectrum, but the residual quantizer has to
  // cancel it at its own scale, and what it leaves is a spur or a floor.
  // Log-spectral distance falls in every class and mode from 11 kHz up
  // (tones and sweeps 0.05 to 1.2 dB); PEAQ of music holds or rises (+0.07
  // at 22 kHz mono 32 kbit/s, +0.06 at 22/64 stereo, +0.14 at 11/8 mono),
  // of speech moves by -0.04 to +0.07 by mode, of pure tones at 100 Hz to
  // 1 kHz by up to +0.2.
  kHalfwayToFlattened,
  // They weigh 1 / E_j^1.8, a tenth of the way (in decibels) to the
  // flattened spectrum: less spill into the empty bins than the
  // transform's weights leave, with the voices' grade they keep where the
  // halfway weights lower it (see the tuned choices of a mode).
  kTenthTowardFlattened,
};

enum class PeakLevelChoice {
  // The peak component's shapes are searched once, at the level cell of
  // the gathered bins' rms.
  kRmsCell,
  // As kRmsCell, except for a channel whose gathered bins hold a lone
  // quiet partial (one bin with half their energy, the rms in one of the
  // level quantizer's two lowest cells, 9.7 and 4.6 dB apart): its other
  // gathered bins weigh up to 100x more, and the shapes are searched again
  // with its level one cell up, the coding that leaves the smaller error
  // kept. Between the bottom cells the shapes cannot reach the partial,
  // and the refit landed on either cell frame by frame: a steady 1 kHz tone
  // at -30 dBFS came back up to 0.44 dB louder or quieter from one
  // 2048-sample hop to the next. Searched one cell up, the shapes reach it
  // but spill more into the empty bins (spurs at DC and 500 Hz 5 to 7 dB
  // up, which PEAQ hears more than the steadier tone); the weights keep the
  // spill down.
  kLonePartials,
};

enum class PeakReliefChoice {
  // Under the envelope weights a long frame's coefficient weighs r times
  // less where r < 1: r = (d^2 + 10) / (c^2 + 10), the share of its
  // flattened power c^2 that the peak component leaves (d = c - peak). A
  // harmonic the peak component has fitted then costs the residual
  // quantizer little, and its bits go to the bins between.
  kFull,
  // r^0.75 instead. At 8 kHz mono the discount is larger than the voices
  // and music need: segmental SNR +0.11 dB on speech, +0.16 dB on music,
  // +0.6 dB on attacks, +2.9 dB on tones and sweeps, log-spectral distance
  // down 0 to 0.02 dB, PEAQ within 0.01 (8 kbit/s).
  kThreeQuarters,
  // r^0.5: in stereo at 8 and 16 kHz, where the sum and difference
  // channels each take the full discount for the same harmonic: speech
  // +0.8 to +1.0 dB and +0.02 to +0.03 PEAQ, music +0.4 to +0.5 dB and up
  // to +0.03, log-spectral distance down in every class.
  kHalf,
};

struct EncoderChoices {
  SearchChoice search;
  WeightChoice weights;
  SwitchChoice switching;
  GainChoice gains;
  PeakWeightChoice peak_weights;
  PeakLevelChoice peak_levels;
  PeakReliefChoice peak_relief;
};

constexpr EncoderChoices kReferenceChoices = {SearchChoice::kDrawn, WeightChoice::kEnvelope, SwitchChoice::kDetector,
                                              GainChoice::kOnce, PeakWeightChoice::kTransform,
                                              PeakLevelChoice::kRmsCell, PeakReliefChoice::kFull};

// The tuned choices for a mode's rate code. At 8 and 16 kHz (speech first)
// the envelope weights and the detector keep the waveform closest (SNR and
// spectral distance both gain from the full search alone), with the rise
// test beside it (at 8 kHz asking for medium blocks); the masking weights and sharp-attack switching
// pay at 11, 22 and 44 kHz. The second search at moved gains pays from
// 11 kHz up (tones, clicks and castanets: up to +0.14 on a class mean,
// nothing lost on music or speech); at 8 kHz it gained nothing and cost
// music 0.03. The peak component's halfway weights pay from 11 kHz up; at
// 8 kHz they cost music PEAQ 0.07 (mono 8 kbit/s). The floors set by the
// onset pay at 44 kHz only, as does the peak level choice for lone quiet
// partials (at 22 kHz mono 20 kbit/s its weights cost a -30 dBFS tone
// 1.3 dB of its level). A mode of the rate may differ: see the overload
// below.
constexpr EncoderChoices TunedChoices(int rate_code) {
  if (rate_code == 8)
    return {SearchChoice::kFull, WeightChoice::kEnvelope, SwitchChoice::kDetectorAndMediumRises, GainChoice::kOnce,
            PeakWeightChoice::kTransform};
  if (rate_code == 16)
    return {SearchChoice::kFull, WeightChoice::kEnvelope, SwitchChoice::kDetectorAndRises, GainChoice::kSearchAgain,
            PeakWeightChoice::kHalfwayToFlattened};
  return {SearchChoice::kFull, rate_code == 44 ? WeightChoice::kMaskingOnsetFloors : WeightChoice::kMasking,
          SwitchChoice::kSharpAttacks, GainChoice::kSearchAgain, PeakWeightChoice::kHalfwayToFlattened,
          rate_code == 44 ? PeakLevelChoice::kLonePartials : PeakLevelChoice::kRmsCell};
}

// The tuned choices of one mode: its rate's, but at 11 kHz stereo 8 kbit/s
// per channel the shapes are searched once and the peak component weighs
// its error a tenth of the way to the flattened spectrum. There the rate's
// choices left music below the encoder before the second search and the
// halfway weights (segmental SNR -0.09 dB, log-spectral distance +0.04 dB)
// and voices 0.05 PEAQ below it; the transform's weights alone kept the
// voices but not music (-0.05 dB, +0.08 dB). Against the rate's choices:
// music +0.15 dB, -0.05 dB, voices +0.05 PEAQ at +0.05 dB; attacks, tones
// and sweeps keep most of what the second search gave them (segmental SNR
// -0.4 dB and -1.4 dB of +3.2 and +1.4, PEAQ within 0.05). At 8 kHz and
// in stereo at 16 kHz the peak component discounts the envelope weights
// less (PeakReliefChoice); at 16 kHz mono the full discount keeps the
// voices' PEAQ, which every smaller one lowers (r^0.75: -0.02 on held-out
// voices while their segmental SNR rises 0.2 dB).
constexpr EncoderChoices TunedChoices(int rate_code, int channels, int kbit_per_channel) {
  EncoderChoices choices = TunedChoices(rate_code);
  if (rate_code == 11 && channels == 2 && kbit_per_channel == 8) {
    choices.gains = GainChoice::kOnce;
    choices.peak_weights = PeakWeightChoice::kTenthTowardFlattened;
  }
  if ((rate_code == 8 || rate_code == 16) && channels == 2) choices.peak_relief = PeakReliefChoice::kHalf;
  if (rate_code == 8 && channels == 1) choices.peak_relief = PeakReliefChoice::kThreeQuarters;
  return choices;
}

}  // namespace vqf
