// vqfdec: TwinVQ frames (from vqfdemux) to 16-bit interleaved PCM through
// libvqfdec.
//
// The library decodes whole streams; frames are given to it in runs. Each
// run is a stream of its own: a bare header, then the frames that put the
// decoder's histories where the previous run left them, then the new
// frames. The histories are the LSP predictor and the overlap-add, which
// reach back over the last frames (kContextFrames of them are replayed),
// and the bark-envelope predictor, which keeps the last frame of each
// window family (replayed when no frame of the family is in the context).
// Decoded this way every block is the block a decoding of the whole file
// gives.
//
// The block of frame k is finished by frame k + 2 (the codec delay), so
// the base class holds the last two frames until then; at the end of the
// stream they give no block. Frames flagged decode-only (a demuxer's
// warm-up after a seek) set up the histories and give no block either.
#include <gst/audio/gstaudiodecoder.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "plugin/vqf_elements.h"
#include "plugin/vqf_frames.h"
#include "vqf/vqfdec.h"

GST_DEBUG_CATEGORY_STATIC(vqf_dec_debug);
#define GST_CAT_DEFAULT vqf_dec_debug

namespace vqf::gst {
namespace {

// Frames replayed before a run; the predictors and the overlap reach back
// two frames at most, the rest is margin.
constexpr std::size_t kContextFrames = 5;
// Frames decoded per run: the replay costs about (kContextFrames + 3) /
// kRunFrames of the decoding time.
constexpr std::size_t kRunFrames = 64;
// Frames whose block comes later: the codec delay.
constexpr int kDelayFrames = 2;

struct CodedFrame {
  std::vector<uint8_t> bits;
  FrameFamily family;
  bool decode_only;
};

struct RunDecoder {
  VqfDecoder *decoder = nullptr;
  std::string codebook;  // the property
  std::vector<uint8_t> header;
  int frame_bits = 0;
  int block_values = 0;  // interleaved values of one block
  std::deque<CodedFrame> context;  // the last frames decoded, oldest first
  // The latest frame of each family that has left the context.
  std::array<std::optional<CodedFrame>, kFrameFamilies> family_last;
  std::vector<CodedFrame> pending;  // taken, not decoded yet
  // Frames the base class holds (taken and not finished): the newest ones.
  int awaiting = 0;
  std::vector<uint8_t> stream;  // scratch: one run's bytes
  std::vector<short> pcm;       // scratch: the run's blocks

  void Forget() {
    context.clear();
    for (auto &f : family_last) f.reset();
    pending.clear();
    awaiting = 0;
  }
};

}  // namespace
}  // namespace vqf::gst

struct GstVqfDec {
  GstAudioDecoder parent;
  vqf::gst::RunDecoder *run;
};

struct GstVqfDecClass {
  GstAudioDecoderClass parent_class;
};

G_DEFINE_TYPE(GstVqfDec, gst_vqf_dec, GST_TYPE_AUDIO_DECODER)

namespace vqf::gst {
namespace {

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

int FailRun(GstVqfDec *d, const char *what) {
  PostLibraryError(d, what);
  return -1;
}

gboolean SetFormat(GstAudioDecoder *base, GstCaps *caps) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(base);
  RunDecoder &r = *d->run;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  int rate = 0, channels = 0, bitrate = 0;
  if (!gst_structure_get_int(s, "rate", &rate) || !gst_structure_get_int(s, "channels", &channels) ||
      !gst_structure_get_int(s, "bitrate", &bitrate))
    return FALSE;
  // The tables the file names travel in the caps; without them, the file
  // was coded with the first released ones.
  uint64_t tables = 0;
  const char *named = gst_structure_get_string(s, "tables");
  if (named != nullptr && !ParseTablesIdentity(named, tables))
    return PostLibraryError(d, "the caps name codebook tables that are not 16 hex digits");
  r.header = BareStreamHeader(channels, RateCodeOfRate(rate), bitrate, named != nullptr, tables);
  // The bare header alone tells whether the library has this mode and the
  // tables.
  if (VqfDecoderOpenMemory(r.decoder, r.header.data(), r.header.size(), CodebookPathOf(r.codebook)) < 0)
    return PostLibraryError(d, VqfDecoderMessage(r.decoder));
  r.frame_bits = VqfDecoderFrameBits(r.decoder);
  r.block_values = VqfDecoderBlockLength(r.decoder);
  r.Forget();
  GstAudioInfo info;
  gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16, rate, channels, nullptr);
  return gst_audio_decoder_set_output_format(base, &info);
}

