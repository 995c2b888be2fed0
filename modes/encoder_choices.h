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
  // As kSharpAttacks, with the detector's medium requests back where its
  // peak level steps 1.3 times as far above the prediction as its own
  // medium test asks (plain frames: some 9 dB of energy against 4.6) and a
  // sub-block's first-difference power rises 23 dB above the ones before
  // it, but not where the level falls: at 44 kHz stereo, where a note's
  // onset that stays below the sharp-attack test smears over a whole long
  // block (46 ms).
  kSharpAttacksAndMediumSteps,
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
  // As kSearchAgain, but only where a re-quantized gain rose more than
  // 1 dB above the gain its shapes were searched at: the spike that the
  // gain update raises the gain to meet. At 16 kHz stereo the gains of
  // music fall that far in many frames, and their second search took 7 %
  // of the encoder's instructions (12 candidates) for nothing measured:
  // every class within 0.015 dB segmental SNR and log-spectral distance
  // and 0.01 PEAQ of the second search at every moved gain.
  kSearchAgainWhereRaised,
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

enum class LspChoice {
  // The LSP codewords nearest the analysed LSPs (weighted squared distance).
  kNearest,
  // Of the same candidates, the codewords whose decoded envelope leaves the
  // least power in the flattened spectrum X E of the frame's own
  // transform, then each split's second-stage codeword among its four
  // nearest once more by that power. The LSP distance weighs every line
  // alike, but a tone's peak hangs on the two lines around it: a codeword a
  // little farther off may hold the peak far better, and the flattened
  // spectrum that the shapes code is then less of a spike. At 44 kHz: the
  // synthetic class +0.10 .. +0.34 PEAQ, segmental SNR +1.3 .. +1.5 dB,
  // log-spectral distance -1.0 .. -2.9 dB; hard cases +0.02 .. +0.10;
  // speech +0.03 .. +0.06 and music -0.003 .. +0.05, their distance
  // -0.3 .. -0.5 dB; about 1.1x the encoding time of music. At 22 kHz the
  // tones gain as much, but music moves by -0.03 .. +0.01.
  kFlattest,
  // As kFlattest without the second look at each split's rows: the
  // flattest of the trials. The second look is most of the choice's cost.
  kFlattestTrial,
};

enum class GroupedSearchChoice {
  // Short and medium frames search as many candidates as long ones.
  kSessionCount,
  // The full search of a short or medium frame takes four times the
  // session's candidate count (at most the search's 32). One pair codes
  // coefficients of every block of such a frame, and at an attack the
  // loud block's few coefficients set the pair: more candidates find one
  // that fits them. At 44 kHz the attacks gain in every mode (the hard
  // class +0.02 .. +0.06 PEAQ, SNR +0.18 .. +0.34 dB, segmental SNR +0.25 ..
  // +0.32 dB, LSD -0.05 .. -0.10 dB; castanets +0.2 PEAQ at 40 kbit/s),
  // music, speech and the synthetic class within 0.01, their SNR equal or
  // higher. Music has few grouped frames, so its encoding time hardly
  // moves. At 22 kHz the hard class moved by -0.04 .. +0.04 PEAQ at the
  // same SNR gains: left out there.
  kFourfold,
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
  // r^0.5: in stereo at 8 and 16 kHz (16 and 32 kbit/s): segmental SNR of
  // speech +0.8 to +1.0 dB and PEAQ +0.02 to +0.04, music +0.4 to +0.5 dB
  // and up to +0.02, attacks +2.5 to +2.8 dB, tones and sweeps +1.5 to
  // +3 dB, log-spectral distance down in every class. In mono at 8 kHz
  // the voices' PEAQ falls below r^0.75.
  kHalf,
};

struct EncoderChoices {
  SearchChoice search;
  WeightChoice weights;
  SwitchChoice switching;
  GainChoice gains;
  PeakWeightChoice peak_weights;
  PeakLevelChoice peak_levels;
  LspChoice lsp;
  GroupedSearchChoice grouped_search;
  PeakReliefChoice peak_relief;
};

