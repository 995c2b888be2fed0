// vqfdec: TwinVQ frames (from vqfdemux) to 16-bit interleaved PCM through
// the frame decoder of libvqfdec: one frame in, one block out.
//
// The block that frame k finishes is block k - 2 (the codec delay), so the
// base class holds the last two frames, and each frame decoded finishes
// the oldest one held with its block: the output's times are the frames'.
// At the end of the stream the two held frames give no block. Frames
// flagged decode-only (a demuxer's preroll after a seek) set up the
// decoder's histories, and the blocks that finish them are dropped. A
// flush (a seek) resets the histories.
#include <gst/audio/gstaudiodecoder.h>

#include <deque>
#include <string>
#include <vector>

#include "plugin/vqf_elements.h"
#include "plugin/vqf_frames.h"
#include "vqf/vqfdec.h"

GST_DEBUG_CATEGORY_STATIC(vqf_dec_debug);
#define GST_CAT_DEFAULT vqf_dec_debug

namespace vqf::gst {
namespace {

struct FrameDecoding {
  VqfFrameDecoder *decoder = nullptr;
  std::string codebook;  // the property
  int frame_bits = 0;
  int frame_length = 0;  // sample frames of one block
  int channels = 0;
  // The frames the base class holds, oldest first: whether each is
  // decode-only (its block is dropped).
  std::deque<bool> held;
  std::vector<short> pcm;  // one block

  void Close() {
    VqfFrameDecoderDestroy(decoder);
    decoder = nullptr;
    held.clear();
  }
};

}  // namespace
}  // namespace vqf::gst

struct GstVqfDec {
  GstAudioDecoder parent;
  vqf::gst::FrameDecoding *frames;
};

struct GstVqfDecClass {
  GstAudioDecoderClass parent_class;
};

G_DEFINE_TYPE(GstVqfDec, gst_vqf_dec, GST_TYPE_AUDIO_DECODER)

namespace vqf::gst {
namespace {

// Frames whose block comes later: the codec delay.
constexpr int kDelayFrames = 2;

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VQF_FRAMED_CAPS));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) " GST_AUDIO_NE(S16) ", layout = (string) interleaved, "
                    "rate = (int) { 8000, 11025, 16000, 22050, 44100 }, channels = (int) [ 1, 2 ]"));

gboolean PostLibraryError(GstVqfDec *d, const char *what) {
  GST_ELEMENT_ERROR(d, STREAM, DECODE, ("%s", what), (nullptr));
  return FALSE;
}

gboolean SetFormat(GstAudioDecoder *base, GstCaps *caps) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(base);
  FrameDecoding &f = *d->frames;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  int rate = 0, channels = 0, bitrate = 0;
  if (!gst_structure_get_int(s, "rate", &rate) || !gst_structure_get_int(s, "channels", &channels) ||
      !gst_structure_get_int(s, "bitrate", &bitrate))
    return FALSE;
  // The tables the file names travel in the caps; without them, the file
  // was coded with the first released ones.
  unsigned long long tables = 0;
  const char *named = gst_structure_get_string(s, "tables");
  if (named != nullptr && !ParseTablesIdentity(named, tables))
    return PostLibraryError(d, "the caps name codebook tables that are not 16 hex digits");
  f.Close();
  if (VqfFrameDecoderOpenMode(rate, channels, bitrate / 1000, named != nullptr ? &tables : nullptr,
                              CodebookPathOf(f.codebook), &f.decoder) < 0)
    return PostLibraryError(d, f.decoder != nullptr ? VqfFrameDecoderMessage(f.decoder) : "no memory for a decoder");
  f.frame_bits = VqfFrameDecoderFrameBits(f.decoder);
  f.frame_length = VqfFrameDecoderFrameLength(f.decoder);
  f.channels = channels;
  f.pcm.resize(static_cast<std::size_t>(f.frame_length) * channels);
  // A block comes out when the frame two later is in.
  const GstClockTime delay = gst_util_uint64_scale(kDelayFrames * static_cast<guint64>(f.frame_length), GST_SECOND, rate);
  gst_audio_decoder_set_latency(base, delay, delay);
  GstAudioInfo info;
  gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16, rate, channels, nullptr);
  return gst_audio_decoder_set_output_format(base, &info);
}

