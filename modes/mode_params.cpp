#include "modes/mode_params.h"

#include <cmath>
#include <cstdio>

#include "modes/bark_bands.h"

namespace vqf {
namespace {

const ModeRecord kModes[kModeCount] = {
    // rate kbps  fs       bps     N     lag    S   M  PB  PMax     SPB SPMax  mu    p   LSP table              LMB Nc0 Nc1 LSPS FwTag   FwS FwSS FwSM FwIB FwIBS FwIBM PB PP  PVB PL  PGB PGP    VqTag
    {8, 8, 8000.f, 8000.f, 512, 240.f, 8, 2, 8, 13000.f, 5, 4500.f, 100.f, 12, "../cb/12b15s08.ssp", 1, 5, 3, 3, "0808", 3, 1, 2, 6, 5, 5, 8, 8, 28, 20, 6, 200.f, "0808"},
    {11, 8, 11025.f, 8000.f, 512, 240.f, 8, 2, 8, 13000.f, 5, 4500.f, 100.f, 16, "../cb/16b19s11.ssp", 1, 6, 4, 3, "1110", 3, 1, 2, 6, 5, 5, 9, 8, 36, 30, 7, 200.f, "1108"},
    {11, 10, 11025.f, 10000.f, 512, 240.f, 8, 2, 8, 13000.f, 5, 4500.f, 100.f, 16, "../cb/16b19s11.ssp", 1, 6, 4, 3, "1110", 3, 1, 2, 6, 5, 5, 9, 8, 36, 30, 7, 200.f, "1110"},
    {16, 16, 16000.f, 16000.f, 1024, 320.f, 8, 2, 8, 13000.f, 5, 4500.f, 100.f, 16, "../cb/16b19s16.ssp", 1, 6, 4, 3, "1616", 3, 1, 2, 6, 5, 5, 9, 18, 56, 60, 7, 200.f, "1616"},
    {22, 20, 22050.f, 20000.f, 1024, 450.f, 8, 2, 8, 13000.f, 5, 4500.f, 100.f, 16, "../cb/16b19s22.ssp", 1, 6, 4, 3, "2220", 4, 1, 2, 6, 6, 6, 9, 3, 56, 36, 7, 200.f, "2220"},
    {22, 24, 22050.f, 24000.f, 1024, 450.f, 8, 2, 8, 13000.f, 5, 4500.f, 100.f, 16, "../cb/16b19s22.ssp", 1, 6, 4, 3, "2220", 4, 1, 2, 6, 6, 6, 9, 3, 56, 36, 7, 200.f, "2224"},
    {22, 32, 22050.f, 32000.f, 512, 450.f, 4, 2, 8, 13000.f, 5, 4500.f, 100.f, 16, "../cb/16b23s22.ssp", 1, 6, 4, 4, "2232", 4, 1, 2, 6, 6, 6, 9, 13, 56, 36, 7, 200.f, "2232"},
    {44, 40, 44100.f, 40000.f, 2048, 900.f, 16, 4, 8, 13000.f, 5, 4500.f, 100.f, 20, "../cb/20b23s44.ssp", 1, 6, 4, 4, "4440", 4, 1, 2, 6, 6, 6, 9, 3, 84, 54, 7, 200.f, "4440"},
    {44, 48, 44100.f, 48000.f, 2048, 900.f, 16, 4, 8, 13000.f, 5, 4500.f, 100.f, 20, "../cb/20b23s44.ssp", 1, 6, 4, 4, "4440", 4, 1, 2, 6, 6, 6, 9, 3, 84, 54, 7, 200.f, "4448"},
};

int CeilDiv(int a, int b) { return (a + b - 1) / b; }

int Log2Floor(int x) { return static_cast<int>(std::floor(std::log(x) / std::log(2.0) + 0.00001)); }

// Bands of the family's bark table; 0 (caught by the checks that follow)
// when the mode has no table.
int BarkBands(BlockFamily family, int rate_code, int block_length) {
  const BarkBandTable *table = SelectBarkBands(family, rate_code, block_length);
  return table != nullptr ? table->bands : 0;
}

// Splits total bits and elements over count sub-vectors: the first
// total mod count get one bit more, the first elements mod count one
// element more.
void SplitBudget(int count, int total_bits, int elements, VqFamily &family) {
  family.count = count;
  family.total_bits = total_bits;
  family.elements = elements;
  family.offset[0] = 0;
  for (int i = 0; i < count; ++i) {
    family.bits[i] = (total_bits + count - 1 - i) / count;
    family.length[i] = (elements + count - 1 - i) / count;
    family.width0[i] = (family.bits[i] + 1) / 2;
    family.width1[i] = family.bits[i] / 2;
    family.offset[i + 1] = family.offset[i] + family.length[i];
  }
}

// Long family: linear index p runs over the channel-interleaved spectrum
// (p / channels is the bin, p mod channels the channel). In stereo with a
// sub-vector count that the channels divide, the full rows are rotated by
// the element number so that each sub-vector takes both channels.
void BuildLongInterleave(int frame_length, int channels, VqFamily &family) {
  const int n = family.count;
  const bool rotate = channels > 1 && n % channels == 0;
  for (int j = 0; j < n; ++j) {
    for (int m = 0; m < family.length[j]; ++m) {
      int p = (rotate && m < family.length[0] - 1) ? ((j + m) % n) + m * n : j + m * n;
      family.interleave[family.offset[j] + m] = static_cast<int16_t>(p / channels + (p % channels) * frame_length);
    }
  }
}

// Short and medium families: linear index q runs across the blocks (q mod
// blocks is the block, q / blocks the bin within it). With an even
// sub-vector count the full rows are rotated by the square of the element
// number.
void BuildBlockInterleave(int blocks_total, int block_length, VqFamily &family) {
  const int n = family.count;
  const bool rotate = n % 2 == 0;
  for (int j = 0; j < n; ++j) {
    for (int m = 0; m < family.length[j]; ++m) {
      int q = (rotate && m < family.length[0] - 1) ? (j + m * m) % n + m * n : j + m * n;
      family.interleave[family.offset[j] + m] = static_cast<int16_t>((q % blocks_total) * block_length + q / blocks_total);
    }
  }
}

// Peak component: q runs over the gathered bins of all channels, channel
// alternating fastest.
void BuildPeakInterleave(int pitch_length, int channels, VqFamily &family) {
  const int n = family.count;
  const bool rotate = channels > 1 && n % channels == 0;
  for (int j = 0; j < n; ++j) {
    for (int m = 0; m < family.length[j]; ++m) {
      int q = rotate ? (j + m * m) % n + m * n : j + m * n;
      family.interleave[family.offset[j] + m] = static_cast<int16_t>((q % channels) * pitch_length + q / channels);
    }
  }
}

// sin of an angle formed in extended precision, taken in double: it
// rounds to the same float as the extended sine at every window length of
// the format (the tests hold it to that), without the extended function's
// argument reduction in software.
float SineOf(long double angle) { return static_cast<float>(std::sin(static_cast<double>(angle))); }

void BuildSineTables(const ModeParameters &mode, ModeTables &tables) {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 0; i < mode.MediumLength; ++i)
    tables.MediumSine[i] = SineOf((i + 0.5L) * pi / (2.0L * mode.MediumLength));
  for (int i = 0; i < mode.ShortLength; ++i) tables.ShortSine[i] = SineOf((i + 0.5L) * pi / mode.ShortLength);
  for (int i = 0; i < mode.FrameLength; ++i) tables.LongSine[i] = SineOf((i + 0.5L) * pi / (2.0L * mode.FrameLength));
}

void BuildFamilies(const ModeParameters &mode, ModeTables &tables) {
  SplitBudget(mode.N_DIV, mode.TBIT, mode.TotalFrameLength, tables.long_family);
  BuildLongInterleave(mode.FrameLength, mode.Channels, tables.long_family);
  SplitBudget(mode.N_DIV_S, mode.TBIT_S, mode.ShortLength * mode.ShortBlocksTotal, tables.short_family);
  BuildBlockInterleave(mode.ShortBlocksTotal, mode.ShortLength, tables.short_family);
  SplitBudget(mode.N_DIV_M, mode.TBIT_M, mode.MediumLength * mode.MediumBlocksTotal, tables.medium_family);
  BuildBlockInterleave(mode.MediumBlocksTotal, mode.MediumLength, tables.medium_family);
  SplitBudget(mode.NPIT, mode.PitchVqBitsTotal, mode.Channels * mode.PitchLength, tables.peak_family);
  BuildPeakInterleave(mode.PitchLength, mode.Channels, tables.peak_family);
}

void CopyName(char (&destination)[kCodebookNameSize], const char *prefix, const char *tag, const char *suffix) {
  std::snprintf(destination, sizeof destination, "%s%s%s", prefix, tag, suffix);
}

void DeriveSizes(Status &status, ModeParameters &m) {
  m.TotalFrameLength = m.FrameLength * m.Channels;
  cnst_chk(status, m.TotalFrameLength, 4096, "total frame length");
  m.ShortLength = m.FrameLength / m.ShortBlocks;
  cnst_chk(status, m.ShortLength, 2048, "short frame length");
  m.TotalShortLength = m.ShortLength * m.Channels;
  cnst_chk(status, m.TotalShortLength, 4096, "total short frame length");
  m.MediumLength = m.FrameLength / m.MediumBlocks;
  cnst_chk(status, m.MediumLength, 1024, "medium frame length");
  m.TotalMediumLength = m.MediumLength * m.Channels;
  cnst_chk(status, m.TotalMediumLength, 2048, "total medium frame length");
  m.Log2N = Log2Floor(m.FrameLength);
  m.Log2Short = Log2Floor(m.ShortLength);
  m.Log2Medium = Log2Floor(m.MediumLength);
  m.ShortBlocksTotal = m.ShortBlocks * m.Channels;
  cnst_chk(status, m.ShortBlocksTotal, kMaxShortBlocksTotal, "total number of short frame");
  m.MediumBlocksTotal = m.MediumBlocks * m.Channels;
  cnst_chk(status, m.MediumBlocksTotal, kMaxMediumBlocksTotal, "total number of short frame");
  m.WindowLength = 2 * m.FrameLength;
  cnst_chk(status, m.WindowLength, 4096, "window length");
  m.TotalWindowLength = 2 * m.TotalFrameLength;
  cnst_chk(status, m.TotalWindowLength, 8192, "total window length");
  m.HalfShortLength = m.ShortLength / 2;
  m.PowerLevels = 1 << m.PowerBits;
  m.PowerStep = m.PowerMax / static_cast<float>(m.PowerLevels - 1);
  m.SubPowerLevels = 1 << m.SubPowerBits;
  m.SubStep = m.SubPowerMax / static_cast<float>(m.SubPowerLevels - 1);
  m.LspModes = 1 << m.LspModeBits;
  cnst_chk(status, m.LspModes, 2, "Number of LSP quant. modes");
  m.NC0 = 1 << m.Nc0Bits;
  cnst_chk(status, m.NC0, 64, "NC0");
  m.NC1 = 1 << m.Nc1Bits;
  cnst_chk(status, m.NC1, 16, "NC1");
  m.LSP_NIDX = m.LspSplits * m.Nc1Bits + m.Nc0Bits + m.LspModeBits;
  cnst_chk(status, m.LSP_NIDX, 23, "LSP_NIDX");
}

void DeriveBudgets(Status &status, ModeParameters &m) {
  m.FwBands = BarkBands(BlockFamily::kLong, m.SamplingRateCode, m.FrameLength);
  m.FwBandsS = BarkBands(BlockFamily::kShort, m.SamplingRateCode, m.ShortLength);
  m.FwBandsM = BarkBands(BlockFamily::kMedium, m.SamplingRateCode, m.MediumLength);
  m.FW_CB_SIZE = 1 << m.FwIndexBits;
  cnst_chk(status, m.FW_CB_SIZE, 64, "FW_CB_SIZE");
  m.FW_CB_LEN = m.FwBands / m.FwSplits;
  cnst_chk(status, m.FW_CB_LEN, 21, "FW_CB_LEN");
  m.FW_CB_SIZE_S = 1 << m.FwIndexBitsS;
  cnst_chk(status, m.FW_CB_SIZE_S, 64, "FW_CB_SIZE_S");
  m.FW_CB_LEN_S = m.FwBandsS / m.FwSplitsS;
  cnst_chk(status, m.FW_CB_LEN_S, 20, "FW_CB_LEN_S");
  m.FW_CB_SIZE_M = 1 << m.FwIndexBitsM;
  cnst_chk(status, m.FW_CB_SIZE_M, 64, "FW_CB_SIZE_M");
  m.FW_CB_LEN_M = m.FwBandsM / m.FwSplitsM;
  cnst_chk(status, m.FW_CB_LEN_M, 10, "FW_CB_LEN_M");
  m.FwBlockBitsS = m.FwIndexBitsS * m.FwSplitsS + 1;
  m.FwBlockBitsM = m.FwIndexBitsM * m.FwSplitsM + 1;
  m.FwBitsLong = m.FwIndexBits * m.FwSplits + 1;

  m.PitchMax = (1 << m.PitchBits) - 1;
  m.PitchGainMax = (1 << m.PitchGainBits) - 1;
  m.PitchGainStep = 25000.f / static_cast<float>(m.PitchGainMax);
  m.PitchVqBitsTotal = m.PitchVqBits * m.Channels;
  m.NPIT = m.PitchVqBitsTotal > 0 ? (m.PitchVqBitsTotal + 13) / 14 : 0;
  m.PitchSubLength = m.NPIT > 0 ? CeilDiv(m.Channels * m.PitchLength, m.NPIT) : 0;

  // Extended precision so that exact quotients such as 8000 x 512 / 8000
  // never fall just below their integer.
  m.FrameBits = static_cast<int>(static_cast<long double>(m.Channels) * m.FrameLength * m.BitrateBps /
                                 m.SamplingFrequency);
  m.SideBitsLong = m.PitchGainBits + m.LspSplits * m.Nc1Bits + m.PitchVqBits + m.PitchBits +
                   m.FwIndexBits * m.FwSplits + m.Nc0Bits + m.LspModeBits + m.PowerBits + 1;
  m.SideBitsCommon = m.PowerBits + m.LspSplits * m.Nc1Bits + m.Nc0Bits + m.LspModeBits;
  // The 4 bits are the window-type field of every frame.
  m.TBIT = m.FrameBits - m.Channels * m.SideBitsLong - 4;
  cnst_chk(status, m.TBIT, 100000, "TBIT");
  m.TBIT_S = m.FrameBits - m.Channels * m.SideBitsCommon - (m.SubPowerBits + m.FwBlockBitsS) * m.ShortBlocksTotal - 4;
  cnst_chk(status, m.TBIT_S, 100000, "TBIT_S");
  m.TBIT_M = m.FrameBits - (m.SubPowerBits + m.FwBlockBitsM) * m.MediumBlocksTotal - m.Channels * m.SideBitsCommon - 4;
  cnst_chk(status, m.TBIT_M, 100000, "TBIT_M");
}

// Sub-vector length that a mono and a stereo stream of the mode both fit:
// the per-channel side bits are taken out of the mono and the stereo frame
// budgets (the +9 is +13 rounding less the 4 window-type bits).
int SharedVectorLength(int n, int q, int r, int side_bits_per_channel) {
  int mono = CeilDiv(n, (q - side_bits_per_channel + 9) / 14);
  int stereo = CeilDiv(2 * n, (r - 2 * side_bits_per_channel + 9) / 14);
  return mono > stereo ? mono : stereo;
}

void DeriveVectorSizes(Status &status, ModeParameters &m) {
  m.N_DIV = (m.TBIT + 13) / 14;
  cnst_chk(status, m.N_DIV, kMaxSubVectors, "N_DIV");
  m.N_DIV_S = (m.TBIT_S + 13) / 14;
  cnst_chk(status, m.N_DIV_S, kMaxSubVectors, "N_DIV_S");
  m.N_DIV_M = (m.TBIT_M + 13) / 14;
  cnst_chk(status, m.N_DIV_M, kMaxSubVectors, "N_DIV_M");
  // The guards keep a broken budget (already reported) from dividing by 0.
  m.CB_LEN = m.N_DIV > 0 ? CeilDiv(m.TotalFrameLength, m.N_DIV) : 0;
  m.CB_LEN_S = m.N_DIV_S > 0 ? CeilDiv(m.ShortLength * m.ShortBlocksTotal, m.N_DIV_S) : 0;
  m.CB_LEN_M = m.N_DIV_M > 0 ? CeilDiv(m.MediumLength * m.MediumBlocksTotal, m.N_DIV_M) : 0;

  const long double n = m.FrameLength;
  const int q = static_cast<int>(n * m.BitrateBps / m.SamplingFrequency);
  const int r = static_cast<int>(2 * n * m.BitrateBps / m.SamplingFrequency);
  m.CB_LENmono = SharedVectorLength(m.FrameLength, q, r, m.SideBitsLong);
  m.CB_LEN_Smono = SharedVectorLength(m.FrameLength, q, r,
                                      m.SideBitsCommon + (m.SubPowerBits + m.FwBlockBitsS) * m.ShortBlocks);
  m.CB_LEN_Mmono = SharedVectorLength(m.FrameLength, q, r,
                                      m.SideBitsCommon + (m.SubPowerBits + m.FwBlockBitsM) * m.MediumBlocks);
  cnst_chk(status, m.CB_LEN, 96, "CB_LEN");
  cnst_chk(status, m.CB_LEN_S, 94, "CB_LEN_S");
  cnst_chk(status, m.CB_LEN_M, 94, "CB_LEN_M");
  cnst_chk(status, m.CB_LENmono, 96, "CB_LENmono");
  cnst_chk(status, m.CB_LEN_Smono, 94, "CB_LEN_Smono");
  cnst_chk(status, m.CB_LEN_Mmono, 94, "CB_LEN_Mmono");
}

void NameCodebooks(ModeParameters &m) {
  CopyName(m.FwCodebookName, "../cb/fcd", m.FwTag, "");
  CopyName(m.FwCodebookNameS, "../cb/fcd", m.FwTag, "s");
  CopyName(m.FwCodebookNameM, "../cb/fcd", m.FwTag, "m");
  CopyName(m.PitchCodebookName, "../cb/pcd", m.FwTag, "");
  for (int i = 0; i < 6; ++i) {
    const char suffix[] = {'_', static_cast<char>('0' + i), '\0'};
    CopyName(m.VqCodebookName[i], "../cb/cd", m.VqTag, suffix);
  }
}

}  // namespace