constexpr EncoderChoices kReferenceChoices = {SearchChoice::kDrawn,        WeightChoice::kEnvelope,
                                              SwitchChoice::kDetector,     GainChoice::kOnce,
                                              PeakWeightChoice::kTransform, PeakLevelChoice::kRmsCell,
                                              LspChoice::kNearest,          GroupedSearchChoice::kSessionCount,
                                              PeakReliefChoice::kFull};

// The tuned choices for a mode's rate code. At 8 and 16 kHz (speech first)
// the envelope weights and the detector keep the waveform closest (SNR and
// spectral distance both gain from the full search alone), with the rise
// test beside it (at 8 kHz asking for medium blocks); the masking weights and sharp-attack switching
// pay at 11, 22 and 44 kHz. The second search at moved gains pays from
// 11 kHz up (tones, clicks and castanets: up to +0.14 on a class mean,
// nothing lost on music or speech); at 8 kHz it gained nothing and cost
// music 0.03, and at 16 kHz only a gain that rose needs it. The peak
// component's halfway weights pay from 11 kHz up; at
// 8 kHz they cost music PEAQ 0.07 (mono 8 kbit/s). The floors set by the
// onset pay at 44 kHz only, as do the peak level choice for lone quiet
// partials (at 22 kHz mono 20 kbit/s its weights cost a -30 dBFS tone
// 1.3 dB of its level), the flattest LSP codewords and the deeper search of
// grouped frames. A mode of the rate may differ: see the overload below.
constexpr EncoderChoices TunedChoices(int rate_code) {
  if (rate_code == 8)
    return {SearchChoice::kFull,          WeightChoice::kEnvelope,   SwitchChoice::kDetectorAndMediumRises,
            GainChoice::kOnce,            PeakWeightChoice::kTransform, PeakLevelChoice::kRmsCell,
            LspChoice::kNearest,          GroupedSearchChoice::kSessionCount};
  if (rate_code == 16)
    return {SearchChoice::kFull,       WeightChoice::kEnvelope,
            SwitchChoice::kDetectorAndRises, GainChoice::kSearchAgainWhereRaised,
            PeakWeightChoice::kHalfwayToFlattened, PeakLevelChoice::kRmsCell,
            LspChoice::kNearest,       GroupedSearchChoice::kSessionCount};
  const bool at44 = rate_code == 44;
  return {SearchChoice::kFull,
          at44 ? WeightChoice::kMaskingOnsetFloors : WeightChoice::kMasking,
          SwitchChoice::kSharpAttacks,
          GainChoice::kSearchAgain,
          PeakWeightChoice::kHalfwayToFlattened,
          at44 ? PeakLevelChoice::kLonePartials : PeakLevelChoice::kRmsCell,
          at44 ? LspChoice::kFlattest : LspChoice::kNearest,
          at44 ? GroupedSearchChoice::kFourfold : GroupedSearchChoice::kSessionCount};
}