bool FamilyInContext(const RunDecoder &r, int family) {
  for (const CodedFrame &f : r.context)
    if (static_cast<int>(f.family) == family) return true;
  return false;
}

// The run's frames in stream order: the family frames the context lacks,
// the context, the pending frames.
std::vector<const CodedFrame *> RunFrames(const RunDecoder &r) {
  std::vector<const CodedFrame *> frames;
  for (int family = 0; family < kFrameFamilies; ++family)
    if (r.family_last[family] && !FamilyInContext(r, family)) frames.push_back(&*r.family_last[family]);
  for (const CodedFrame &f : r.context) frames.push_back(&f);
  for (const CodedFrame &f : r.pending) frames.push_back(&f);
  return frames;
}

// Decodes the run into r.pcm, one block per frame from the first on (the
// last kDelayFrames frames have none yet). Returns the blocks, or -1 with
// the error posted.
int DecodeRun(GstVqfDec *d, const std::vector<const CodedFrame *> &frames) {
  RunDecoder &r = *d->run;
  r.stream = r.header;
  uint64_t bits = 8 * r.header.size();
  for (const CodedFrame *f : frames) bits = AppendFrameBits(r.stream, bits, f->bits.data(), r.frame_bits);
  if (VqfDecoderOpenMemory(r.decoder, r.stream.data(), r.stream.size(), CodebookPathOf(r.codebook)) < 0)
    return FailRun(d, VqfDecoderMessage(r.decoder));
  const std::size_t blocks = frames.size() > kDelayFrames ? frames.size() - kDelayFrames : 0;
  r.pcm.resize(blocks * r.block_values);
  for (std::size_t b = 0; b < blocks; ++b) {
    const int got = VqfDecodeShort(r.decoder, r.pcm.data() + b * r.block_values, r.block_values);
    if (got < 0) return FailRun(d, VqfDecoderMessage(r.decoder));
    if (got != r.block_values) return FailRun(d, "the decoder ended before the frames given to it");
  }
  return static_cast<int>(blocks);
}

// Hands the blocks of count awaiting frames to the base class, the frames
// given by their place in the run; decode-only frames are finished empty.
GstFlowReturn FinishBlocks(GstVqfDec *d, const std::vector<const CodedFrame *> &frames, std::size_t first,
                           std::size_t count) {
  RunDecoder &r = *d->run;
  GstAudioDecoder *base = GST_AUDIO_DECODER(d);
  GstFlowReturn flow = GST_FLOW_OK;
  std::size_t i = first;
  while (i < first + count && flow == GST_FLOW_OK) {
    std::size_t end = i;
    const bool decode_only = frames[i]->decode_only;
    while (end < first + count && frames[end]->decode_only == decode_only) ++end;
    const int n = static_cast<int>(end - i);
    if (decode_only) {
      flow = gst_audio_decoder_finish_frame(base, nullptr, n);
    } else {
      const gsize bytes = static_cast<gsize>(n) * r.block_values * sizeof(short);
      GstBuffer *out = gst_audio_decoder_allocate_output_buffer(base, bytes);
      gst_buffer_fill(out, 0, r.pcm.data() + i * r.block_values, bytes);
      flow = gst_audio_decoder_finish_frame(base, out, n);
    }
    i = end;
  }
  return flow;
}

// Moves the pending frames into the context, the oldest leaving it into
// the family memory.
void AdvanceContext(RunDecoder &r) {
  for (CodedFrame &f : r.pending) r.context.push_back(std::move(f));
  r.pending.clear();
  while (r.context.size() > kContextFrames) {
    const int family = static_cast<int>(r.context.front().family);
    r.family_last[family] = std::move(r.context.front());
    r.context.pop_front();
  }
}

