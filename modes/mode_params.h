// Constants of a coding mode: the per-mode record, every size and bit budget
// derived from it, and the tables that depend only on the mode (window
// slopes, the bit split and interleave of each vector-quantizer family).
#pragma once

#include <cstdint>

#include "modes/encoder_choices.h"
#include "report/messages.h"

namespace vqf {

// Array bounds: the largest value any supported mode needs, which is also the
// limit that the constant check enforces.
constexpr int kMaxChannels = 2;
constexpr int kMaxFrameLength = 2048;        // N per channel
constexpr int kMaxTotalFrameLength = 4096;   // N x channels
// Page size of the encoder state's layout. The arrays sized for the largest
// mode, of which a smaller mode or a mono session uses the first part, start
// on a page boundary: a session then touches only the pages its part covers
// (one page fewer per array, in most modes, than at an arbitrary offset).
constexpr int kStatePageSize = 4096;
constexpr int kMaxShortLength = 2048;
constexpr int kMaxMediumLength = 1024;
constexpr int kMaxShortBlocksTotal = 32;
constexpr int kMaxMediumBlocksTotal = 8;
constexpr int kMaxSubVectors = 310;          // N_DIV, N_DIV_S, N_DIV_M
constexpr int kMaxPeakSubVectors = 20;       // NPIT
constexpr int kMaxPeakElements = 120;        // channels x PitchLength
constexpr int kMaxLspOrder = 20;
constexpr int kMaxLspSplits = 4;
constexpr int kCodebookNameSize = 24;
constexpr int kModeCount = 9;

// One supported (sampling rate, bit rate per channel) pair.
struct ModeRecord {
  int SamplingRateCode;       // kHz code: 8, 11, 16, 22, 44
  int BitratePerChannel;      // kbit/s
  float SamplingFrequency;    // Hz
  float BitrateBps;           // bit/s per channel
  int FrameLength;            // N, samples per channel and frame
  float LagWindowBandwidth;   // Hz
  int ShortBlocks;
  int MediumBlocks;
  int PowerBits;
  float PowerMax;
  int SubPowerBits;
  float SubPowerMax;
  float LevelMu;              // mu of the mu-law level quantizers
  int LspOrder;
  const char *LspCodebookName;
  int LspModeBits;
  int Nc0Bits;
  int Nc1Bits;
  int LspSplits;
  const char *FwTag;          // suffix of the bark-envelope and peak codebook names
  int FwSplits;
  int FwSplitsS;
  int FwSplitsM;
  int FwIndexBits;
  int FwIndexBitsS;
  int FwIndexBitsM;
  int PitchBits;
  int PitchParam;             // candidate count of the peak shape search
  int PitchVqBits;            // per channel
  int PitchLength;            // bins per channel
  int PitchGainBits;
  float PitchGainParam;       // mu of the peak level quantizer
  const char *VqTag;          // suffix of the shape codebook names
};

// The nine modes, in the order 8/8, 11/8, 11/10, 16/16, 22/20, 22/24, 22/32,
// 44/40, 44/48. Null when (rate, bitrate per channel) is not a mode.
const ModeRecord *FindModeRecord(int rate_code, int bitrate_per_channel);
const ModeRecord &ModeRecordAt(int index);

// The split of one family's bit budget over its interleaved sub-vectors.
struct VqFamily {
  int count;                       // n sub-vectors
  int total_bits;                  // bits of all sub-vectors together
  int elements;                    // coefficients covered
  int bits[kMaxSubVectors];        // bits of sub-vector i
  int length[kMaxSubVectors];      // elements of sub-vector i
  int width0[kMaxSubVectors];      // index width for codebook 0: (bits + 1) / 2
  int width1[kMaxSubVectors];      // index width for codebook 1: bits / 2
  int offset[kMaxSubVectors + 1];  // start of sub-vector i in interleave
  // interleave[offset[j] + k]: the coefficient position of element k of
  // sub-vector j, in the family's block-after-block layout.
  int16_t interleave[kMaxTotalFrameLength];
};

struct ModeParameters : ModeRecord {
  int ChannelMode;      // 0 mono, 1 stereo
  int Channels;
  int CandidateCount;   // as given at start; the quantizer clamps it
  EncoderChoices choices;  // the reference choices unless the session asks otherwise

