// The exported C interfaces: the encoder objects of vqfencoder.h, and the
// functions of vqfenc.h over one process-wide object.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/cpu_features.h"
#include "session/encoder_object.h"
#include "session/session.h"
#include "vqf/vqfenc.h"
#include "vqf/vqfencoder.h"

#define VQF_EXPORT __attribute__((visibility("default")))

struct VqfEncoder {
  vqf::EncoderState state;
  void *allocation;  // what NewEncoder took from calloc, for the free
  bool in_call;      // a create, write or finish is running (its callbacks may call back)
};

namespace {

constexpr char kMsgNoEncoder[] = "No encoder: it could not be created (out of memory).";

// The one session of the functions of vqfenc.h.
VqfEncoder g_process_encoder;

// An object as value-initialised as `new VqfEncoder()` makes it, without
// writing its 1.5 MiB of zeros: calloc takes a block that large as fresh
// pages, which the kernel gives zeroed and maps only where the session
// writes (a mode uses a fraction of the state sized for the largest).
// calloc aligns to max_align_t only, so the block has room to align the
// object (its search arrays are 32-byte aligned); the default
// initialisation of placement new leaves the zeros but sets the members
// that have initialisers.
VqfEncoder *NewEncoder() {
  constexpr std::size_t kAlignment = alignof(VqfEncoder);
  void *allocation = std::calloc(1, sizeof(VqfEncoder) + kAlignment);
  if (allocation == nullptr) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(allocation);
  void *place = reinterpret_cast<void *>((address + kAlignment - 1) / kAlignment * kAlignment);
  auto *encoder = new (place) VqfEncoder;
  encoder->allocation = allocation;
  return encoder;
}

void DeleteEncoder(VqfEncoder *encoder) {
  if (encoder == nullptr) return;
  void *allocation = encoder->allocation;
  encoder->~VqfEncoder();
  std::free(allocation);
}

constexpr char kMsgReentered[] =
    "Called from inside this encoder's own write callback, while it hands over bytes; refused.";

// Runs call on the encoder's state unless a call on it is already running:
// a write callback that writes to or finishes its own encoder would code
// into the bit writer's block while that block is being handed out.
template <typename Call>
int OnEncoder(VqfEncoder *encoder, Call call) {
  if (encoder == nullptr) return VQF_ERR_NULL_POINTER;
  if (encoder->in_call) {
    vqf::SetMessage(encoder->state.status, kMsgReentered);
    return VQF_ERR_REENTERED;
  }
  encoder->in_call = true;
  const int result = call(encoder->state);
  encoder->in_call = false;
  return result;
}

int CreateOnSink(const VqfEncoderSettings *settings, const vqf::OutputSink *sink, VqfEncoder **encoder) {
  if (encoder == nullptr) return VQF_ERR_NULL_POINTER;
  *encoder = NewEncoder();
  if (*encoder == nullptr) return VQF_ERR_NO_WRITER;
  return OnEncoder(*encoder, [&](vqf::EncoderState &state) { return vqf::StartObject(state, settings, sink); });
}

}  // namespace

