#include "session/encoder_object.h"

#include <cstdint>
#include <cstring>

#include "input/sample_conversion.h"
#include "session/session.h"

namespace vqf {
namespace {

constexpr char kMsgNullPointer[] = "Null pointer";
constexpr char kMsgEffort[] = "Effort must be within 1 .. 32.";
constexpr char kMsgSeed[] = "The seed must be -1 (the clock) or within 0 .. 4294967295.";
constexpr char kMsgFinished[] = "This encoder has finished its file; it takes no more samples.";
constexpr char kMsgTooManyFrames[] = "Too many sample frames for one call.";

constexpr int kMinEffort = 1;
constexpr int kMaxEffort = 32;
constexpr long long kMaxSeed = 4294967295LL;  // the draw generator's 32-bit state

const char *TextOrEmpty(const char *text) { return text != nullptr ? text : ""; }

int Refuse(EncoderState &state, const char *message, int code) {
  SetMessage(state.status, message);
  return code;
}

// An object takes samples between a successful start and its finish. After
// a failure the failing call's message stays in place: it names the cause.
bool TakesSamples(EncoderState &state) {
  if (state.StartedMarker == kStartedMarker) return true;
  if (state.gathered.finished) SetMessage(state.status, kMsgFinished);
  return false;
}

void CopyValues(const short *from, std::size_t count, short *to) { std::memcpy(to, from, sizeof(short) * count); }

void CopyValues(const float *from, std::size_t count, short *to) {
  for (std::size_t i = 0; i < count; ++i) to[i] = SampleFromFloat(from[i]);
}

// Fills the gathered block and codes it when it is full and more values
// follow; a full block with nothing after it waits for the next call or
// the finish.
template <typename Sample>
int Gather(EncoderState &state, const Sample *samples, std::size_t frames) {
  if (!TakesSamples(state)) return -1;
  if (samples == nullptr && frames > 0) return Refuse(state, kMsgNullPointer, -103);
  const std::size_t channels = static_cast<std::size_t>(state.mode.Channels);
  if (frames > SIZE_MAX / channels) return Refuse(state, kMsgTooManyFrames, -414);
  const std::size_t block = static_cast<std::size_t>(state.mode.TotalFrameLength);
  GatheredInput &gathered = state.gathered;
  std::size_t values = frames * channels;
  while (values > 0) {
    if (static_cast<std::size_t>(gathered.count) == block) {
      const int result = EncodeBlock(state, gathered.values, gathered.count);
      if (result < 0) {
        EndSession(state);
        return result;
      }
      gathered.count = 0;
    }
    const std::size_t room = block - static_cast<std::size_t>(gathered.count);
    const std::size_t take = values < room ? values : room;
    CopyValues(samples, take, gathered.values + gathered.count);
    gathered.count += static_cast<int>(take);
    samples += take;
    values -= take;
  }
  return 0;
}

}  // namespace

int StartObject(EncoderState &state, const VqfEncoderSettings *settings, const OutputSink *sink) {
  state.gathered.count = 0;
  state.gathered.finished = false;
  if (settings == nullptr || sink == nullptr) {
    EndSession(state);
    return Refuse(state, kMsgNullPointer, -103);
  }
  const VqfEncoderSettings &s = *settings;
  if (s.choices != VQF_CHOICES_REFERENCE && s.choices != VQF_CHOICES_TUNED) return RefuseChoices(state);
  if (s.effort < kMinEffort || s.effort > kMaxEffort) {
    EndSession(state);
    return Refuse(state, kMsgEffort, -116);
  }
  if (s.seed != kClockSeed && (s.seed < 0 || s.seed > kMaxSeed)) {
    EndSession(state);
    return Refuse(state, kMsgSeed, -117);
  }

  char path[kCodebookPathSize];
  const char *codebook = s.codebookPath;
  if (codebook == nullptr) codebook = ModuleCodebookPath(path, sizeof path) ? path : nullptr;
  char album[1] = "";
  StartArguments args{-1,
                      s.channels - 1,
                      s.rateCode,
                      s.bitrate,
                      s.effort,
                      TextOrEmpty(s.title),
                      TextOrEmpty(s.author),
                      TextOrEmpty(s.copyright),
                      TextOrEmpty(s.comment),
                      TextOrEmpty(s.fileName),
                      album};
  args.album_text = s.album;
  args.tuned = s.choices == VQF_CHOICES_TUNED;
  args.seed = s.seed;
  args.sink = sink;
  const int block = StartSession(state, args, codebook);
  if (block < 0) return block;
  // The session leaves the text a later write failure gives, as the
  // process-wide functions always have; an object's message names failures
  // only.
  SetMessage(state.status, "");
  return block / s.channels;
}

int WriteObjectShort(EncoderState &state, const short *samples, std::size_t frames) {
  return Gather(state, samples, frames);
}

int WriteObjectFloat(EncoderState &state, const float *samples, std::size_t frames) {
  return Gather(state, samples, frames);
}

int FinishObject(EncoderState &state) {
  if (!TakesSamples(state)) return -1;
  const int result = FinishSession(state, state.gathered.values, state.gathered.count);
  if (result < 0) {
    EndSession(state);
    return result;
  }
  state.gathered.count = 0;
  state.gathered.finished = true;
  return 0;
}

int ObjectFrameLength(const EncoderState &state) {
  if (state.StartedMarker != kStartedMarker && !state.gathered.finished) return -1;
  return state.mode.FrameLength;
}

}  // namespace vqf
