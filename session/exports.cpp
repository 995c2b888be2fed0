// The exported C interface over the one process-wide session.
#include "vqf/vqfenc.h"

#include "session/session.h"

#define VQF_EXPORT __attribute__((visibility("default")))

namespace {

vqf::EncoderState g_state;

}  // namespace

extern "C" {

VQF_EXPORT int StartEncodingWithChoices(int choices, int outputHandle, int channelMode, int samplingRate, int bitrate,
                                        int candidateCount, const char *title, const char *author,
                                        const char *copyright, const char *comment, const char *fileName,
                                        char *album) {
  if (choices != VQF_CHOICES_REFERENCE && choices != VQF_CHOICES_TUNED) return vqf::RefuseChoices(g_state);
  char path[vqf::kCodebookPathSize];
  const bool found = vqf::ModuleCodebookPath(path, sizeof path);
  const vqf::StartArguments args{outputHandle, channelMode, samplingRate, bitrate,  candidateCount,
                                 title,        author,      copyright,    comment,  fileName,
                                 album,        choices == VQF_CHOICES_TUNED};
  return vqf::StartSession(g_state, args, found ? path : nullptr);
}

VQF_EXPORT int StartEncoding(int outputHandle, int channelMode, int samplingRate, int bitrate, int candidateCount,
                             const char *title, const char *author, const char *copyright, const char *comment,
                             const char *fileName, char *album) {
  return StartEncodingWithChoices(VQF_CHOICES_REFERENCE, outputHandle, channelMode, samplingRate, bitrate,
                                  candidateCount, title, author, copyright, comment, fileName, album);
}

VQF_EXPORT int EncodeFrame(const short *samples, int count) { return vqf::EncodeBlock(g_state, samples, count); }

VQF_EXPORT int EncodeLastFrame(int reserved, const short *samples, int count) {
  (void)reserved;
  return vqf::FinishSession(g_state, samples, count);
}

VQF_EXPORT const char *EncoderLastMessage(void) { return g_state.status.LastMessage; }

}  // extern "C"
