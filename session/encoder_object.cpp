#include "session/encoder_object.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "input/sample_conversion.h"
#include "modes/codebook_database.h"
#include "session/session.h"

namespace vqf {
namespace {

constexpr char kMsgSeed[] = "The seed must be -1 (the clock) or within 0 .. 4294967295.";
constexpr char kMsgFinished[] = "This encoder has finished its file; it takes no more samples.";
constexpr char kMsgTooManyFrames[] = "Too many sample frames for one call.";

constexpr long long kMaxSeed = 4294967295LL;  // the draw generator's 32-bit state

// After a start refused for its database: the object's message names the
// path tried and why, as the decoder's does (StartEncoding's text stays as
// it is). A static link looks beside the executable, where a host may not
// expect it.
void NameDatabase(EncoderState &state, const char *path) {
  char text[kCodebookPathSize + 160];
  if (path == nullptr) {
    AppendMessage(state.status, "\ncodebook database: the directory of this library is not known");
    return;
  }
  bool not_regular = false;
  const int fd = OpenCodebookFile(path, not_regular);
  char reason[128];
  const char *why = fd >= 0        ? "path too long"
                    : not_regular ? "not a regular file"
                                  : strerror_r(errno, reason, sizeof reason);
  if (fd >= 0) ::close(fd);
  std::snprintf(text, sizeof text, "\ncodebook database '%s': %s", path, why);
  AppendMessage(state.status, text);
}

// A database that opens but whose tables for the mode the loader refused
// (not a database, cut short, values no training gives): its path, after
// the loader's text, since the reinstall that text advises does not mend a
// database given by hand.
void NameUnusableDatabase(EncoderState &state, const char *path) {
  if (path == nullptr) return;
  char text[kCodebookPathSize + 80];
  std::snprintf(text, sizeof text, "\ncodebook database '%s': its tables for this mode cannot be used", path);
  AppendMessage(state.status, text);
}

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
  if (!TakesSamples(state)) return VQF_ERR_NOT_STARTED;
  if (samples == nullptr && frames > 0) return Refuse(state, kMsgNullPointer, VQF_ERR_NULL_POINTER);
  const std::size_t channels = static_cast<std::size_t>(state.mode.Channels);
  if (frames > SIZE_MAX / channels) return Refuse(state, kMsgTooManyFrames, VQF_ERR_BAD_BLOCK);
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
  if (settings == nullptr || sink == nullptr) return RefuseStart(state, kMsgNullPointer, VQF_ERR_NULL_POINTER);
  const VqfEncoderSettings &s = *settings;
  if (s.choices != VQF_CHOICES_REFERENCE && s.choices != VQF_CHOICES_TUNED)
    return RefuseStart(state, kMsgChoices, VQF_ERR_CHOICES);
  if (s.effort < VQF_EFFORT_MIN || s.effort > VQF_EFFORT_MAX) {
    char text[64];
    std::snprintf(text, sizeof text, "Effort must be within %d .. %d.", VQF_EFFORT_MIN, VQF_EFFORT_MAX);
    return RefuseStart(state, text, VQF_ERR_EFFORT);
  }
  if (s.seed != VQF_SEED_CLOCK && (s.seed < 0 || s.seed > kMaxSeed))
    return RefuseStart(state, kMsgSeed, VQF_ERR_SEED);

  char path[kCodebookPathSize];
  VqfEncoderSettings resolved = s;
  if (resolved.codebookPath == nullptr)
    resolved.codebookPath = ModuleEncoderCodebookPath(path, sizeof path) ? path : nullptr;
  const int block = StartSession(state, resolved, *sink, true);
  if (block == VQF_ERR_CODEBOOK_PATH) NameDatabase(state, resolved.codebookPath);
  if (block == VQF_ERR_LSP_CODEBOOK) NameUnusableDatabase(state, resolved.codebookPath);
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
  if (!TakesSamples(state)) return VQF_ERR_NOT_STARTED;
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
  if (state.StartedMarker != kStartedMarker && !state.gathered.finished) return VQF_ERR_NOT_STARTED;
  return state.mode.FrameLength;
}

}  // namespace vqf
