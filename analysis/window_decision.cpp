#include "analysis/window_decision.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "analysis/dsp_helpers.h"
#include "analysis/dsp_helpers_internal.h"
#include "base/cpu_features.h"

namespace vqf {
namespace {

// This thread's scratch, made (zeroed) at its first frame.
WindowDecisionScratch &Scratch() {
  thread_local std::unique_ptr<WindowDecisionScratch> scratch(new WindowDecisionScratch());
  return *scratch;
}

// Detector constants by rate code. A frame length of 0 matches any N; the
// 22 kHz modes come in two frame lengths, so their rows are told apart by N.
struct DetectorRow {
  int rate_code;
  int frame_length;
  int analysis_length;
  int sub_block_length;
  int residual_length;
  int energy_length;
  float medium_threshold[2];  // plain, flagged
  float short_threshold[2];
  // Power ratio of the rise test of the tuned switching choices, 0 for
  // none. 15 dB at 16 kHz, beside the detector's own requests: on four
  // voices outside training at 16/16 mono, segmental SNR +0.35 dB, LSD
  // -0.04 dB, PEAQ +0.20 (every voice gains; stereo 32 kbit/s +0.31), music
  // there segmental SNR +0.10 dB, LSD -0.07 dB, PEAQ -0.02. 15 dB at 8 kHz
  // too, where it asks for medium blocks: short ones (64 samples) raised
  // the segmental SNR of five voices by 0.43 dB but their LSD by 0.07 dB;
  // medium ones (256) give +0.08 dB at the same LSD and PEAQ (8/8 mono;
  // 8/16 stereo +0.12 dB, LSD -0.01 dB, PEAQ +0.05), clicks, strokes and
  // attacks after silence +0.6 / +1.1 dB, LSD -0.32 / -0.53 dB, PEAQ +0.21
  // / +0.33, music within 0.01 in every figure. 30 dB at 22 and 44 kHz, beside sharp-attack switching: there it
  // raised the segmental SNR of clicks, castanet-like strokes and attacks
  // after silence by 0.5 to 2 dB and cut their LSD by 0.2 to 1.3 dB in
  // every mode, PEAQ basic +0.24 to +1.06, music unchanged. PEAQ advanced
  // grades the clicks up by 1.4 to 2.8 and the strokes down (by up to 3.0
  // with 1024-sample frames, where it gave the long-frame strokes -0.34 at
  // 6 dB SNR; basic -3.77). At 11 kHz the advanced model fell on both
  // validation sets and the basic one gives no grade, so the row leaves it
  // out.
  double rise_ratio;
  // Power ratio of the rise test after a pause (kPauseDepth below the
  // channel's decaying peak), 0 for none. At 16 kHz 12 dB: the consonant
  // onsets after a stop closure that 15 dB misses (five voices at 16/16
  // mono: segmental SNR +0.14 dB, LSD -0.02 dB, PEAQ +0.02; 16/32 stereo
  // +0.18 dB, -0.01 dB, +0.07), while music, which seldom pauses, keeps its
  // figures (within 0.01). 12 dB everywhere raised the voices by 0.37 dB,
  // but cost music PEAQ 0.06 (one clip 0.43) in both modes.
  double pause_rise_ratio;
  // Whether the fall test runs in every frame, not only in the frame after
  // a short frame. At 22 kHz with 512-sample frames a noise burst that
  // stops inside a long frame spreads its noise over the silence after it
  // (12 dB below the burst in the first 6 ms, 23 ms in all); short blocks
  // there give white-noise bursts PEAQ -3.23 -> -0.17 (22/64 stereo) and
  // -3.38 -> -0.29 (22/32 mono), LSD -0.7 / -0.5 dB, SNR +0.07 / +0.04 dB,
  // PEAQ basic +0.08 / +0.04; music, speech and the other clips of both
  // modes within 0.003 (one music clip LSD +0.05 dB), the held-out corpus
  // within 0.006. With 1024- and 2048-sample frames the bursts' noise
  // loudness falls as far (the advanced model's RmsNoiseLoudAsym 27 -> 3 at
  // 44 kHz mono 40 kbit/s, all five of its output variables better, LSD
  // -0.8 .. -1.3 dB), but both PEAQ grades fall (advanced -0.1 .. -1.7, its
  // network fed a noise loudness twice the largest it was fitted on;
  // basic -0.02 .. -0.18), so those rows leave it out.
  bool falls_in_every_frame;
  // Whether the fall test also takes tonal spans (flatness at or below
  // kFallFlatness). At 44 kHz a tone pip's abrupt end in the frame after
  // its onset's short run left 50 ms of noise 36 dB below the pip in the
  // silence after it, and a ringing drum hit's end (percussion, flatness
  // -37 dB) noise 15 to 25 dB above its tail: short blocks there raise
  // the PEAQ figures (the synthetic class -0.01 .. +0.15 advanced, +0.03 ..
  // +0.08 basic, tone bursts up to +2.5; attacks after silence +0.26 at
  // 40 kbit/s, the hard class +0.01 .. +0.06), music and speech within
  // 0.011 (their bytes the same), but the pips' last frame codes their
  // tone in short blocks: segmental SNR of the synthetic class -0.23 ..
  // -0.37 dB, the pips' SNR down by up to 2.3 dB. At 22 kHz with
  // 1024-sample frames alike: the synthetic class +0.07 .. +0.18 (pips
  // +0.4 .. +2.8), the hard class +0.02 .. +0.07 (attacks after silence
  // +0.23), speech +0.004 .. +0.017 (LSD +0.01 .. +0.02 dB), music within
  // 0.001; with 512-sample frames the pips lost (-0.2 at 22/64 stereo) and
  // so did speech at 22/32 (-0.01): those keep the test to noise-like spans.
  bool tonal_falls;
};

constexpr DetectorRow kDetectorRows[] = {
    {8, 0, 512, 64, 256, 256, {1.3f, 1.8f}, {1.8f, 3.0f}, 31.6, 0.0, false, false},
    {11, 0, 512, 64, 256, 512, {1.5f, 1.7f}, {2.0f, 4.0f}, 0.0, 0.0, false, false},
    {16, 0, 1024, 128, 512, 1024, {1.52f, 1.75f}, {2.0f, 4.0f}, 31.6, 15.85, false, false},
    {22, 1024, 1024, 128, 512, 1024, {1.3f, 2.5f}, {1.5f, 3.0f}, 1000.0, 0.0, false, true},
    {22, 512, 512, 128, 256, 512, {1.5f, 3.0f}, {2.5f, 5.0f}, 1000.0, 0.0, true, false},
    {44, 0, 2048, 128, 512, 1024, {1.3f, 2.5f}, {1.5f, 3.0f}, 1000.0, 0.0, false, true},
};

constexpr int kPredictorOrder = 1;
constexpr double kLevelTimeConstant = 0.08;  // s
constexpr double kLagWindowParameter = 0.02;
constexpr float kSharpAttackFactor = 2.f;  // of the short thresholds, sharp-attack switching
constexpr float kMediumStepFactor = 1.3f;  // of the medium thresholds, kSharpAttacksAndMediumSteps
// Under kSharpAttacksAndMediumSteps a level step asks for medium blocks only
// in a frame where a sub-block's first-difference power rises 23 dB above
// the sub-blocks before it: a note's onset, not a swell of strings or pads
// (which the detector's peak level also takes for a step, and which lose
// 0.2 to 1.0 PEAQ in medium blocks at 44 kHz; 20 dB still lost 0.3 on one
// of them in stereo).
constexpr double kMediumRiseRatio = 200.0;
// Added to every power so that the logarithm and the ratios stay finite.
constexpr double kPowerFloor = 1e-10;
// Keeps the normalising energy of a silent window above zero.
constexpr double kEnergyFloor = 0.1;
// A rising sub-block's first-difference power must also pass this (an rms
// step of 10 in 16-bit sample units, some 70 dB below full scale), and the
// reference mean has this added, so that sub-blocks in digital silence and
// rounding noise never count as an attack.
constexpr double kRiseFloor = 100.0;
constexpr double kRiseGuard = 1.0;
// A pause for the rise test: the sub-blocks before 30 dB below the decaying
// peak, which falls by 0.02 dB per sub-block (by 1/e in 200 sub-blocks,
// 1.6 s at 16 kHz), so that a stop closure in speech counts and a quiet
// bar of music, which comes down slowly, seldom does.
constexpr double kPauseDepth = 1000.0;
constexpr double kRisePeakDecay = 0.995;
// The fall test: a sub-block 30 dB below the mean of the ones before, in a
// span flatter than -20 dB. Castanet-like strokes' spans measured -6 to
// -14 dB, tone pips and struck notes -28 to -66 dB: short blocks at a pip's
// end coded its tone 6 to 9 dB worse (segmental SNR).
constexpr double kFallRatio = 1000.0;
constexpr double kFallFlatness = -20.0;  // dB

constexpr int kFirstHighQuefrency = 10;
constexpr int kSelectionLowEnd = 30;    // quefrencies 10 .. 29
constexpr int kSelectionHighEnd = 100;  // against 10 .. 99
constexpr double kCepstralRatioLimit = 0.35;
constexpr double kFirstQuefrencyDominance = 5.0;
constexpr double kSelectionOff = 0.45;
constexpr double kSelectionOn = 0.8;
// A raw level that fell by more than this factor twice in a row asks for
// medium blocks.
constexpr double kFallFactor = 1.15;

const DetectorRow *FindDetectorRow(int rate_code, int frame_length) {
  for (const DetectorRow &row : kDetectorRows)
    if (row.rate_code == rate_code && (row.frame_length == 0 || row.frame_length == frame_length)) return &row;
  return nullptr;
}

void ClearLevelDetector(WindowDecisionState &state) {
  std::memset(state.level, 0, sizeof state.level);
  std::memset(state.rise_reference, 0, sizeof state.rise_reference);
  std::memset(state.rise_peak, 0, sizeof state.rise_peak);
  state.short_carry = 0;
}

void ClearCepstralHistories(WindowDecisionState &state) {
  std::memset(state.cepstral, 0, sizeof state.cepstral);
  std::memset(state.flatness, 0, sizeof state.flatness);
  state.previous_selection = 0;
}

void ClearTransitionState(WindowDecisionState &state) {
  state.previous_type = 0;
  state.previous_short = 0;
  state.previous_medium = 0;
}

void PushRatio(float history[2], double ratio) {
  history[1] = history[0];
  history[0] = static_cast<float>(ratio);
}

double MeanOfHistory(const float history[2]) { return (static_cast<double>(history[0]) + history[1]) * 0.5; }

// sum + values[begin] + .. + values[end - 1], added in that order.
double ContinueSum(const float *values, double sum, int begin, int end) {
  for (int j = begin; j < end; ++j) sum += values[j];
  return sum;
}

double SumOfRange(const float *values, int begin, int end) { return ContinueSum(values, 0.0, begin, end); }

// The sums of the quefrency ranges that start at kFirstHighQuefrency, each
// added in order from there: one running sum, read where each range ends.
struct HighQuefrencySums {
  double low_band, wide_band, high;
};

HighQuefrencySums SumsFromFirstHighQuefrency(const float *q, int high_end) {
  HighQuefrencySums sums;
  sums.low_band = SumOfRange(q, kFirstHighQuefrency, kSelectionLowEnd);
  sums.wide_band = ContinueSum(q, sums.low_band, kSelectionLowEnd, kSelectionHighEnd);
  if (high_end >= kSelectionHighEnd)
    sums.high = ContinueSum(q, sums.wide_band, kSelectionHighEnd, high_end);
  else if (high_end >= kSelectionLowEnd)
    sums.high = ContinueSum(q, sums.low_band, kSelectionLowEnd, high_end);
  else
    sums.high = SumOfRange(q, kFirstHighQuefrency, high_end);
  return sums;
}

// Cepstrum bins the test reads: 1 .. N/4 - 1 and 10 .. 99, within the N/2
// the transform's first half holds.
int CepstrumBinsRead(int n) {
  const int read = n / 4 > kSelectionHighEnd ? n / 4 : kSelectionHighEnd;
  return read < n / 2 ? read : n / 2;
}

// log_power[j] = log(power[j]) as a float, j < n.
void TakeLogPowers(int n, WindowDecisionState &state) {
#if defined(__x86_64__)
  if (state.avx2_logs) {
    FloatLogsAvx2Fma(n, Scratch().power, Scratch().log_power);
    return;
  }
#endif
  FloatLogs(n, Scratch().power, Scratch().log_power);
}

// Spectral flatness in dB of bins 1 .. n - 1 of the span's power spectrum
// (power and log_power as CepstralPower leaves them; bin 0, the mean, left
// out).
double SpectralFlatness(int n, const WindowDecisionScratch &scratch) {
  double logs = 0.0, powers = 0.0;
  for (int j = 1; j < n; ++j) {
    logs += scratch.log_power[j];
    powers += scratch.power[j];
  }
  return 10.0 / std::log(10.0) * (logs / (n - 1) - std::log(powers / (n - 1)));
}

// Leaves in re[j], j < CepstrumBinsRead(N), the power of the cepstrum of one
// channel's windowed two-block span (times -N .. N - 1), floored by
// kPowerFloor. The transforms leave their bins in bit-reversed order, read
// through the position tables.
void CepstralPower(const float *current, const ModeParameters &mode, const FftTables &tables, Status &status,
                   int channel, WindowDecisionState &state) {
  const int n = mode.FrameLength;
  float *re = Scratch().re;
  float *im = Scratch().im;
  float *log_power = Scratch().log_power;
  double *power = Scratch().power;
  GatherProduct(mode, -n, 2 * n, channel, current, state.frame_window, re);
  fft842BitReversedReal(status, tables, mode.Log2N + 1, re, im);
  for (int j = 0; j < n; ++j) {
    const int k = state.spectrum_position[j];
    power[j] = static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k] + kPowerFloor;
  }
  TakeLogPowers(n, state);
  state.flatness[channel] = SpectralFlatness(n, Scratch());
  fft842BitReversedReal(status, tables, mode.Log2N, log_power, im);
  for (int j = 0; j < CepstrumBinsRead(n); ++j) {
    const int k = state.cepstrum_position[j];
    re[j] = static_cast<float>(static_cast<double>(log_power[k]) * log_power[k] +
                               static_cast<double>(im[k]) * im[k] + kPowerFloor);
  }
}

// The cepstral test of one channel: returns 1 when the channel marks the
// frame, and updates the selection flag (hysteresis against the previous
// frame's flag).
int CepstralTest(const float *current, const ModeParameters &mode, const FftTables &tables, Status &status,
                 int channel, WindowDecisionState &state, int &selection_flag) {
  CepstralPower(current, mode, tables, status, channel, state);
  const float *q = Scratch().re;
  CepstralHistory &history = state.cepstral[channel];

  const HighQuefrencySums sums = SumsFromFirstHighQuefrency(q, mode.FrameLength / 4);
  const double high = sums.high;
  const double total = high + SumOfRange(q, 1, kFirstHighQuefrency);
  PushRatio(history.ratio, high / total);
  const int flag = MeanOfHistory(history.ratio) > kCepstralRatioLimit ||
                   static_cast<double>(q[1]) / q[2] > kFirstQuefrencyDominance;

  const double low_band = sums.low_band;
  const double wide_band = sums.wide_band;
  PushRatio(history.selection, low_band / (kPowerFloor + wide_band));
  const double mean = MeanOfHistory(history.selection);
  // Written as !(mean >= ...) so that a NaN clears the flag.
  if (state.previous_selection == 1 && !(mean >= kSelectionOff)) selection_flag = 0;
  if (state.previous_selection == 0 && mean > kSelectionOn) selection_flag = 1;
  return flag;
}

// r[1] of the sub-block's window as Autocorrelation normalises it, through
// the lag window; returns the coefficient a1 of the fitted error filter.
float PredictorOf(const double lag[2], const DetectorSums &sums) {
  double r[kPredictorOrder + 1];
  r[0] = 1.0;
  r[1] = sums.lag1 * (1.0 / (1e-35 + sums.lag0));
  r[1] *= lag[1];
  float a[kPredictorOrder + 1];
  float k[kPredictorOrder + 1];
  LevinsonDurbin(kPredictorOrder, r, a, k);
  return a[1];
}

// The levels of a sub-block from its sums and the predictor fitted to it,
// against the channel's histories.
SubBlockLevels LevelsOf(const LevelDetectorParameters &detector, const DetectorSums &sums, float a1,
                        const LevelChannel &channel) {
  const double rms = std::sqrt((sums.energy + kEnergyFloor) / detector.energy_length);
  SubBlockLevels levels;
  levels.raw = static_cast<float>(std::sqrt(sums.residual / rms));
  const double decayed = detector.decay * channel.peak;
  levels.peak = levels.raw > decayed ? levels.raw : static_cast<float>(decayed);
  levels.predicted = (channel.peak1 - channel.peak2) + channel.peak1;
  levels.raw1 = channel.raw1;
  levels.raw2 = channel.raw2;
  levels.a1 = a1;
  return levels;
}

// The measured levels and predictor into the channel's histories.
void TakeLevels(const SubBlockLevels &levels, LevelChannel &channel) {
  channel.peak = levels.peak;
  channel.peak2 = channel.peak1;
  channel.peak1 = levels.peak;
  channel.raw2 = channel.raw1;
  channel.raw1 = levels.raw;
  channel.a1 = levels.a1;
}

// The tests of sub-block j; a short request of the last sub-block is
// carried into the next frame.
void TestSubBlock(const LevelThresholds &thresholds, const SubBlockLevels &levels, int j, WindowDecisionState &state,
                  LevelRequests &requests) {
  if (ApplyLevelTests(thresholds, levels, requests) && j == state.detector.sub_blocks - 1) state.short_carry = 1;
}

// Start of the look-ahead the detector analyses: the first sub-block of
// the next frame's short blocks.
int FirstLookAhead(const ModeParameters &mode) { return mode.FrameLength / 2 + mode.ShortLength / 2; }

// One channel's sub-blocks one at a time: gather, measure, test, slide.
void DetectBySubBlock(const float *current, const ModeParameters &mode, const LevelThresholds &thresholds, int c,
                      WindowDecisionState &state, LevelRequests &requests) {
  const LevelDetectorParameters &detector = state.detector;
  LevelChannel &channel = state.level[c];
  const int newest = detector.analysis_length + 1 - detector.sub_block_length;
  for (int j = 0; j < detector.sub_blocks; ++j) {
    const int start = FirstLookAhead(mode) + j * detector.sub_block_length;
    Gather(mode, start, detector.sub_block_length, c, current, channel.window + newest);
    const SubBlockLevels levels = MeasureSubBlock(state, channel);
    TestSubBlock(thresholds, levels, j, state, requests);
    AdvanceChannel(detector, levels, channel);
  }
}

#if defined(__x86_64__)
// One channel's whole frame: the kept window and the frame's look-ahead in
// one series, the sums of every sub-block side by side, then each
// sub-block's predictor (which needs only its own lags), the residuals by
// the previous sub-block's predictor side by side, and the levels and tests
// in order. The same levels and window as DetectBySubBlock.
void DetectWholeFrame(const float *current, const ModeParameters &mode, const LevelThresholds &thresholds, int c,
                      WindowDecisionState &state, LevelRequests &requests) {
  const LevelDetectorParameters &detector = state.detector;
  LevelChannel &channel = state.level[c];
  const int p = detector.analysis_length, step = detector.sub_block_length, count = detector.sub_blocks;
  float *series = Scratch().series;
  DetectorSums *sums = Scratch().sub_block_sums;
  CopyFloats(p + 1 - step, channel.window, series);
  Gather(mode, FirstLookAhead(mode), count * step, c, current, series + p + 1 - step);
  WholeFrameSumsAvx2(detector, series, state.detector_window, count, sums);
  // predictor[j] is the one sub-block j's residual takes: its predecessor's.
  float predictor[kMaxSubBlocks + 1];
  predictor[0] = channel.a1;
  for (int j = 0; j < count; ++j) predictor[j + 1] = PredictorOf(state.lag, sums[j]);
  WholeFrameResidualsAvx2(detector, series, predictor, count, sums);
  for (int j = 0; j < count; ++j) {
    const SubBlockLevels levels = LevelsOf(detector, sums[j], predictor[j + 1], channel);
    TestSubBlock(thresholds, levels, j, state, requests);
    TakeLevels(levels, channel);
  }
  // The kept part of the last sub-block's window; its newest sub-block is
  // gathered anew before it is read.
  CopyFloats(p - step, series + 1 + count * step, channel.window + 1);
}
#endif

// The level detector over the look-ahead of every channel: the requests of
// the frame, starting from the short request carried from the last frame.
LevelRequests DetectLevels(const float *current, const ModeParameters &mode, int cepstral_flag,
                           WindowDecisionState &state) {
  const LevelDetectorParameters &detector = state.detector;
  const LevelThresholds thresholds = FrameThresholds(detector, cepstral_flag);
  LevelRequests requests = {state.short_carry, 0};
  state.short_carry = 0;
  for (int c = 0; c < mode.Channels; ++c) {
#if defined(__x86_64__)
    if (state.whole_frame_sums) {
      DetectWholeFrame(current, mode, thresholds, c, state, requests);
      continue;
    }
#endif
    DetectBySubBlock(current, mode, thresholds, c, state, requests);
  }
  if (detector.rise_ratio > 0.0)
    for (int c = 0; c < mode.Channels; ++c) RiseAndFallTests(current, mode, c, state, requests);
  if (detector.medium_rise_ratio > 0.0 && !requests.medium_rise) requests.medium_request = 0;
  if (!detector.medium_requests) requests.medium_request = 0;
  return requests;
}

}  // namespace