const ModeRecord *FindModeRecord(int rate_code, int bitrate_per_channel) {
  for (const ModeRecord &record : kModes)
    if (record.SamplingRateCode == rate_code && record.BitratePerChannel == bitrate_per_channel) return &record;
  return nullptr;
}

const ModeRecord &ModeRecordAt(int index) { return kModes[index]; }

void cnst_chk(Status &status, int value, int limit, const char *label) {
  if (value > limit) Report(status, "cnst_chk(): %s: %d: Too big. Must be less than %d\n", label, value, limit);
  if (value < 0) Report(status, "cnst_chk(): %s: %d: Negative.\n", label, value);
}

void DeriveModeParameters(Status &status, int channel_mode, int rate_code, int bitrate, int candidate_count,
                          ModeParameters &mode) {
  mode.ChannelMode = channel_mode;
  mode.Channels = channel_mode == 0 ? 1 : 2;
  mode.CandidateCount = candidate_count;
  mode.choices = kReferenceChoices;
  const ModeRecord *record = FindModeRecord(rate_code, bitrate / mode.Channels);
  // The start-up checks admit only listed modes; without a record there is
  // nothing to derive from.
  if (record == nullptr) return;
  static_cast<ModeRecord &>(mode) = *record;
  DeriveSizes(status, mode);
  DeriveBudgets(status, mode);
  DeriveVectorSizes(status, mode);
  NameCodebooks(mode);
}

bool UpdateModeTables(const ModeParameters &mode, ModeKey &previous, ModeTables &tables) {
  if (previous.channel_mode == mode.ChannelMode && previous.rate_code == mode.SamplingRateCode &&
      previous.bitrate_per_channel == mode.BitratePerChannel)
    return false;
  previous = {mode.ChannelMode, mode.SamplingRateCode, mode.BitratePerChannel};
  BuildSineTables(mode, tables);
  BuildFamilies(mode, tables);
  return true;
}

BlockFamily FamilyOf(int window_type) {
  if (window_type == 2) return BlockFamily::kShort;
  if (window_type == 4 || window_type == 7 || window_type == 8) return BlockFamily::kMedium;
  return BlockFamily::kLong;
}

}  // namespace vqf