// The block just decoded finishes the oldest frame held: dropped for a
// decode-only one.
GstFlowReturn FinishOldest(GstVqfDec *d) {
  FrameDecoding &f = *d->frames;
  GstAudioDecoder *base = GST_AUDIO_DECODER(d);
  const bool decode_only = f.held.front();
  f.held.pop_front();
  if (decode_only) return gst_audio_decoder_finish_frame(base, nullptr, 1);
  const gsize bytes = f.pcm.size() * sizeof(short);
  GstBuffer *out = gst_audio_decoder_allocate_output_buffer(base, bytes);
  gst_buffer_fill(out, 0, f.pcm.data(), bytes);
  return gst_audio_decoder_finish_frame(base, out, 1);
}

// A frame the decoder refuses (damage the demuxer let through): the
// stream plays to it and ends there with a warning, as a cut file does.
GstFlowReturn EndAtDamage(GstVqfDec *d) {
  GST_ELEMENT_WARNING(d, STREAM, DECODE, ("%s; the stream ends here", VqfFrameDecoderMessage(d->frames->decoder)),
                      (nullptr));
  return GST_FLOW_EOS;
}

GstFlowReturn HandleFrame(GstAudioDecoder *base, GstBuffer *buffer) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(base);
  FrameDecoding &f = *d->frames;
  if (buffer == nullptr) {  // drain: the held frames have no block
    const int held = static_cast<int>(f.held.size());
    f.held.clear();
    return held > 0 ? gst_audio_decoder_finish_frame(base, nullptr, held) : GST_FLOW_OK;
  }
  if (f.decoder == nullptr) return GST_FLOW_NOT_NEGOTIATED;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  const int got = VqfFrameDecodeShort(f.decoder, map.data, map.size, 0, f.pcm.data(),
                                      static_cast<size_t>(f.frame_length));
  gst_buffer_unmap(buffer, &map);
  if (got < 0) return EndAtDamage(d);
  f.held.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DECODE_ONLY) != 0);
  return got > 0 ? FinishOldest(d) : GST_FLOW_OK;
}

void Flush(GstAudioDecoder *base, gboolean) {
  FrameDecoding &f = *reinterpret_cast<GstVqfDec *>(base)->frames;
  f.held.clear();
  if (f.decoder != nullptr) VqfFrameDecoderReset(f.decoder);
}

gboolean Stop(GstAudioDecoder *base) {
  reinterpret_cast<GstVqfDec *>(base)->frames->Close();
  return TRUE;
}

enum Property { kPropCodebook = 1 };

void SetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(object);
  if (id != kPropCodebook) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  const gchar *path = g_value_get_string(value);
  d->frames->codebook = path != nullptr ? path : "";
}

void GetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(object);
  if (id == kPropCodebook)
    g_value_set_string(value, d->frames->codebook.c_str());
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void Finalize(GObject *object) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(object);
  d->frames->Close();
  delete d->frames;
  G_OBJECT_CLASS(gst_vqf_dec_parent_class)->finalize(object);
}

}  // namespace
}  // namespace vqf::gst

static void gst_vqf_dec_class_init(GstVqfDecClass *klass) {
  using namespace vqf::gst;
  GObjectClass *object = G_OBJECT_CLASS(klass);
  object->finalize = Finalize;
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  g_object_class_install_property(object, kPropCodebook, CodebookProperty());
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "VQF decoder", "Codec/Decoder/Audio",
                                        "Decodes TwinVQ frames to 16-bit PCM, one block per frame", VQF_PLUGIN_AUTHOR);
  GstAudioDecoderClass *decoder = GST_AUDIO_DECODER_CLASS(klass);
  decoder->stop = Stop;
  decoder->set_format = SetFormat;
  decoder->handle_frame = HandleFrame;
  decoder->flush = Flush;
  GST_DEBUG_CATEGORY_INIT(vqf_dec_debug, "vqfdec", 0, "VQF decoder");
}

static void gst_vqf_dec_init(GstVqfDec *d) {
  d->frames = new vqf::gst::FrameDecoding;
  gst_audio_decoder_set_drainable(GST_AUDIO_DECODER(d), TRUE);
  gst_audio_decoder_set_needs_format(GST_AUDIO_DECODER(d), TRUE);
}

namespace vqf::gst {

gboolean RegisterDecoder(GstPlugin *plugin) {
  return gst_element_register(plugin, "vqfdec", GST_RANK_PRIMARY, gst_vqf_dec_get_type());
}

}  // namespace vqf::gst