void mchkat48(const Status &status, const ModeParameters &mode, WindowDecisionState &state) {
  state.detector = LevelDetectorParameters{};
  const DetectorRow *row = FindDetectorRow(mode.SamplingRateCode, mode.FrameLength);
  if (row == nullptr) {
    Trace(status, "mchkat48(): ISAMPF=%d: Not supported.\n", mode.SamplingRateCode);
    return;
  }
  LevelDetectorParameters &detector = state.detector;
  detector.analysis_length = row->analysis_length;
  detector.sub_block_length = row->sub_block_length;
  detector.sub_blocks = mode.FrameLength / row->sub_block_length;
  detector.residual_length = row->residual_length;
  detector.energy_length = row->energy_length;
  // Sharp-attack switching: short blocks only where the peak level jumps
  // twice as far above its prediction as the detector's own short test
  // asks; with medium steps, medium blocks where it steps 1.3 times as far
  // as the medium test asks.
  const bool medium_steps = mode.choices.switching == SwitchChoice::kSharpAttacksAndMediumSteps;
  const bool sharp = mode.choices.switching == SwitchChoice::kSharpAttacks || medium_steps;
  const float short_factor = sharp ? kSharpAttackFactor : 1.f;
  const float medium_factor = medium_steps ? kMediumStepFactor : 1.f;
  for (int f = 0; f < 2; ++f) {
    detector.medium_threshold[f] = medium_factor * row->medium_threshold[f];
    detector.short_threshold[f] = short_factor * row->short_threshold[f];
  }
  detector.medium_requests = !sharp || medium_steps;
  detector.falling_asks_medium = !medium_steps;
  detector.medium_rise_ratio = medium_steps ? kMediumRiseRatio : 0.0;
  detector.rise_ratio = mode.choices.switching == SwitchChoice::kDetector ? 0.0 : row->rise_ratio;
  detector.rise_asks_medium = mode.choices.switching == SwitchChoice::kDetectorAndMediumRises;
  detector.pause_rise_ratio = mode.choices.switching == SwitchChoice::kDetector ? 0.0 : row->pause_rise_ratio;
  detector.falls_in_every_frame = row->falls_in_every_frame;
  detector.tonal_falls = row->tonal_falls;
  detector.decay =
      std::exp(-row->sub_block_length / (static_cast<double>(mode.SamplingFrequency) * kLevelTimeConstant));
  ClearLevelDetector(state);
  LagWindow(state.lag, kPredictorOrder, kLagWindowParameter);
  HammingWindow(state.detector_window, detector.analysis_length);
}