// Decodes the pending frames and finishes every awaiting frame whose block
// is done; at the end of the stream (drain) also the last ones, empty.
GstFlowReturn DecodePending(GstVqfDec *d, bool drain) {
  RunDecoder &r = *d->run;
  GstFlowReturn flow = GST_FLOW_OK;
  if (!r.pending.empty()) {
    const std::vector<const CodedFrame *> frames = RunFrames(r);
    const int blocks = DecodeRun(d, frames);
    if (blocks < 0) return GST_FLOW_ERROR;
    // The awaiting frames are the run's last; those with a block precede
    // the delay.
    const std::size_t first = frames.size() - r.awaiting;
    const std::size_t done = static_cast<std::size_t>(blocks) > first ? blocks - first : 0;
    flow = FinishBlocks(d, frames, first, done);
    r.awaiting -= static_cast<int>(done);
    AdvanceContext(r);
  }
  if (drain && flow == GST_FLOW_OK && r.awaiting > 0) {
    flow = gst_audio_decoder_finish_frame(GST_AUDIO_DECODER(d), nullptr, r.awaiting);
    r.awaiting = 0;
  }
  return flow;
}

GstFlowReturn HandleFrame(GstAudioDecoder *base, GstBuffer *buffer) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(base);
  RunDecoder &r = *d->run;
  if (buffer == nullptr) return DecodePending(d, true);
  const std::size_t bytes = FrameBufferBytes(r.frame_bits);
  if (gst_buffer_get_size(buffer) != bytes) {
    GST_ELEMENT_ERROR(d, STREAM, DECODE,
                      ("a frame of %" G_GSIZE_FORMAT " bytes where the mode has %zu", gst_buffer_get_size(buffer), bytes),
                      (nullptr));
    return GST_FLOW_ERROR;
  }
  CodedFrame frame{std::vector<uint8_t>(bytes), FrameFamily::kLong,
                   GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DECODE_ONLY) != 0};
  gst_buffer_extract(buffer, 0, frame.bits.data(), bytes);
  frame.family = FamilyOfWindowType(WindowTypeOfFrame(frame.bits.data()));
  r.pending.push_back(std::move(frame));
  ++r.awaiting;
  return r.pending.size() >= kRunFrames ? DecodePending(d, false) : GST_FLOW_OK;
}

void Flush(GstAudioDecoder *base, gboolean) { reinterpret_cast<GstVqfDec *>(base)->run->Forget(); }

gboolean Start(GstAudioDecoder *base) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(base);
  d->run->decoder = VqfDecoderCreate();
  d->run->Forget();
  if (d->run->decoder == nullptr) return PostLibraryError(d, "no memory for a decoder");
  return TRUE;
}

gboolean Stop(GstAudioDecoder *base) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(base);
  VqfDecoderDestroy(d->run->decoder);
  d->run->decoder = nullptr;
  d->run->Forget();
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
  d->run->codebook = path != nullptr ? path : "";
}

void GetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(object);
  if (id == kPropCodebook)
    g_value_set_string(value, d->run->codebook.c_str());
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void Finalize(GObject *object) {
  GstVqfDec *d = reinterpret_cast<GstVqfDec *>(object);
  VqfDecoderDestroy(d->run->decoder);
  delete d->run;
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
                                        "Decodes TwinVQ frames to 16-bit PCM", "vqf");
  GstAudioDecoderClass *decoder = GST_AUDIO_DECODER_CLASS(klass);
  decoder->start = Start;
  decoder->stop = Stop;
  decoder->set_format = SetFormat;
  decoder->handle_frame = HandleFrame;
  decoder->flush = Flush;
  GST_DEBUG_CATEGORY_INIT(vqf_dec_debug, "vqfdec", 0, "VQF decoder");
}

static void gst_vqf_dec_init(GstVqfDec *d) {
  d->run = new vqf::gst::RunDecoder;
  gst_audio_decoder_set_drainable(GST_AUDIO_DECODER(d), TRUE);
  gst_audio_decoder_set_needs_format(GST_AUDIO_DECODER(d), TRUE);
}

namespace vqf::gst {

gboolean RegisterDecoder(GstPlugin *plugin) {
  return gst_element_register(plugin, "vqfdec", GST_RANK_PRIMARY, gst_vqf_dec_get_type());
}

}  // namespace vqf::gst
