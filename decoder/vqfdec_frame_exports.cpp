// The exported frame-by-frame interface: an opaque handle over a
// FrameSession. No C++ type or exception crosses it.
#include <cstring>
#include <new>

#include "decoder/frame_session.h"
#include "decoder/pcm_output.h"
#include "decoder/vqf_file.h"
#include "modes/mode_params.h"
#include "vqf/vqfdec.h"

// Decodes single VQF frames that the caller locates itself, by a data pointer, a size and a bit
// offset, for use where the frames do not come from a whole file. A decoder is created and opened
// in one call, either from header bytes or from an explicit mode, and both ways end in
// OpenFrameSession. Frames then go through DecodeInto, which advances the session and a count of
// decoded frames; a reset restarts both. The window type and preroll functions need no handle and
// help a caller plan which frames to decode before a seek target.
#define VQF_EXPORT __attribute__((visibility("default")))

struct VqfFrameDecoder {
  vqf::FrameSession session;
  int64_t frames_decoded = 0;  // since the open or the reset; names frames in messages
};

namespace {

// VqfFramePreroll copies up to kMaxPrerollFrames entries into a caller's array of VQF_PREROLL_MAX,
// so a larger decoder limit would overrun it.
static_assert(VQF_PREROLL_MAX == vqf::kMaxPrerollFrames, "the interface's preroll is the decoder's");

const vqf::FrameDecoder *OpenFrames(const VqfFrameDecoder *d) {
  return d != nullptr ? d->session.frames.get() : nullptr;
}

int Fail(VqfFrameDecoder *d, int code, const char *text) {
  vqf::ReportText(d->session.status, text);
  return code;
}

// A new object in *out, opened by open(object); VQFDEC_ERR_MEMORY with a
// null *out when there is no memory for it.
template <typename Open>
int CreateAndOpen(VqfFrameDecoder **out, Open open) {
  if (out == nullptr) return VQFDEC_ERR_ARGUMENT;
  *out = new (std::nothrow) VqfFrameDecoder;
  // The only failure that leaves the caller without an object, and so without a message to read.
  if (*out == nullptr) return VQFDEC_ERR_MEMORY;
  try {
    // If open fails, *out still points to the new object, so that its message can be read; the
    // caller has to destroy it in that case too.
    return open(**out);
  } catch (const std::bad_alloc &) {
    (*out)->session.frames.reset();
    return Fail(*out, VQFDEC_ERR_MEMORY, "out of memory while opening the frame decoder");
  }
}

// The rate in whole kHz, rounded down, as the mode lookup wants it: 22050 gives 22. Other rates
// give 0, which VqfFrameDecoderOpenMode takes as unsupported.
int RateCodeOf(int rate) {
  switch (rate) {
    case 8000: return 8;
    case 11025: return 11;
    case 16000: return 16;
    case 22050: return 22;
    case 44100: return 44;
    default: return 0;
  }
}

// Decodes the frame that starts at the given bit of data. A null pcm is allowed and means decode
// without output, which carries the session past a preroll frame; capacity is then ignored.
template <typename Sample>
int DecodeInto(VqfFrameDecoder *d, const void *data, size_t size, uint64_t bit, Sample *pcm, size_t capacity) {
  if (d == nullptr) return VQFDEC_ERR_ARGUMENT;
  const vqf::FrameDecoder *frames = OpenFrames(d);
  if (frames == nullptr) return Fail(d, VQFDEC_ERR_NOT_OPEN, "the frame decoder did not open");
  if (data == nullptr) return Fail(d, VQFDEC_ERR_ARGUMENT, "no frame data");
  if (pcm != nullptr && capacity < static_cast<size_t>(frames->mode.FrameLength))
    return Fail(d, VQFDEC_ERR_ARGUMENT, "the sample buffer is shorter than one block");
  // The count before this frame is passed as its number, so the first frame after an open or a
  // reset is frame 0 in messages.
  const int result =
      vqf::DecodeFrameBits(d->session, static_cast<const uint8_t *>(data), size, bit, d->frames_decoded);
  if (result < 0) return result;
  // A frame that decodes but yields no samples (result 0) is counted too; a failed one is not, so
  // the next attempt carries the same number.
  ++d->frames_decoded;
  if (result == 0) return 0;
  if (pcm != nullptr) vqf::DeliverBlock(*frames, pcm);
  return frames->mode.FrameLength;
}

template <typename Value>
Value ModeValue(const VqfFrameDecoder *d, Value (*of)(const vqf::ModeParameters &)) {
  const vqf::FrameDecoder *frames = OpenFrames(d);
  return frames != nullptr ? of(frames->mode) : VQFDEC_ERR_NOT_OPEN;
}

}  // namespace