void StartWindowDecision(const Status &status, const ModeParameters &mode, WindowDecisionState &state) {
  state.lag_sum_form = FastestLagSumForm();
  ClearCepstralHistories(state);
  HammingWindow(state.frame_window, 2 * mode.FrameLength);
  BitReversedPositions(mode.Log2N + 1, mode.FrameLength, state.spectrum_position);
  BitReversedPositions(mode.Log2N, mode.FrameLength / 2, state.cepstrum_position);
  ClearTransitionState(state);
  mchkat48(status, mode, state);
  ClearLevelDetector(state);
  state.whole_frame_sums = state.lag_sum_form == LagSumForm::kAvx2 && WholeFrameSumsFit(state.detector);
  state.avx2_logs = state.lag_sum_form == LagSumForm::kAvx2 && Simd().fma;
}

int NextWindowType(int previous_type, int short_request, int medium_request, int previous_short,
                   int previous_medium) {
  switch (previous_type) {
    case 0:
    case 3:
    case 5:
      return short_request ? 1 : medium_request ? 6 : 0;
    case 1:
    case 7:
      return 2;
    case 2:
      if (!short_request && !previous_short) return medium_request ? 4 : 3;
      return 2;
    case 4:
    case 6:
      return short_request ? 7 : 8;
    case 8:
      if (short_request) return 7;
      return !medium_request && !previous_medium ? 5 : 8;
    default:
      return -1;
  }
}