extern "C" {

VQF_EXPORT int StartEncodingWithChoices(int choices, int outputHandle, int channelMode, int samplingRate, int bitrate,
                                        int candidateCount, const char *title, const char *author,
                                        const char *copyright, const char *comment, const char *fileName,
                                        char *album) {
  vqf::EncoderState &state = g_process_encoder.state;
  if (choices != VQF_CHOICES_REFERENCE && choices != VQF_CHOICES_TUNED)
    return vqf::RefuseStart(state, vqf::kMsgChoices, VQF_ERR_CHOICES);
  if (title == nullptr || author == nullptr || copyright == nullptr || comment == nullptr || fileName == nullptr ||
      album == nullptr)
    return vqf::RefuseStart(state, vqf::kMsgNullPointer, VQF_ERR_NULL_POINTER);
  album[0] = '\0';
  VqfEncoderSettings settings = vqf::DefaultSettings();
  settings.rateCode = samplingRate;
  // Any channelMode but 0 and 1 is refused as the channel count 0.
  settings.channels = channelMode == 0 || channelMode == 1 ? channelMode + 1 : 0;
  settings.bitrate = bitrate;
  settings.effort = candidateCount;
  settings.choices = choices;
  settings.title = title;
  settings.author = author;
  settings.copyright = copyright;
  settings.comment = comment;
  settings.fileName = fileName;
  char path[vqf::kCodebookPathSize];
  settings.codebookPath = vqf::ModuleCodebookPath(path, sizeof path) ? path : nullptr;
  return vqf::StartSession(state, settings, vqf::DescriptorSink(outputHandle));
}

VQF_EXPORT int StartEncoding(int outputHandle, int channelMode, int samplingRate, int bitrate, int candidateCount,
                             const char *title, const char *author, const char *copyright, const char *comment,
                             const char *fileName, char *album) {
  return StartEncodingWithChoices(VQF_CHOICES_REFERENCE, outputHandle, channelMode, samplingRate, bitrate,
                                  candidateCount, title, author, copyright, comment, fileName, album);
}

VQF_EXPORT int EncodeFrame(const short *samples, int count) {
  return vqf::EncodeBlock(g_process_encoder.state, samples, count);
}

VQF_EXPORT int EncodeLastFrame(int reserved, const short *samples, int count) {
  (void)reserved;
  return vqf::FinishSession(g_process_encoder.state, samples, count);
}

VQF_EXPORT const char *EncoderLastMessage(void) { return g_process_encoder.state.status.LastMessage; }

VQF_EXPORT void VqfEncoderSettingsInit(VqfEncoderSettings *settings) {
  if (settings != nullptr) *settings = vqf::DefaultSettings();
}

VQF_EXPORT int VqfEncoderCreateFd(const VqfEncoderSettings *settings, int fd, VqfEncoder **encoder) {
  const vqf::OutputSink sink = vqf::DescriptorSink(fd);
  return CreateOnSink(settings, &sink, encoder);
}

VQF_EXPORT int VqfEncoderCreateCallback(const VqfEncoderSettings *settings, const VqfEncoderCallbacks *callbacks,
                                        VqfEncoder **encoder) {
  if (callbacks == nullptr || callbacks->write == nullptr) return CreateOnSink(settings, nullptr, encoder);
  const vqf::OutputSink sink = vqf::CallbackSink(callbacks->write, callbacks->writeAt, callbacks->context);
  return CreateOnSink(settings, &sink, encoder);
}

VQF_EXPORT int VqfEncoderWriteShort(VqfEncoder *encoder, const int16_t *samples, size_t frames) {
  return OnEncoder(encoder, [&](vqf::EncoderState &state) { return vqf::WriteObjectShort(state, samples, frames); });
}

VQF_EXPORT int VqfEncoderWriteFloat(VqfEncoder *encoder, const float *samples, size_t frames) {
  return OnEncoder(encoder, [&](vqf::EncoderState &state) { return vqf::WriteObjectFloat(state, samples, frames); });
}

VQF_EXPORT int VqfEncoderFinish(VqfEncoder *encoder) {
  return OnEncoder(encoder, [&](vqf::EncoderState &state) { return vqf::FinishObject(state); });
}

VQF_EXPORT int VqfEncoderFrameLength(const VqfEncoder *encoder) {
  if (encoder == nullptr) return VQF_ERR_NULL_POINTER;
  return vqf::ObjectFrameLength(encoder->state);
}

VQF_EXPORT const char *VqfEncoderSimdKernels(void) { return vqf::SimdKernelNames(); }

VQF_EXPORT int VqfEncoderVersion(void) { return VQF_VERSION; }

VQF_EXPORT const char *VqfEncoderMessage(const VqfEncoder *encoder) {
  return encoder != nullptr ? encoder->state.status.LastMessage : kMsgNoEncoder;
}

VQF_EXPORT void VqfEncoderDestroy(VqfEncoder *encoder) { DeleteEncoder(encoder); }

}  // extern "C"