extern "C" {

VQF_EXPORT int VqfFrameDecoderOpenHeader(const void *header, size_t size, const char *codebookPath,
                                         VqfFrameDecoder **decoder) {
  return CreateAndOpen(decoder, [&](VqfFrameDecoder &d) {
    // Inside CreateAndOpen the object already exists, so even argument errors can leave their text
    // in it.
    if (header == nullptr && size > 0) return Fail(&d, VQFDEC_ERR_ARGUMENT, "no header bytes");
    vqf::VqfFileHeader h;
    char message[vqf::kHeaderMessageSize];
    const auto *bytes = static_cast<const uint8_t *>(header);
    // Only header bytes are at hand, so the parser is told that the file size is unknown. Its
    // message is copied into the status before the local buffer goes away.
    if (!vqf::ParseVqfHeader(bytes, size, vqf::kUnknownFileSize, h, message)) return Fail(&d, VQFDEC_ERR_HEADER, message);
    const vqf::StreamMode mode{h.channel_mode, h.rate_code, h.bitrate_total, h.has_tables_identity, h.tables_identity};
    return vqf::OpenFrameSession(d.session, mode, codebookPath);
  });
}

VQF_EXPORT int VqfFrameDecoderOpenMode(int sampleRate, int channels, int bitrate,
                                       const unsigned long long *tablesIdentity, const char *codebookPath,
                                       VqfFrameDecoder **decoder) {
  return CreateAndOpen(decoder, [&](VqfFrameDecoder &d) {
    const int rate_code = RateCodeOf(sampleRate);
    // The order matters: the channel test must come before the remainder and the division, which
    // would otherwise divide by zero for 0 channels. The bitrate is the total, so 96 on 2 channels
    // looks up 48 per channel, while 95 is refused because it does not split evenly.
    if (rate_code == 0 || (channels != 1 && channels != 2) || bitrate <= 0 || bitrate % channels != 0 ||
        vqf::FindModeRecord(rate_code, bitrate / channels) == nullptr) {
      vqf::Report(d.session.status, "%d Hz, %d channels at %d kbit/s is not a mode of the format", sampleRate,
                  channels, bitrate);
      return VQFDEC_ERR_HEADER;
    }
    // The channel mode is one less than the channel count: 0 for mono, 1 for stereo. Without an
    // identity the flag is false and the 0 is just a filler.
    const vqf::StreamMode mode{channels - 1, rate_code, bitrate, tablesIdentity != nullptr,
                               tablesIdentity != nullptr ? *tablesIdentity : 0};
    return vqf::OpenFrameSession(d.session, mode, codebookPath);
  });
}

VQF_EXPORT void VqfFrameDecoderDestroy(VqfFrameDecoder *decoder) { delete decoder; }

VQF_EXPORT const char *VqfFrameDecoderMessage(const VqfFrameDecoder *decoder) {
  return decoder != nullptr ? decoder->session.status.LastMessage : "no frame decoder";
}

VQF_EXPORT int VqfFrameDecoderChannels(const VqfFrameDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.Channels; });
}

VQF_EXPORT int VqfFrameDecoderSampleRate(const VqfFrameDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return static_cast<int>(m.SamplingFrequency); });
}