DetectorSums DetectorSumsSeparate(const LevelDetectorParameters &detector, const float *h, const float *w, float a1,
                                  LagSumForm form, float *x) {
  const int p = detector.analysis_length;
  Product(p, h + 1, w, x);
  DetectorSums sums;
  sums.energy = SumOfSquares(detector.energy_length, h + p - detector.energy_length, form);
  double lags[kPredictorOrder + 1];
  SelectLagSums(form)(x, p, kPredictorOrder, lags);
  sums.lag0 = lags[0];
  sums.lag1 = lags[1];
  sums.residual = 0.0;
  for (int t = p - detector.residual_length; t < p; ++t) {
    const double e = static_cast<double>(h[t]) + static_cast<double>(a1) * h[t - 1];
    sums.residual += e * e;
  }
  return sums;
}

SubBlockLevels MeasureSubBlock(WindowDecisionState &state, const LevelChannel &channel) {
  const LevelDetectorParameters &detector = state.detector;
  const float *h = channel.window;
  const float *w = state.detector_window;
#if defined(__x86_64__)
  const DetectorSums sums = state.lag_sum_form == LagSumForm::kAvx2
                                ? DetectorSumsFusedAvx2(detector, h, w, channel.a1, Scratch().weighted)
                                : DetectorSumsSeparate(detector, h, w, channel.a1, state.lag_sum_form, Scratch().weighted);
#else
  const DetectorSums sums = DetectorSumsSeparate(detector, h, w, channel.a1, state.lag_sum_form, Scratch().weighted);
#endif
  return LevelsOf(detector, sums, PredictorOf(state.lag, sums), channel);
}

