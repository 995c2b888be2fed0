#include "session/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>

#include "base/cpu_features.h"
#include "modes/codebook_identity.h"
#include "modes/codebook_location.h"
#include "session/frame_driver.h"
#include "stream/vqf_header.h"

namespace vqf {
namespace {

// Candidates of the codebook search when the host names none.
constexpr int kDefaultEffort = 8;

constexpr char kMsgNoTitle[] = "There is no 'Title' word.\nPlease write some 'Title' words before encoding.";
constexpr char kMsgNoCopyright[] =
    "Nothing has been entered in the Copyright field.\nPlease enter the Copyright before encoding.\n\n"
    "Title: -> song name\nAuthor: -> artist name, etc.\nCopyright: -> name of copyright holder, etc.\n"
    "Comment: -> other data";
constexpr char kMsgChannelMode[] = "Channel number is invalid.";
constexpr char kMsgMode[] = "Sampling frequency or bitrate or channel number is invalid.";
constexpr char kMsgCodebookPath[] =
    "Invalid codebook file path.\n\nFiles required by this application were not found.\n"
    "Please un-install and then re-install.";
constexpr char kMsgCodebookRead[] = "ERROR: Can't read codebook file correctly.\n";
constexpr char kMsgFileWrite[] = "\nFile write error.";
constexpr char kMsgNotStarted[] = "An error has already occurred in ORVencStart.";
constexpr char kMsgBadBlock[] = "Invalid sample block: count %d is not within 0 .. %d, or the samples pointer is null.";

bool IsSupportedMode(int rate_code, int bitrate_per_channel) {
  return FindModeRecord(rate_code, bitrate_per_channel) != nullptr;
}

bool CodebookPathUsable(const char *path) {
  if (path == nullptr || std::strlen(path) >= static_cast<std::size_t>(kCodebookPathSize)) return false;
  bool not_regular = false;
  const int fd = OpenCodebookFile(path, not_regular);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Every start, refused or not, first ends what an earlier session left.
void EndForNewStart(EncoderState &state) {
  ResetStatus(state.status);
  state.CodebookPath[0] = '\0';
  EndSession(state);
}

const char *TextOrEmpty(const char *text) { return text != nullptr ? text : ""; }

// The header's text chunks, null texts as empty ones.
enum TextChunk { kTitle, kAuthor, kCopyright, kComment, kFileName, kAlbum, kTextChunks };
struct HeaderTexts {
  HeaderText chunk[kTextChunks];
};

HeaderTexts TextsOf(const VqfEncoderSettings &settings) {
  const char *text[kTextChunks] = {settings.title,   settings.author,   settings.copyright,
                                   settings.comment, settings.fileName, settings.album};
  HeaderTexts t;
  for (int i = 0; i < kTextChunks; ++i) {
    const char *given = TextOrEmpty(text[i]);
    t.chunk[i] = {given, static_cast<int>(std::strlen(given))};
  }
  return t;
}

// The tables of a mode, the process's; they depend on the channels, the
// rate and the bit rate per channel alone.
std::shared_ptr<const ModeTables> ModeTablesOf(const ModeParameters &mode) {
  static auto *held = new SharedTableRegistry<std::tuple<int, int, int>, ModeTables>;  // never destroyed
  return held->Acquire({mode.ChannelMode, mode.SamplingRateCode, mode.BitratePerChannel},
                       [&mode](bool &) -> std::shared_ptr<const ModeTables> {
                         std::shared_ptr<ModeTables> tables(new (std::nothrow) ModeTables());
                         ModeKey fresh;
                         if (tables != nullptr) UpdateModeTables(mode, fresh, *tables);
                         return tables;
                       });
}

// Whether this start's mode differs from the last start's (recorded).
bool ModeChanged(const ModeParameters &mode, ModeKey &previous) {
  const ModeKey now{mode.ChannelMode, mode.SamplingRateCode, mode.BitratePerChannel};
  const bool changed = previous.channel_mode != now.channel_mode || previous.rate_code != now.rate_code ||
                       previous.bitrate_per_channel != now.bitrate_per_channel;
  previous = now;
  return changed;
}

// The FFT tables of a frame length, the process's.
std::shared_ptr<const FftTables> FftTablesOf(int frame_length) {
  static auto *held = new SharedTableRegistry<int, FftTables>;  // never destroyed: sessions may outlive it
  return held->Acquire(frame_length, [frame_length](bool &) -> std::shared_ptr<const FftTables> {
    std::shared_ptr<FftTables> tables(new (std::nothrow) FftTables);
    if (tables == nullptr) return nullptr;
    BuildCosineTable(frame_length, *tables);
    BuildTwiddleTable(*tables);
    return tables;
  });
}

// The mode's codebooks from the session's database: the process's copy
// when one is held, else loaded (and then held, when every table was read
// whole; a database that cannot be examined is read for this session
// alone). False when the LSP tables could not be read, as LoadCodebooks.
bool AcquireCodebooks(EncoderState &state) {
  const ModeParameters &mode = state.mode;
  bool lsp_read = true;
  const auto load = [&](bool &keep) -> std::shared_ptr<const Codebooks> {
    std::shared_ptr<Codebooks> books(new (std::nothrow) Codebooks());
    if (books == nullptr) {
      Report(state.status, "no memory for the codebooks");
      lsp_read = false;
      return nullptr;
    }
    lsp_read = LoadCodebooks(state.status, state.CodebookPath, mode, *books);
    keep = lsp_read && !state.status.ErrorFlag;
    return books;
  };
  static auto *held = new SharedTableRegistry<std::tuple<FileKey, int, int>, Codebooks>;  // never destroyed
  FileKey file;
  bool unused = false;
  state.codebooks.Reset(FileKeyOf(state.CodebookPath, file)
                            ? held->Acquire({file, mode.SamplingRateCode, mode.BitratePerChannel}, load)
                            : load(unused));
  return lsp_read && state.codebooks.get() != nullptr;
}

// Start-up of every stage, in dependency order: the FFT tables serve the
// window decision and the transforms.
void InitialiseStages(EncoderState &state) {
  const ModeParameters &mode = state.mode;
  state.fft.Reset(FftTablesOf(mode.FrameLength));
  if (state.fft.get() == nullptr) {
    Report(state.status, "no memory for the FFT tables");
    return;
  }
  StartWindowDecision(state.status, mode, state.window_decision);
  if (!BuildMdctState(mode, state.mdct)) Report(state.status, "no memory for the transform's tables");
  StartEnvelope(state.status, mode, state.codebooks, state.envelope);
  if (!StartVq(mode, state.tables, state.codebooks, mode.choices.search, state.vq))
    Report(state.status, "no memory for the codebook search's copies of the tables");
  // Which search a draw takes, not which kernels run it (its portable
  // kernels give the same integers): the processor's answer, which
  // VQF_SIMD leaves alone so that the bytes stay the same under it.
  state.fixed_point_simd = ProcessorSimd().sse2;
}

// A given seed stops the quantizer's clock at it, after StartVq put it on
// the wall clock.
void ApplySeed(EncoderState &state, long long seed) {
  if (seed == VQF_SEED_CLOCK) return;
  state.seed_seconds = static_cast<long>(seed);
  state.vq.clock = StillClockSeconds;
  state.vq.clock_context = &state.seed_seconds;
}

HeaderFields HeaderOf(const EncoderState &state, const HeaderTexts &t, bool name_tables) {
  const ModeParameters &m = state.mode;
  return HeaderFields{m.ChannelMode,
                      m.Channels * m.BitratePerChannel,
                      m.SamplingRateCode,
                      0,
                      t.chunk[kTitle],
                      t.chunk[kComment],
                      t.chunk[kCopyright],
                      t.chunk[kFileName],
                      t.chunk[kAuthor],
                      t.chunk[kAlbum],
                      name_tables,
                      state.tables_identity};
}

// A block that the conversion can take: it writes count / channels values
// per channel into a block of FrameLength.
bool BlockUsable(EncoderState &state, const short *samples, int count) {
  if (count >= 0 && count <= state.mode.TotalFrameLength && (samples != nullptr || count == 0)) return true;
  char text[256];
  std::snprintf(text, sizeof text, kMsgBadBlock, count, state.mode.TotalFrameLength);
  SetMessage(state.status, text);
  return false;
}

bool Started(EncoderState &state) {
  if (state.StartedMarker == kStartedMarker) return true;
  SetMessage(state.status, kMsgNotStarted);
  return false;
}

// Where the data size goes once the file is complete: the DSIZ value's byte
// position from the start of the output. A sink that cannot be patched (a
// pipe, callbacks without writeAt) keeps the 0 that the header holds.
struct DataSizePatch {
  OutputSink sink;
  uint64_t position;
  uint32_t value;
};

DataSizePatch DataSizePatchOf(const BitWriter &writer) {
  return {writer.sink, writer.dsiz_byte_position, DataSizeField(writer.total_bits - writer.data_start_bits)};
}

bool ApplyDataSizePatch(const DataSizePatch &patch) {
  if (!SinkPatchable(patch.sink)) return true;
  const unsigned char bytes[4] = {static_cast<unsigned char>(patch.value >> 24),
                                  static_cast<unsigned char>(patch.value >> 16),
                                  static_cast<unsigned char>(patch.value >> 8), static_cast<unsigned char>(patch.value)};
  return SinkPatch(patch.sink, patch.position, bytes, sizeof bytes);
}

}  // namespace

bool ModuleCodebookPath(char *path, int size) {
  return CodebookPathBeside(reinterpret_cast<const void *>(&ModuleCodebookPath), path, size);
}

bool ModuleEncoderCodebookPath(char *path, int size) {
  return EncoderCodebookPath(reinterpret_cast<const void *>(&ModuleEncoderCodebookPath), path, size);
}

VqfEncoderSettings DefaultSettings() {
  VqfEncoderSettings settings{};
  settings.effort = kDefaultEffort;
  settings.choices = VQF_CHOICES_TUNED;
  settings.seed = VQF_SEED_CLOCK;
  return settings;
}

int RefuseStart(EncoderState &state, const char *message, int code) {
  EndForNewStart(state);
  SetMessage(state.status, message);
  return code;
}

int StartSession(EncoderState &state, const VqfEncoderSettings &settings, const OutputSink &sink, bool name_tables) {
  EndForNewStart(state);
  const HeaderTexts texts = TextsOf(settings);
  SetMessage(state.status, kMsgNoTitle);
  if (texts.chunk[kTitle].length < 1) return VQF_ERR_NO_TITLE;
  SetMessage(state.status, kMsgNoCopyright);
  if (texts.chunk[kCopyright].length < 1) return VQF_ERR_NO_COPYRIGHT;
  OpenBitWriter(state.writer, sink, state.status);

  SetMessage(state.status, kMsgChannelMode);
  if (settings.channels != 1 && settings.channels != 2) return VQF_ERR_CHANNEL_MODE;
  SetMessage(state.status, kMsgMode);
  if (!IsSupportedMode(settings.rateCode, settings.bitrate / settings.channels)) return VQF_ERR_MODE;

  SetMessage(state.status, kMsgCodebookPath);
  if (!CodebookPathUsable(settings.codebookPath)) return VQF_ERR_CODEBOOK_PATH;
  std::snprintf(state.CodebookPath, sizeof state.CodebookPath, "%s", settings.codebookPath);

  DeriveModeParameters(state.status, settings.channels - 1, settings.rateCode, settings.bitrate, settings.effort,
                       state.mode);
  if (state.status.ErrorFlag) return VQF_ERR_MODE_CONSTANT;
  if (settings.choices == VQF_CHOICES_TUNED) state.mode.choices = TunedChoices(settings.rateCode, settings.channels, settings.bitrate / settings.channels);
  state.mode_tables_rebuilt = ModeChanged(state.mode, state.previous_mode);
  state.tables.Reset(ModeTablesOf(state.mode));
  if (state.tables.get() == nullptr) {
    Report(state.status, "no memory for the mode's tables");
    return VQF_ERR_STAGE_INIT;
  }

  SetMessage(state.status, "");

  if (!AcquireCodebooks(state)) {
    // The loaders' own text (if any) stays in front of the summary.
    Report(state.status, "%s%s", state.status.LastMessage, kMsgCodebookRead);
    return VQF_ERR_LSP_CODEBOOK;
  }
  state.tables_identity = ModeTablesIdentity(state.mode, state.codebooks);
  InitialiseStages(state);
  if (state.status.ErrorFlag) return VQF_ERR_STAGE_INIT;
  ApplySeed(state, settings.seed);

  ClearSampleHistory(state.mode, state.samples);
  state.indices = FrameIndices{};

  WriteHeader(state.writer, HeaderOf(state, texts, name_tables));
  if (state.status.ErrorFlag) {
    SetMessage(state.status, kMsgFileWrite);
    return VQF_ERR_HEADER_WRITE;
  }
  state.InputChannels = state.mode.Channels;
  AppendMessage(state.status, kMsgFileWrite);
  if (state.status.ErrorFlag) return VQF_ERR_HEADER_WRITE;

  state.StartedMarker = kStartedMarker;
  return state.mode.TotalFrameLength;
}

void EndSession(EncoderState &state) { state.StartedMarker = 0; }

int EncodeBlock(EncoderState &state, const short *samples, int count) {
  if (!Started(state)) return VQF_ERR_NOT_STARTED;
  if (!BlockUsable(state, samples, count)) return VQF_ERR_BAD_BLOCK;
  return RunFrame(state, samples, count);
}

int FinishSession(EncoderState &state, const short *samples, int count) {
  if (!Started(state)) return VQF_ERR_NOT_STARTED;
  if (!BlockUsable(state, samples, count)) return VQF_ERR_BAD_BLOCK;
  const int total = state.mode.TotalFrameLength;
  std::memset(state.last_block, 0, sizeof(short) * total);
  if (count > 0) std::memcpy(state.last_block, samples, sizeof(short) * count);

  // The final block, then two frames of silence: the first carries the block
  // through the coder's one-frame delay, the second completes the overlap
  // that the block's samples need from the frame after them.
  int result = RunFrame(state, state.last_block, count);
  if (result < 0) return result;
  std::memset(state.last_block, 0, sizeof(short) * total);
  for (int i = 0; i < 2; ++i) {
    result = RunFrame(state, state.last_block, count);
    if (result < 0) return result;
  }

  const DataSizePatch patch = DataSizePatchOf(state.writer);
  bool written = CloseBitWriter(state.writer);
  // The file is complete: later frames must not reach it.
  state.StartedMarker = 0;
  if (written && !ApplyDataSizePatch(patch)) {
    ReportText(state.status, MessageText(Message::kWriteFailure));
    written = false;
  }
  if (!written) {
    SetMessage(state.status, kMsgFileWrite);
    return VQF_ERR_WRITE;
  }
  return 0;
}

}  // namespace vqf
