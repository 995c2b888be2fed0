#include "session/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/cpu_features.h"
#include "modes/codebook_location.h"
#include "session/frame_driver.h"
#include "stream/vqf_header.h"

namespace vqf {
namespace {

constexpr char kMsgNullPointer[] = "Null pointer";
constexpr char kMsgNoTitle[] = "There is no 'Title' word.\nPlease write some 'Title' words before encoding.";
constexpr char kMsgNoCopyright[] =
    "Nothing has been entered in the Copyright field.\nPlease enter the Copyright before encoding.\n\n"
    "Title: -> song name\nAuthor: -> artist name, etc.\nCopyright: -> name of copyright holder, etc.\n"
    "Comment: -> other data";
constexpr char kMsgNoMemory[] = "Could not allocate enough memory.\n\n(Shortage of any hard-disk ?)";
constexpr char kMsgChannelMode[] = "Channel number is invalid.";
constexpr char kMsgMode[] = "Sampling frequency or bitrate or channel number is invalid.";
constexpr char kMsgCodebookPath[] =
    "Invalid codebook file path.\n\nFiles required by this application were not found.\n"
    "Please un-install and then re-install.";
constexpr char kMsgCodebookRead[] = "ERROR: Can't read codebook file correctly.\n";
constexpr char kMsgFileWrite[] = "\nFile write error.";
constexpr char kMsgNotStarted[] = "An error has already occurred in ORVencStart.";
constexpr char kMsgChoices[] = "Unknown encoder choices.";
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

// Frees the slot that a previous session still holds (a host that started
// again without finishing), so abandoned sessions cannot use up the table.
void DropWriter(EncoderState &state) {
  if (state.writer != nullptr) ReleaseBitWriter(state.writers, *state.writer);
  state.writer = nullptr;
}

// Every start, refused or not, first ends what an earlier session left.
void EndForNewStart(EncoderState &state) {
  ResetStatus(state.status);
  state.CodebookPath[0] = '\0';
  EndSession(state);
}

int Fail(EncoderState &state, int code) {
  DropWriter(state);
  return code;
}

// Start-up of every stage, in dependency order: the FFT tables serve the
// window decision and the transforms.
void InitialiseStages(EncoderState &state) {
  const ModeParameters &mode = state.mode;
  BuildCosineTable(mode.FrameLength, state.fft);
  BuildTwiddleTable(state.fft);
  StartWindowDecision(state.status, mode, state.window_decision);
  BuildMdctState(mode, state.mdct);
  StartEnvelope(state.status, mode, state.codebooks, state.envelope);
  StartVq(state.tables, state.codebooks, mode.choices.search, state.vq);
  // Which search a draw takes, not which kernels run it (its portable
  // kernels give the same integers): the processor's answer, which
  // VQF_SIMD leaves alone so that the bytes stay the same under it.
  state.fixed_point_simd = ProcessorSimd().sse2;
}

// A given seed stops the quantizer's clock at it, after StartVq put it on
// the wall clock.
void ApplySeed(EncoderState &state, long long seed) {
  if (seed == kClockSeed) return;
  state.seed_seconds = static_cast<long>(seed);
  state.vq.clock = StillClockSeconds;
  state.vq.clock_context = &state.seed_seconds;
}

HeaderFields HeaderOf(const EncoderState &state, const StartArguments &args, int lengths[6]) {
  const ModeParameters &m = state.mode;
  return HeaderFields{m.ChannelMode,
                      m.Channels * m.BitratePerChannel,
                      m.SamplingRateCode,
                      0,
                      {args.title, lengths[0]},
                      {args.comment, lengths[3]},
                      {args.copyright, lengths[2]},
                      {args.file_name, lengths[4]},
                      {args.author, lengths[1]},
                      {args.album_text != nullptr ? args.album_text : args.album, lengths[5]}};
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

int StartSession(EncoderState &state, const StartArguments &args, const char *codebook_path) {
  EndForNewStart(state);

  SetMessage(state.status, kMsgNullPointer);
  if (args.title == nullptr || args.author == nullptr || args.copyright == nullptr || args.comment == nullptr ||
      args.file_name == nullptr || args.album == nullptr)
    return -103;
  args.album[0] = '\0';
  int lengths[6] = {static_cast<int>(std::strlen(args.title)),     static_cast<int>(std::strlen(args.author)),
                    static_cast<int>(std::strlen(args.copyright)), static_cast<int>(std::strlen(args.comment)),
                    static_cast<int>(std::strlen(args.file_name)),
                    args.album_text != nullptr ? static_cast<int>(std::strlen(args.album_text)) : 0};

  SetMessage(state.status, kMsgNoTitle);
  if (lengths[0] < 1) return -113;
  SetMessage(state.status, kMsgNoCopyright);
  if (lengths[2] < 1) return -114;

  SetMessage(state.status, kMsgNoMemory);
  state.writer = OpenBitWriter(state.writers, "wb", args.sink != nullptr ? *args.sink : DescriptorSink(args.output_fd),
                               state.status);
  if (state.writer == nullptr) return -201;

  state.settings = {args.channel_mode, args.rate_code, args.bitrate, args.candidate_count, args.tuned};
  SetMessage(state.status, kMsgChannelMode);
  if (args.channel_mode != 0 && args.channel_mode != 1) return Fail(state, -112);
  SetMessage(state.status, kMsgMode);
  if (!IsSupportedMode(args.rate_code, args.bitrate / (args.channel_mode + 1))) return Fail(state, -111);

  SetMessage(state.status, kMsgCodebookPath);
  if (!CodebookPathUsable(codebook_path)) return Fail(state, -102);
  std::snprintf(state.CodebookPath, sizeof state.CodebookPath, "%s", codebook_path);

  DeriveModeParameters(state.status, args.channel_mode, args.rate_code, args.bitrate, args.candidate_count,
                       state.mode);
  if (state.status.ErrorFlag) return Fail(state, -202);
  if (args.tuned) state.mode.choices = TunedChoices(args.rate_code);
  state.mode_tables_rebuilt = UpdateModeTables(state.mode, state.previous_mode, state.tables);

  SetMessage(state.status, "");

  if (!LoadCodebooks(state.status, state.CodebookPath, state.mode, state.codebooks)) {
    // The loaders' own text (if any) stays in front of the summary.
    Report(state.status, "%s%s", state.status.LastMessage, kMsgCodebookRead);
    return Fail(state, -203);
  }
  InitialiseStages(state);
  if (state.status.ErrorFlag) return Fail(state, -204);
  ApplySeed(state, args.seed);

  ClearSampleHistory(state.mode, state.samples);
  state.indices = FrameIndices{};

  WriteHeader(*state.writer, HeaderOf(state, args, lengths));
  if (state.status.ErrorFlag) {
    SetMessage(state.status, kMsgFileWrite);
    return Fail(state, -311);
  }
  state.InputChannels = state.mode.Channels;
  AppendMessage(state.status, kMsgFileWrite);
  if (state.status.ErrorFlag) return Fail(state, -311);

  state.StartedMarker = kStartedMarker;
  return state.mode.TotalFrameLength;
}

void EndSession(EncoderState &state) {
  state.StartedMarker = 0;
  DropWriter(state);
}

int RefuseChoices(EncoderState &state) {
  EndForNewStart(state);
  SetMessage(state.status, kMsgChoices);
  return -115;
}

int EncodeBlock(EncoderState &state, const short *samples, int count) {
  if (!Started(state)) return -1;
  if (!BlockUsable(state, samples, count)) return -414;
  return RunFrame(state, samples, count);
}

int FinishSession(EncoderState &state, const short *samples, int count) {
  if (!Started(state)) return -1;
  if (!BlockUsable(state, samples, count)) return -414;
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

  const DataSizePatch patch = DataSizePatchOf(*state.writer);
  bool written = CloseBitWriter(state.writers, *state.writer);
  state.writer = nullptr;
  // The slot is released: later frames must not reach it.
  state.StartedMarker = 0;
  if (written && !ApplyDataSizePatch(patch)) {
    ReportText(state.status, MessageText(Message::kWriteFailure));
    written = false;
  }
  if (!written) {
    SetMessage(state.status, kMsgFileWrite);
    return -413;
  }
  return 0;
}

}  // namespace vqf