void AdvanceChannel(const LevelDetectorParameters &detector, const SubBlockLevels &levels, LevelChannel &channel) {
  TakeLevels(levels, channel);
  const int keep = detector.analysis_length - detector.sub_block_length;
  std::memmove(channel.window + 1, channel.window + 1 + detector.sub_block_length, sizeof(float) * keep);
}

bool WholeFrameSumsFit(const LevelDetectorParameters &d) {
  const int p = d.analysis_length;
  return p % 4 == 0 && d.energy_length % 4 == 0 && d.residual_length % 4 == 0 && d.energy_length <= p &&
         d.residual_length <= p - 4 && d.sub_blocks % 4 == 0 && d.sub_blocks <= kMaxSubBlocks;
}

// The first difference weighs the highs, where a long block's noise spread
// ahead of an attack is least masked, and the mean of the sub-blocks just
// before is what masks it. Unlike the peak level, which decays over 0.08 s,
// the test keeps no memory of an earlier attack: a click after another or a
// castanet stroke after a gap of 60 ms still counts. The fall test keeps a
// short run going where a stroke's tail (a second castanet shell) ends in
// silence in the frame after the run: in a long frame its noise spread
// over the silence after it (58 ms of it at 27-40 dB in 16-bit units after
// a stroke at 44 kHz).
void RiseAndFallTests(const float *current, const ModeParameters &mode, int c, WindowDecisionState &state,
                      LevelRequests &requests) {
  const LevelDetectorParameters &detector = state.detector;
  const bool after_short =
      detector.falls_in_every_frame || state.previous_type == 1 || state.previous_type == 2;
  const bool noise_like = detector.tonal_falls || state.flatness[c] > kFallFlatness;
  const int step = detector.sub_block_length, count = detector.sub_blocks;
  // x[0] is the sample before the look-ahead, x[1 .. count x step] the
  // look-ahead itself.
  float *x = Scratch().re;
  Gather(mode, FirstLookAhead(mode) - 1, count * step + 1, c, current, x);
  double *reference = state.rise_reference[c];
  for (int j = 0; j < count; ++j) {
    double power = 0.0;
    for (int i = j * step + 1; i <= (j + 1) * step; ++i) {
      const double difference = static_cast<double>(x[i]) - x[i - 1];
      power += difference * difference;
    }
    power /= step;
    double mean = 0.0;
    for (int m = 0; m < kRiseReferenceBlocks; ++m) mean += reference[m];
    mean /= kRiseReferenceBlocks;
    const bool after_pause = detector.pause_rise_ratio > 0.0 && mean * kPauseDepth < state.rise_peak[c];
    const double ratio = after_pause ? detector.pause_rise_ratio : detector.rise_ratio;
    const bool rise = power > kRiseFloor && power > ratio * (mean + kRiseGuard);
    if (power > kRiseFloor && power >= detector.medium_rise_ratio * (mean + kRiseGuard)) requests.medium_rise = true;
    state.rise_peak[c] = std::max(power, state.rise_peak[c] * kRisePeakDecay);
    const bool fall = after_short && noise_like && mean > kRiseFloor && (power + kRiseGuard) * kFallRatio < mean;
    if (rise && !fall && detector.rise_asks_medium) {
      requests.medium_request = 1;
    } else if (rise || fall) {
      requests.short_request = 1;
      if (j == count - 1) state.short_carry = 1;
    }
    for (int m = kRiseReferenceBlocks - 1; m > 0; --m) reference[m] = reference[m - 1];
    reference[0] = power;
  }
}

