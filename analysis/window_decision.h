// Window-type decision: before each frame is transformed, a cepstral test,
// a level detector over the look-ahead and a state machine choose the
// frame's WindowType (0 .. 8) so that neighbouring frames always meet with
// equal overlaps. The detector looks one block ahead: it analyses the
// samples that the next frame's short or medium blocks will cover.
#pragma once

#include <cstdint>

#include "analysis/dsp_helpers.h"
#include "analysis/fft.h"
#include "modes/mode_params.h"
#include "report/messages.h"
#include "stream/frame_indices.h"

namespace vqf {

constexpr int kMaxDetectorLength = kMaxFrameLength;  // P, the detector's analysis length
// S at the shortest sub-block of the detector rows (64 samples) and the longest N.
constexpr int kMaxSubBlocks = kMaxFrameLength / 64;

// Constants of the level detector for the session's rate and frame length.
// All zero when the rate is not supported: the detector then has no
// sub-blocks and raises no request.
struct LevelDetectorParameters {
  int analysis_length;        // P samples in the predictor's window
  int sub_block_length;       // samples the window slides per step
  int sub_blocks;             // S = N / sub_block_length
  int residual_length;        // R: newest samples of the residual energy
  int energy_length;          // E: newest samples of the normalising energy
  float medium_threshold[2];  // indexed by the cepstral flag
  float short_threshold[2];
  double decay;               // per sub-block decay of the peak level (time constant 0.08 s)
  bool medium_requests;       // false: the detector raises short requests only
  bool falling_asks_medium;   // a level that falls twice in a row asks for medium blocks
  // The detector's medium requests stand only in a frame where a sub-block's
  // first-difference power lies this far above the mean of the ones before
  // it (see RiseAndFallTests); 0: always.
  double medium_rise_ratio;
  double rise_ratio;          // of the rise test (see RiseTest); 0 where it does not run
  bool rise_asks_medium;      // the rise test asks for medium blocks instead of short ones
  double pause_rise_ratio;    // of the rise test after a pause (see RiseAndFallTests); 0: rise_ratio
  bool falls_in_every_frame;  // false: the fall test runs only in the frame after a short frame
  bool tonal_falls;           // the fall test also takes tonal spans
};

// Sub-blocks before a sub-block whose mean power the rise test compares
// it with.
constexpr int kRiseReferenceBlocks = 4;

// Per channel, the last two ratios of the cepstral test ([0] newest).
struct CepstralHistory {
  float ratio[2];      // high-quefrency share of the cepstrum
  float selection[2];  // low-band share used by the selection flag
};

// Per channel state of the level detector.
struct LevelChannel {
  // window[1 .. P] is the sliding analysis window, newest sample last;
  // window[0] is always 0 and pads the spans that reach back P samples.
  float window[kMaxDetectorLength + 1];
  float a1;           // predictor coefficient of the previous sub-block
  float peak;         // decaying peak level
  float peak1;        // peak level one sub-block back
  float peak2;        // and two sub-blocks back
  float raw1;         // raw level one sub-block back
  float raw2;         // and two sub-blocks back
};

// The sums behind one sub-block's measurement, over a window h[1 .. P]
// (P = analysis_length) and its weighted copy x[0 .. P) = h[1 .. P] w:
// lags 0 and 1 of x (as LagSums forms them), the energy of h[P - E .. P)
// (as DotProduct forms it) and the residual
// sum_{t = P - R}^{P - 1} (h[t] + a1 h[t - 1])^2 (t in order).
struct DetectorSums {
  double lag0, lag1, energy, residual;
};

struct WindowDecisionState {
  LevelDetectorParameters detector;
  float frame_window[2 * kMaxFrameLength];    // 2N-point Hamming window of the cepstral test
  float detector_window[kMaxDetectorLength];  // P-point Hamming window of the level detector
  double lag[2];                              // lag window of the order-1 predictor
  LagSumForm lag_sum_form;                    // of the detector's autocorrelation
  bool whole_frame_sums;                      // the AVX2 sums of a frame's sub-blocks side by side
  bool avx2_logs;                             // the cepstral test's logarithms by AVX2 and FMA