// The tuned choices of one mode: its rate's, but at 11 kHz stereo 8 kbit/s
// per channel the shapes are searched again only where a gain rose, and
// the peak component weighs its error a tenth of the way to the flattened
// spectrum. There the rate's choices left music below the encoder before
// the second search and the halfway weights (segmental SNR -0.09 dB,
// log-spectral distance +0.04 dB) and voices 0.05 PEAQ below it; the
// transform's weights alone kept the voices but not music (-0.05 dB,
// +0.08 dB), nor did searching once (tones and sweeps lost what the second
// search gave them). Against that encoder: music +0.05 dB, -0.015 dB, PEAQ
// +0.02; voices +0.05 dB, -0.01 dB, PEAQ -0.01; attacks +3.1 dB, -3.4 dB;
// tones and sweeps +1.7 dB, -0.5 dB (against the rate's choices: music
// +0.15 dB, -0.06 dB, voices +0.04 PEAQ). At 22 kHz and 32 kbit/s per
// channel (512-sample frames) the LSP codewords are the flattest of the
// trials, as at 44 kHz but without the second look (below). The 1024-sample
// frames of the rate leave music 0.02 to 0.03 lower in one of the two sets
// (22/24 mono, 22/40 and 22/48 stereo) and their one corpus voice at 22/20
// 0.05 lower. At 8 kHz and in stereo at 16 kHz the peak component
// discounts the envelope weights less (PeakReliefChoice); at 16 kHz mono
// the full discount keeps the voices' PEAQ, which every smaller one lowers
// (r^0.75: -0.02 on held-out voices while their segmental SNR rises
// 0.2 dB).
constexpr EncoderChoices TunedChoices(int rate_code, int channels, int kbit_per_channel) {
  EncoderChoices choices = TunedChoices(rate_code);
  if (rate_code == 11 && channels == 2 && kbit_per_channel == 8) {
    choices.gains = GainChoice::kSearchAgainWhereRaised;
    choices.peak_weights = PeakWeightChoice::kTenthTowardFlattened;
  }
  // There the second look at the rows is left out (kFlattestTrial): it
  // falls on every frame, and with 512-sample frames it took the encoder to
  // 1.35x (mono) and 1.33x (stereo, 16 candidates) its time before the LSP
  // choices, past the 1.3x we allow; the trials alone take 1.16x and 1.21x.
  // Against the nearest codewords the trials alone give tones +0.08 and
  // +0.14 PEAQ (segmental SNR +0.75 and +0.88 dB, log-spectral distance
  // -0.58 and -0.53 dB), hard cases +0.01 and +0.05, voices +0.02 and
  // +0.03, music +0.02 and +0.01 (mono, stereo); on the corpus's
  // validation clips music -0.004 and +0.005, its one voice +0.05 and
  // -0.01. The second look gave the hard cases another +0.1.
  if (rate_code == 22 && kbit_per_channel == 32) choices.lsp = LspChoice::kFlattestTrial;
  // At 22 kHz mono 20 kbit/s, with the third database's LSP tables, the
  // flattest codewords as at 44 kHz: tones +0.32 PEAQ, hard cases +0.08,
  // voices +0.04, music +0.02 (segmental SNR +0.97, +0.09, -0.03, +0.07 dB;
  // log-spectral distance -1.07, -0.31, -0.23, +0.01 dB); the corpus's
  // validation clips: music +0.01, its voice +0.005. The other modes with
  // 1024-sample frames gain as much on the validation set (tones +0.17 ..
  // +0.28, hard cases +0.05 .. +0.11, voices +0.00 .. +0.07), but the
  // corpus's one voice of each falls by 0.02 to 0.03 there.
  if (rate_code == 22 && channels == 1 && kbit_per_channel == 20) choices.lsp = LspChoice::kFlattest;
  // At 44 kHz stereo level steps with a rise in the highs also ask for
  // medium blocks: music at 80 and 96 kbit/s +0.19 and +0.22 PEAQ (a title
  // tune's notes +0.9 and +1.0), no clip lower; voices, attacks, tones and
  // sweeps within 0.015. Without the rise two calm pieces (strings, pads)
  // lost 0.2 to 0.4. In mono at 48 kbit/s medium frames cost the voices
  // 0.08 to 0.33 (their SNR falls while segmental SNR and spectral
  // distance gain), with the rise still 0.08.
  if (rate_code == 44 && channels == 2) choices.switching = SwitchChoice::kSharpAttacksAndMediumSteps;
  if ((rate_code == 8 || rate_code == 16) && channels == 2) choices.peak_relief = PeakReliefChoice::kHalf;
  if (rate_code == 8 && channels == 1) choices.peak_relief = PeakReliefChoice::kThreeQuarters;
  return choices;
}

}  // namespace vqf