LevelThresholds FrameThresholds(const LevelDetectorParameters &detector, int cepstral_flag) {
  const int column = cepstral_flag ? 1 : 0;
  return {detector.medium_threshold[column], detector.short_threshold[column], detector.falling_asks_medium};
}

bool ApplyLevelTests(const LevelThresholds &thresholds, const SubBlockLevels &levels, LevelRequests &requests) {
  const double peak = levels.peak;
  const double predicted = levels.predicted;
  if (peak - thresholds.for_medium * predicted > 0.0) requests.medium_request = 1;
  const bool short_passed = peak - thresholds.for_short * predicted > 0.0;
  if (short_passed) {
    requests.medium_request = 0;
    requests.short_request = 1;
  }
  const bool falling = levels.raw1 > kFallFactor * levels.raw && levels.raw2 > kFallFactor * levels.raw1;
  if (requests.short_request == 0 && falling && thresholds.falling_asks_medium) requests.medium_request = 1;
  return short_passed;
}

WindowDecision DecideWindowType(const float *current, const ModeParameters &mode, const FftTables &tables,
                                Status &status, WindowDecisionState &state, FrameIndices &indices) {
  WindowDecision decision = {0, state.previous_selection};
  for (int c = 0; c < mode.Channels; ++c)
    if (CepstralTest(current, mode, tables, status, c, state, decision.selection_flag)) decision.cepstral_flag = 1;
  state.previous_selection = decision.selection_flag;
  indices.selection_flag = decision.selection_flag;

  const LevelRequests requests = DetectLevels(current, mode, decision.cepstral_flag, state);
  const int type = NextWindowType(state.previous_type, requests.short_request, requests.medium_request,
                                  state.previous_short, state.previous_medium);
  if (type < 0) {
    Trace(status, "Fatal error! %d: no such window type.\n", state.previous_type);
    return decision;
  }
  indices.WindowType = type;
  state.previous_type = type;
  state.previous_short = requests.short_request;
  state.previous_medium = requests.medium_request;
  return decision;
}

}  // namespace vqf