VQF_EXPORT int VqfFrameDecoderBitrate(const VqfFrameDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.Channels * m.BitratePerChannel; });
}

VQF_EXPORT int VqfFrameDecoderFrameBits(const VqfFrameDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.FrameBits; });
}

VQF_EXPORT int VqfFrameDecoderFrameLength(const VqfFrameDecoder *decoder) {
  return ModeValue<int>(decoder, [](const vqf::ModeParameters &m) { return m.FrameLength; });
}

VQF_EXPORT int VqfFrameDecoderTablesIdentity(const VqfFrameDecoder *decoder, unsigned long long *identity) {
  if (OpenFrames(decoder) == nullptr) return VQFDEC_ERR_NOT_OPEN;
  // Unlike VqfDecoderTablesIdentity, the return value does not tell whether a header supplied the
  // identity.
  if (identity != nullptr) *identity = decoder->session.tables_identity;
  return 0;
}

VQF_EXPORT const char *VqfFrameDecoderCodebookPath(const VqfFrameDecoder *decoder) {
  return OpenFrames(decoder) != nullptr ? decoder->session.codebook_path.c_str() : nullptr;
}

VQF_EXPORT int VqfFrameDecoderSetPostFilter(VqfFrameDecoder *decoder, int on) {
  if (decoder == nullptr) return VQFDEC_ERR_ARGUMENT;
  decoder->session.postfilter = on != 0;
  return 0;
}

VQF_EXPORT int VqfFrameDecodeShort(VqfFrameDecoder *decoder, const void *data, size_t size, uint64_t bitOffset,
                                   int16_t *pcm, size_t capacity) {
  return DecodeInto(decoder, data, size, bitOffset, pcm, capacity);
}

VQF_EXPORT int VqfFrameDecodeFloat(VqfFrameDecoder *decoder, const void *data, size_t size, uint64_t bitOffset,
                                   float *pcm, size_t capacity) {
  return DecodeInto(decoder, data, size, bitOffset, pcm, capacity);
}

VQF_EXPORT int VqfFrameDecoderReset(VqfFrameDecoder *decoder) {
  if (decoder == nullptr) return VQFDEC_ERR_ARGUMENT;
  if (OpenFrames(decoder) == nullptr) return VQFDEC_ERR_NOT_OPEN;
  vqf::ResetFrameSession(decoder->session);
  // Kept in step with the session, so that frame numbers in messages start again from 0.
  decoder->frames_decoded = 0;
  return 0;
}

// Works on the bits alone, so it can serve inside a VqfWindowTypeFunction without disturbing any
// decoder.
VQF_EXPORT int VqfFrameWindowType(const void *data, size_t size, uint64_t bitOffset) {
  return vqf::WindowTypeAt(static_cast<const uint8_t *>(data), size, bitOffset);
}

VQF_EXPORT int VqfFramePreroll(long long target, VqfWindowTypeFunction windowType, void *context,
                               long long frames[VQF_PREROLL_MAX]) {
  if (windowType == nullptr || frames == nullptr || target < 0) return VQFDEC_ERR_ARGUMENT;
  // PrerollFrames takes a plain function and one context pointer, so the caller's function and
  // context travel together in this struct. It lives on the stack, as it is needed only during the
  // call.
  struct Source {
    VqfWindowTypeFunction function;
    void *context;
  } source{windowType, context};
  int64_t planned[vqf::kMaxPrerollFrames];
  const int count = vqf::PrerollFrames(
      target, [](void *c, int64_t frame) {
        const Source &s = *static_cast<const Source *>(c);
        return s.function(s.context, frame);
      },
      &source, planned);
  // Copied one by one because int64_t and long long may be different types, whose pointers do not
  // convert. Entries from count on are left as they were.
  for (int i = 0; i < count; ++i) frames[i] = planned[i];
  return count;
}

}  // extern "C"