  int TotalFrameLength;
  int ShortLength;
  int TotalShortLength;
  int MediumLength;
  int TotalMediumLength;
  int Log2N;
  int Log2Short;
  int Log2Medium;
  int ShortBlocksTotal;
  int MediumBlocksTotal;
  int WindowLength;
  int TotalWindowLength;
  int HalfShortLength;
  int PowerLevels;
  float PowerStep;
  int SubPowerLevels;
  float SubStep;
  int LspModes;
  int NC0;
  int NC1;
  int LSP_NIDX;
  int FwBands;
  int FwBandsS;
  int FwBandsM;
  int FW_CB_SIZE;
  int FW_CB_LEN;
  int FW_CB_SIZE_S;
  int FW_CB_LEN_S;
  int FW_CB_SIZE_M;
  int FW_CB_LEN_M;
  int FwBlockBitsS;
  int FwBlockBitsM;
  int FwBitsLong;
  int PitchMax;
  int PitchGainMax;
  float PitchGainStep;
  int PitchVqBitsTotal;
  int NPIT;
  int PitchSubLength;
  int FrameBits;
  int SideBitsLong;     // per channel
  int SideBitsCommon;   // per channel
  int TBIT;
  int TBIT_S;
  int TBIT_M;
  int N_DIV;
  int N_DIV_S;
  int N_DIV_M;
  int CB_LEN;
  int CB_LEN_S;
  int CB_LEN_M;
  // Codebook vector lengths that serve mono and stereo of the same mode, so
  // one database table fits both channel counts.
  int CB_LENmono;
  int CB_LEN_Smono;
  int CB_LEN_Mmono;

  char FwCodebookName[kCodebookNameSize];
  char FwCodebookNameS[kCodebookNameSize];
  char FwCodebookNameM[kCodebookNameSize];
  char PitchCodebookName[kCodebookNameSize];
  char VqCodebookName[6][kCodebookNameSize];
};

// Tables that depend only on (channel mode, rate, bit rate per channel).
struct ModeTables {
  float LongSine[kMaxFrameLength];     // sin((i + 0.5) pi / 2N), i < N
  float MediumSine[kMaxMediumLength];  // sin((i + 0.5) pi / 2 MediumLength)
  float ShortSine[kMaxShortLength];    // sin((i + 0.5) pi / ShortLength): a whole half-sine
  VqFamily long_family;
  VqFamily short_family;
  VqFamily medium_family;
  VqFamily peak_family;
};

// The mode of the previous session; tables are rebuilt only when it changes.
struct ModeKey {
  int channel_mode = -1;
  int rate_code = -1;
  int bitrate_per_channel = -1;
};

// The limit check of every derived size: reports and sets ErrorFlag when
// value > limit or value < 0; a value equal to its limit passes.
void cnst_chk(Status &status, int value, int limit, const char *label);

// Derives every constant of the mode. bitrate is the total over all channels.
// A failed limit check leaves ErrorFlag set; derivation still runs to the end.
void DeriveModeParameters(Status &status, int channel_mode, int rate_code, int bitrate, int candidate_count,
                          ModeParameters &mode);

// Rebuilds the tables when the mode differs from previous (and records it).
// Returns true when the tables were rebuilt: the stages that keep per-mode
// state of their own must then re-initialise it.
bool UpdateModeTables(const ModeParameters &mode, ModeKey &previous, ModeTables &tables);

// Families by window type: 2 short; 4, 7, 8 medium; 0, 1, 3, 5, 6 long.
enum class BlockFamily { kLong, kShort, kMedium };
BlockFamily FamilyOf(int window_type);

}  // namespace vqf