  CepstralHistory cepstral[kMaxChannels];
  LevelChannel level[kMaxChannels];

  // Per channel, the first-difference power (per sample, in squared
  // sample units) of the last kRiseReferenceBlocks sub-blocks, [0] newest.
  double rise_reference[kMaxChannels][kRiseReferenceBlocks];
  // Per channel, the highest first-difference power of a sub-block, decaying
  // by kRisePeakDecay per sub-block: what tells a pause from a quiet passage.
  double rise_peak[kMaxChannels];
  // Per channel, the spectral flatness of the cepstral test's span: the
  // mean of the bins' log powers less the log of their mean power, in dB
  // (a few dB below 0 for noise, far below for a few steady partials).
  double flatness[kMaxChannels];

  int previous_selection;  // selection flag of the previous frame
  int short_carry;         // short request found in the last sub-block, for the next frame
  int previous_type;
  int previous_short;      // requests of the previous frame
  int previous_medium;

  // Where the cepstral test's transforms leave bins j < N of the 2N-point
  // spectrum and j < N/2 of the N-point cepstrum (their bits reversed).
  uint16_t spectrum_position[kMaxFrameLength];
  uint16_t cepstrum_position[kMaxFrameLength / 2];
  // (The scratch, WindowDecisionScratch, is the thread's.)
};

// Scratch of the cepstral test (2N-point FFT, then the N log powers) and of
// the detector: nothing in it outlives a frame, so one set per thread
// serves every session the thread codes.
struct WindowDecisionScratch {
  float re[2 * kMaxFrameLength];
  float im[2 * kMaxFrameLength];
  double power[kMaxFrameLength];
  float log_power[kMaxFrameLength];
  float weighted[kMaxDetectorLength];
  // One channel's windows of the frame's sub-blocks: sub-block j's window is
  // series + j x sub_block_length (entries 1 .. P), with three entries of
  // slack read past the last one (never used).
  float series[kMaxDetectorLength + kMaxFrameLength + 4];
  DetectorSums sub_block_sums[kMaxSubBlocks];
};

// Flags of the frame for the envelope stage.
struct WindowDecision {
  int cepstral_flag;   // raises the switching thresholds; selects the weighting exponents
  int selection_flag;  // enables the selection of the largest coefficients
};

// Requests of the level detector, shared by the channels and sub-blocks of
// a frame (0 or 1 each).
struct LevelRequests {
  int short_request;
  int medium_request;
  bool medium_rise = false;  // a sub-block passed the detector's medium_rise_ratio
};

// Thresholds of one frame, from the cepstral flag.
struct LevelThresholds {
  float for_medium;
  float for_short;
  bool falling_asks_medium = true;
};

// What one sub-block's measurement yields: the levels its tests compare
// and the predictor fitted to its window, which the next sub-block uses.
struct SubBlockLevels {
  float peak;        // decaying peak level of this sub-block
  float predicted;   // linear extrapolation of the two previous peak levels
  float raw;         // this sub-block's raw level
  float raw1;        // raw level one sub-block back
  float raw2;        // and two sub-blocks back
  float a1;          // coefficient of the error filter 1 + a1 z^-1
};

// Sets the detector constants, the decay, the lag window and the P-point
// Hamming window for the mode's rate code (for 22 kHz also by N), and clears
// the detector's state. An unsupported rate writes the trace line
// "mchkat48(): ISAMPF=%d: Not supported.\n" and leaves the constants zero.
void mchkat48(const Status &status, const ModeParameters &mode, WindowDecisionState &state);

// Session start: clears every history and request, builds the 2N-point
// Hamming window and runs mchkat48.
void StartWindowDecision(const Status &status, const ModeParameters &mode, WindowDecisionState &state);

// Next frame's type from the previous frame's type, this frame's requests
// and the previous frame's requests. -1 for a previous type outside 0 .. 8.
int NextWindowType(int previous_type, int short_request, int medium_request, int previous_short,
                   int previous_medium);

LevelThresholds FrameThresholds(const LevelDetectorParameters &detector, int cepstral_flag);

// The sums of one sub-block (x is written): the product, then three
// separate loops, each a chain of dependent additions.
DetectorSums DetectorSumsSeparate(const LevelDetectorParameters &detector, const float *h, const float *w, float a1,
                                  LagSumForm form, float *x);
#if defined(__x86_64__)
// The same x and doubles, the product eight lanes wide and the sums from
// one loop that runs the chains side by side; only where Simd().avx2 holds.
DetectorSums DetectorSumsFusedAvx2(const LevelDetectorParameters &detector, const float *h, const float *w, float a1,
                                   float *x);
#endif

// Whether the whole-frame sums below take this detector: P, E and R
// multiples of 4 with R <= P - 4 and E <= P, and S a multiple of 4 up to
// kMaxSubBlocks.
bool WholeFrameSumsFit(const LevelDetectorParameters &detector);
#if defined(__x86_64__)
// Lags 0 and 1 and the energy of `count` sub-blocks (a multiple of 4)
// whose windows lie in series as WindowDecisionState::series holds them,
// entry 0 of every window read as 0 (the pad of the sliding window), into
// sums[0 .. count); four sub-blocks side by side, one per lane, each lane
// doing DetectorSumsSeparate's operations in its order. Only where
// Simd().avx2 holds and WholeFrameSumsFit(detector).
void WholeFrameSumsAvx2(const LevelDetectorParameters &detector, const float *series, const float *w, int count,
                        DetectorSums *sums);
// The residuals of the same sub-blocks, sub-block j's by predictor a1[j],
// into sums[j].residual.
void WholeFrameResidualsAvx2(const LevelDetectorParameters &detector, const float *series, const float *a1,
                             int count, DetectorSums *sums);
#endif

// Measures the sub-block just stored at the end of the channel's window:
// the raw level is the residual of the previous sub-block's predictor over
// the newest R samples, against the rms of the newest E samples; the
// newest sample itself only enters the new predictor. Uses the state's
// windows and scratch; the channel is not changed.
SubBlockLevels MeasureSubBlock(WindowDecisionState &state, const LevelChannel &channel);

// Takes the measured levels and predictor into the channel's histories and
// slides its window by one sub-block.
void AdvanceChannel(const LevelDetectorParameters &detector, const SubBlockLevels &levels, LevelChannel &channel);

// The peak-level tests and the falling-level test of one sub-block, applied
// to the requests. Returns true when the short test passed.
bool ApplyLevelTests(const LevelThresholds &thresholds, const SubBlockLevels &levels, LevelRequests &requests);

// The rise and fall tests of channel c over the frame's look-ahead
// sub-blocks, both on first-difference powers against the mean of the
// kRiseReferenceBlocks sub-blocks before: a sub-block above the detector's
// rise_ratio times that mean asks for short blocks (medium ones where the
// detector says rise_asks_medium); so does, in the frame after a short
// frame (in every frame where the detector says falls_in_every_frame) and
// where the channel's span is noise-like (any span where the detector says
// tonal_falls), one 30 dB below it (the end of a stroke's tail or of a
// noise burst: always short blocks). Where the sub-blocks
// before lie kPauseDepth below the channel's decaying peak (a pause), a
// rise above pause_rise_ratio times their mean already counts. Short requests from the
// last sub-block are carried into the next frame, as the short test's are. A
// sub-block above medium_rise_ratio times the mean sets medium_rise. Takes the
// channel's sub-block powers into its history; uses the state's cepstral
// scratch and the channel's flatness from the cepstral test.
void RiseAndFallTests(const float *current, const ModeParameters &mode, int c, WindowDecisionState &state,
                      LevelRequests &requests);

// Decides the type of the frame that starts at current (slot 1 of the
// sample buffer; slot 0 at -TotalFrameLength, slot 2 at +TotalFrameLength)
// and writes it, with the selection flag, into indices.
WindowDecision DecideWindowType(const float *current, const ModeParameters &mode, const FftTables &tables,
                                Status &status, WindowDecisionState &state, FrameIndices &indices);

}  // namespace vqf
