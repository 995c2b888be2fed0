// vqfenc: 16-bit PCM to a complete VQF file, through an encoder object of
// libvqfenc. The bytes go downstream as the object writes them; at the end,
// when downstream can seek (a file), the header's data size is written in
// place through a byte segment, so the file is what the command-line
// encoder makes of the same input.
//
// The mode follows the input as on the command line: its channels up to
// stereo, its rate (audioresample upstream picks the mode's rate nearest
// to the input's, the sink caps being one structure), and the highest bit
// rate of that rate and channel count unless the bitrate property names
// one.
#include <gst/audio/gstaudioencoder.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin/vqf_elements.h"
#include "plugin/vqf_frames.h"
#include "vqf/vqfencoder.h"

GST_DEBUG_CATEGORY_STATIC(vqf_enc_debug);
#define GST_CAT_DEFAULT vqf_enc_debug

namespace vqf::gst {
namespace {

// The text fields, by property; each falls back on an upstream tag.
enum TextField { kTitle, kAuthor, kCopyright, kComment, kFileName, kAlbum, kTextFields };

struct EncoderSession {
  VqfEncoder *encoder = nullptr;
  std::string texts[kTextFields];  // the properties ("" unset)
  std::string codebook;            // the property ("" unset)
  GstTagList *tags = nullptr;      // from upstream
  std::vector<uint8_t> out;        // bytes written since the last push
  int channels = 0;
  int rate = 0;
  bool seekable = false;
  bool format_set = false;  // by the base class before the first buffer, or for a stream without one
  GstFlowReturn flow = GST_FLOW_OK;  // of the last push from a callback
};

}  // namespace
}  // namespace vqf::gst

struct GstVqfEnc {
  GstAudioEncoder parent;
  vqf::gst::EncoderSession *session;
  gint bitrate;  // total bit/s, 0: the highest for the rate and channels
  gint effort;
  gint choices;  // VQF_CHOICES_
  gint64 seed;
};

struct GstVqfEncClass {
  GstAudioEncoderClass parent_class;
};

G_DEFINE_TYPE_WITH_CODE(GstVqfEnc, gst_vqf_enc, GST_TYPE_AUDIO_ENCODER,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_TAG_SETTER, nullptr))

namespace vqf::gst {
namespace {

enum Property {
  kPropBitrate = 1,
  kPropEffort,
  kPropSeed,
  kPropTitle,
  kPropAuthor,
  kPropCopyright,
  kPropComment,
  kPropFileName,
  kPropAlbum,
  kPropCodebook,
  kPropChoices
};

constexpr int kDefaultEffort = 8;

// The modes: sampling rate and the bit rates per channel it has.
struct RateModes {
  int rate;
  int per_channel[3];  // 0 ends the list
};
constexpr RateModes kModes[] = {
    {8000, {8}}, {11025, {8, 10}}, {16000, {16}}, {22050, {20, 24, 32}}, {44100, {40, 48}}};

// Text fields falling back on these tags, and the title on a placeholder.
// The copyright has none: as on the command line, a file without one is
// refused (CreateEncoder), and the file name is the sink's (FileNameOf).
const struct {
  const char *property;
  const char *tag;
  const char *fallback;
} kTextSources[kTextFields] = {
    {"title", GST_TAG_TITLE, "Untitled"},
    {"author", GST_TAG_ARTIST, ""},
    {"copyright", GST_TAG_COPYRIGHT, ""},
    {"comment", GST_TAG_COMMENT, ""},
    {"file-name", nullptr, ""},
    {"album", GST_TAG_ALBUM, ""},
};

int HighestRate(const RateModes &m) {
  int best = 0;
  for (int b : m.per_channel) best = b > best ? b : best;
  return best;
}

bool ModeHasRate(const RateModes &m, int per_channel) {
  for (int b : m.per_channel)
    if (b != 0 && b == per_channel) return true;
  return false;
}

#define VQF_RAW_CAPS                                                                           \
  "audio/x-raw, format = (string) " GST_AUDIO_NE(S16) ", layout = (string) interleaved, "      \
  "rate = (int) { 44100, 22050, 16000, 11025, 8000 }, channels = (int) [ 1, 2 ]"

// Whether some mode has this total bit rate (kbit/s) at rate and channels
// (rate 0: at any rate).
bool ModeWithBitrate(int kbits, int rate, int channels) {
  for (const RateModes &m : kModes)
    if ((rate == 0 || m.rate == rate) && kbits % channels == 0 && ModeHasRate(m, kbits / channels)) return true;
  return false;
}

// The kbit/s of a bitrate property in bit/s, or 0 when it is not a whole
// number of kbit/s.
int KbitsOf(int bits) { return bits % 1000 == 0 ? bits / 1000 : 0; }

// The legal values of the bitrate property in bit/s, for rate and channels
// (0, 0: every mode's totals), ascending, after text.
std::string LegalBitrates(int rate, int channels) {
  std::string text;
  for (int kbits = 8; kbits <= 96; ++kbits) {
    bool legal = false;
    for (int c = 1; c <= 2; ++c)
      legal = legal || ((channels == 0 || c == channels) && ModeWithBitrate(kbits, rate, c));
    if (legal) text += (text.empty() ? "" : ", ") + std::to_string(1000 * kbits);
  }
  return text;
}

// The input caps: one structure of every rate and channel count (so that
// a converter upstream fixates the nearest ones), or with a bit rate that
// some mode has, one structure per mode of it, the highest rate first.
GstCaps *InputCaps(int bitrate) {
  GstCaps *caps = gst_caps_new_empty();
  const int kbits = KbitsOf(bitrate);
  if (bitrate == 0 || (!ModeWithBitrate(kbits, 0, 1) && !ModeWithBitrate(kbits, 0, 2))) {
    gst_caps_append_structure(caps, gst_structure_from_string(VQF_RAW_CAPS, nullptr));
    return caps;
  }
  for (auto m = std::rbegin(kModes); m != std::rend(kModes); ++m)
    for (int channels = 2; channels >= 1; --channels) {
      if (!ModeWithBitrate(kbits, m->rate, channels)) continue;
      gst_caps_append_structure(caps, gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, GST_AUDIO_NE(S16),
                                                        "layout", G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                                        m->rate, "channels", G_TYPE_INT, channels, nullptr));
    }
  return caps;
}

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VQF_RAW_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(VQF_FILE_CAPS));

GstCaps *GetCaps(GstAudioEncoder *base, GstCaps *filter) {
  GstCaps *allowed = InputCaps(reinterpret_cast<GstVqfEnc *>(base)->bitrate);
  GstCaps *caps = gst_audio_encoder_proxy_getcaps(base, allowed, filter);
  gst_caps_unref(allowed);
  return caps;
}

GstFlowReturn PushBytes(GstVqfEnc *e) {
  EncoderSession &s = *e->session;
  if (s.out.empty()) return GST_FLOW_OK;
  GstBuffer *buffer = gst_buffer_new_memdup(s.out.data(), s.out.size());
  s.out.clear();
  return gst_pad_push(GST_AUDIO_ENCODER_SRC_PAD(e), buffer);
}

int WriteBytes(void *context, const void *data, size_t size) {
  auto &s = *static_cast<GstVqfEnc *>(context)->session;
  const auto *bytes = static_cast<const uint8_t *>(data);
  s.out.insert(s.out.end(), bytes, bytes + size);
  return 0;
}

// The data size in place: what is written so far goes out, then a byte
// segment at offset and the new bytes.
int WriteBytesAt(void *context, uint64_t offset, const void *data, size_t size) {
  GstVqfEnc *e = static_cast<GstVqfEnc *>(context);
  EncoderSession &s = *e->session;
  s.flow = PushBytes(e);
  if (s.flow != GST_FLOW_OK) return 1;
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_BYTES);
  segment.start = segment.position = segment.time = offset;
  if (!gst_pad_push_event(GST_AUDIO_ENCODER_SRC_PAD(e), gst_event_new_segment(&segment))) return 1;
  s.out.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  s.flow = PushBytes(e);
  return s.flow == GST_FLOW_OK ? 0 : 1;
}

// A text field: the property, else the tag (the application's, through
// the tag setter, merged with upstream's by the setter's merge mode: by
// default upstream's replace the application's), else the fallback.
std::string TextOf(const EncoderSession &s, const GstTagList *tags, int field) {
  if (!s.texts[field].empty()) return s.texts[field];
  gchar *tagged = nullptr;
  const char *tag = kTextSources[field].tag;
  if (tag != nullptr && tags != nullptr && gst_tag_list_get_string(tags, tag, &tagged) && tagged[0] != '\0') {
    std::string text(tagged);
    g_free(tagged);
    return text;
  }
  g_free(tagged);
  return kTextSources[field].fallback;
}

// The base name, without its extension, of the file downstream writes (a
// filesink's location), or "" when it writes none.
std::string DownstreamFileName(GstVqfEnc *e) {
  GstQuery *query = gst_query_new_uri();
  std::string name;
  gchar *uri = nullptr;
  if (gst_pad_peer_query(GST_AUDIO_ENCODER_SRC_PAD(e), query)) gst_query_parse_uri(query, &uri);
  gst_query_unref(query);
  gchar *path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  if (path != nullptr) {
    gchar *base = g_path_get_basename(path);
    name = base;
    g_free(base);
  }
  g_free(path);
  g_free(uri);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

// The file name chunk as the command line writes it: the property, else
// the output's base name, else (no file downstream, as for standard
// output) the title.
std::string FileNameOf(GstVqfEnc *e, const std::string &title) {
  const EncoderSession &s = *e->session;
  if (!s.texts[kFileName].empty()) return s.texts[kFileName];
  const std::string name = DownstreamFileName(e);
  return name.empty() ? title : name;
}

bool DownstreamSeeks(GstVqfEnc *e) {
  GstQuery *query = gst_query_new_seeking(GST_FORMAT_BYTES);
  gboolean seekable = FALSE;
  if (gst_pad_peer_query(GST_AUDIO_ENCODER_SRC_PAD(e), query))
    gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
  gst_query_unref(query);
  return seekable;
}

// Creates the encoder object at the first samples, when the tags that
// came before them are known; writes the header.
gboolean CreateEncoder(GstVqfEnc *e) {
  EncoderSession &s = *e->session;
  GstTagSetter *setter = GST_TAG_SETTER(e);
  GstTagList *tags = gst_tag_list_merge(gst_tag_setter_get_tag_list(setter), s.tags,
                                        gst_tag_setter_get_tag_merge_mode(setter));
  std::string texts[kTextFields];
  for (int f = 0; f < kTextFields; ++f) texts[f] = TextOf(s, tags, f);
  if (tags != nullptr) gst_tag_list_unref(tags);
  texts[kFileName] = FileNameOf(e, texts[kTitle]);
  if (texts[kCopyright].empty()) {
    GST_ELEMENT_ERROR(e, LIBRARY, SETTINGS,
                      ("no copyright holder: set the copyright property (vqfenc copyright=...) or send a "
                       "copyright tag"),
                      (nullptr));
    return FALSE;
  }
  VqfEncoderSettings settings;
  VqfEncoderSettingsInit(&settings);
  settings.rateCode = RateCodeOfRate(s.rate);
  settings.channels = s.channels;
  int bitrate = KbitsOf(e->bitrate);
  if (bitrate == 0)
    for (const RateModes &m : kModes)
      if (m.rate == s.rate) bitrate = HighestRate(m) * s.channels;
  settings.bitrate = bitrate;
  settings.effort = e->effort;
  settings.choices = e->choices;
  settings.seed = e->seed;
  settings.title = texts[kTitle].c_str();
  settings.author = texts[kAuthor].c_str();
  settings.copyright = texts[kCopyright].c_str();
  settings.comment = texts[kComment].c_str();
  settings.fileName = texts[kFileName].c_str();
  settings.album = texts[kAlbum].c_str();
  settings.codebookPath = CodebookPathOf(s.codebook);
  s.seekable = DownstreamSeeks(e);
  const VqfEncoderCallbacks callbacks{WriteBytes, s.seekable ? WriteBytesAt : nullptr, e};
  if (VqfEncoderCreateCallback(&settings, &callbacks, &s.encoder) < 0) {
    GST_ELEMENT_ERROR(e, LIBRARY, SETTINGS, ("%s", VqfEncoderMessage(s.encoder)), (nullptr));
    VqfEncoderDestroy(s.encoder);
    s.encoder = nullptr;
    return FALSE;
  }
  GST_INFO_OBJECT(e, "%d Hz, %d channels, %d kbit/s, data size %s", s.rate, s.channels, bitrate,
                  s.seekable ? "written at the end" : "left 0 (downstream does not seek)");
  return TRUE;
}

gboolean SetFormat(GstAudioEncoder *base, GstAudioInfo *info) {
  GstVqfEnc *e = reinterpret_cast<GstVqfEnc *>(base);
  EncoderSession &s = *e->session;
  if (s.encoder != nullptr) {
    GST_ELEMENT_ERROR(e, CORE, NEGOTIATION, ("the input format changed inside a VQF stream"), (nullptr));
    return FALSE;
  }
  s.rate = GST_AUDIO_INFO_RATE(info);
  s.channels = GST_AUDIO_INFO_CHANNELS(info);
  if (e->bitrate != 0 && !ModeWithBitrate(KbitsOf(e->bitrate), s.rate, s.channels)) {
    const std::string here = LegalBitrates(s.rate, s.channels);
    GST_ELEMENT_ERROR(e, LIBRARY, SETTINGS,
                      ("bitrate %d bit/s is not a mode of %d Hz %s: the legal values there are %s (bit/s over the "
                       "channels; over every rate and channel count: %s), or 0 for the highest",
                       e->bitrate, s.rate, s.channels == 1 ? "mono" : "stereo", here.c_str(),
                       LegalBitrates(0, 0).c_str()),
                      (nullptr));
    return FALSE;
  }
  s.format_set = true;
  GstCaps *caps = gst_caps_from_string(VQF_FILE_CAPS);
  const gboolean set = gst_audio_encoder_set_output_format(base, caps);
  gst_caps_unref(caps);
  return set;
}

GstFlowReturn Fail(GstVqfEnc *e) {
  EncoderSession &s = *e->session;
  if (s.flow != GST_FLOW_OK) return s.flow;
  GST_ELEMENT_ERROR(e, STREAM, ENCODE, ("%s", VqfEncoderMessage(s.encoder)), (nullptr));
  return GST_FLOW_ERROR;
}

GstFlowReturn HandleFrame(GstAudioEncoder *base, GstBuffer *buffer) {
  GstVqfEnc *e = reinterpret_cast<GstVqfEnc *>(base);
  EncoderSession &s = *e->session;
  if (s.encoder == nullptr && !CreateEncoder(e)) return GST_FLOW_ERROR;
  if (buffer == nullptr) {
    if (VqfEncoderFinish(s.encoder) < 0) return Fail(e);
    return PushBytes(e);
  }
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  const size_t frames = map.size / (sizeof(int16_t) * s.channels);
  const int written = VqfEncoderWriteShort(s.encoder, reinterpret_cast<const int16_t *>(map.data), frames);
  gst_buffer_unmap(buffer, &map);
  if (written < 0) return Fail(e);
  GstBuffer *out = nullptr;
  if (!s.out.empty()) {
    out = gst_buffer_new_memdup(s.out.data(), s.out.size());
    s.out.clear();
  }
  return gst_audio_encoder_finish_frame(base, out, static_cast<gint>(frames));
}

// A stream that ends before its first samples: the base class sets the
// format and sends a segment only at the first buffer, so the format is
// taken from the caps and the file goes out in a segment from 0.
void EncodeEmptyStream(GstVqfEnc *e) {
  GstAudioEncoder *base = GST_AUDIO_ENCODER(e);
  GstCaps *caps = gst_pad_get_current_caps(GST_AUDIO_ENCODER_SINK_PAD(base));
  if (caps == nullptr) return;  // no format was ever given: nothing to write
  GstAudioInfo info;
  const gboolean parsed = gst_audio_info_from_caps(&info, caps);
  gst_caps_unref(caps);
  if (!parsed || !SetFormat(base, &info)) return;
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  if (gst_pad_push_event(GST_AUDIO_ENCODER_SRC_PAD(base), gst_event_new_segment(&segment))) HandleFrame(base, nullptr);
}

gboolean SinkEvent(GstAudioEncoder *base, GstEvent *event) {
  EncoderSession &s = *reinterpret_cast<GstVqfEnc *>(base)->session;
  // The base class drains only an encoder that was given samples: a stream
  // that ends before any still makes a file (the header and the frames of
  // the codec delay), as the command-line encoder writes one for an empty
  // input.
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !s.format_set) EncodeEmptyStream(reinterpret_cast<GstVqfEnc *>(base));
  if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
    GstTagList *tags = nullptr;
    gst_event_parse_tag(event, &tags);
    GstTagList *merged = gst_tag_list_merge(s.tags, tags, GST_TAG_MERGE_REPLACE);
    if (s.tags != nullptr) gst_tag_list_unref(s.tags);
    s.tags = merged;
  }
  return GST_AUDIO_ENCODER_CLASS(gst_vqf_enc_parent_class)->sink_event(base, event);
}

void CloseSession(EncoderSession &s) {
  VqfEncoderDestroy(s.encoder);
  s.encoder = nullptr;
  if (s.tags != nullptr) gst_tag_list_unref(s.tags);
  s.tags = nullptr;
  s.out.clear();
  s.format_set = false;
  s.flow = GST_FLOW_OK;
}

gboolean Stop(GstAudioEncoder *base) {
  CloseSession(*reinterpret_cast<GstVqfEnc *>(base)->session);
  return TRUE;
}

void SetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
  GstVqfEnc *e = reinterpret_cast<GstVqfEnc *>(object);
  switch (id) {
    case kPropBitrate: e->bitrate = g_value_get_int(value); break;
    case kPropEffort: e->effort = g_value_get_int(value); break;
    case kPropChoices: e->choices = g_value_get_enum(value); break;
    case kPropSeed: e->seed = g_value_get_int64(value); break;
    case kPropTitle: case kPropAuthor: case kPropCopyright: case kPropComment: case kPropFileName: case kPropAlbum: {
      const gchar *text = g_value_get_string(value);
      e->session->texts[id - kPropTitle] = text != nullptr ? text : "";
      break;
    }
    case kPropCodebook: {
      const gchar *path = g_value_get_string(value);
      e->session->codebook = path != nullptr ? path : "";
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void GetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec) {
  GstVqfEnc *e = reinterpret_cast<GstVqfEnc *>(object);
  switch (id) {
    case kPropBitrate: g_value_set_int(value, e->bitrate); break;
    case kPropEffort: g_value_set_int(value, e->effort); break;
    case kPropChoices: g_value_set_enum(value, e->choices); break;
    case kPropSeed: g_value_set_int64(value, e->seed); break;
    case kPropTitle: case kPropAuthor: case kPropCopyright: case kPropComment: case kPropFileName: case kPropAlbum:
      g_value_set_string(value, e->session->texts[id - kPropTitle].c_str());
      break;
    case kPropCodebook: g_value_set_string(value, e->session->codebook.c_str()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

GType ChoicesType() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue kValues[] = {
        {VQF_CHOICES_TUNED, "Tuned: a full codebook search, masking-threshold weights, fewer block switches", "tuned"},
        {VQF_CHOICES_REFERENCE, "Reference: the encoder as first built (the exported functions' choices)",
         "reference"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("GstVqfEncChoices", kValues));
  }
  return type;
}

void Finalize(GObject *object) {
  GstVqfEnc *e = reinterpret_cast<GstVqfEnc *>(object);
  CloseSession(*e->session);
  delete e->session;
  G_OBJECT_CLASS(gst_vqf_enc_parent_class)->finalize(object);
}

}  // namespace
}  // namespace vqf::gst

static void gst_vqf_enc_class_init(GstVqfEncClass *klass) {
  using namespace vqf::gst;
  GObjectClass *object = G_OBJECT_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const std::string bitrates = "Bit rate in bit/s over all channels: one of " + LegalBitrates(0, 0) +
                               " (the input is negotiated to a mode that has it; another value is refused, naming "
                               "the legal ones); 0: the highest of the input's rate and channels";
  g_object_class_install_property(
      object, kPropBitrate,
      g_param_spec_int("bitrate", "Bit rate", g_intern_string(bitrates.c_str()), 0, 96000, 0,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NAME | G_PARAM_STATIC_NICK)));
  g_object_class_install_property(object, kPropEffort,
                                  g_param_spec_int("effort", "Effort",
                                                   "Candidates of the codebook search: more is slower and codes closer",
                                                   VQF_EFFORT_MIN, VQF_EFFORT_MAX, kDefaultEffort, flags));
  g_object_class_install_property(
      object, kPropChoices,
      g_param_spec_enum("choices", "Choices",
                        "What the encoder chooses within the format: tuned (better sound; draws nothing, so its "
                        "files depend on the samples and settings alone) or reference (the encoder as first built, "
                        "whose codebook search draws candidates with the seed)",
                        ChoicesType(), VQF_CHOICES_TUNED, flags));
  g_object_class_install_property(
      object, kPropSeed,
      g_param_spec_int64("seed", "Seed",
                         "Seed of the reference choices' candidate draw (choices=reference), for the same bytes on "
                         "every run; -1: the wall clock's seconds, so files coded in different seconds differ. The "
                         "tuned choices draw nothing and ignore it",
                         VQF_SEED_CLOCK, G_MAXUINT32, VQF_SEED_CLOCK, flags));
  static const char *const kBlurbs[kTextFields] = {
      "Title, the NAME chunk (default: the title tag, else \"Untitled\")",
      "Author, the AUTH chunk (default: the artist tag)",
      "Copyright holder, the (c) chunk (default: the copyright tag; required: without either the stream is refused)",
      "Comment, the COMT chunk (default: the comment tag)",
      "File name recorded in the file (default: the base name of downstream's file, else the title; \".vqf\" is "
      "appended when missing)",
      "Album, the ALBM chunk (default: the album tag)"};
  static const char *const kNicks[kTextFields] = {"Title", "Author", "Copyright", "Comment", "File name", "Album"};
  for (int f = 0; f < kTextFields; ++f)
    g_object_class_install_property(
        object, kPropTitle + f, g_param_spec_string(kTextSources[f].property, kNicks[f], kBlurbs[f], "", flags));
  g_object_class_install_property(object, kPropCodebook, CodebookProperty());
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "VQF encoder", "Codec/Encoder/Audio/Muxer",
                                        "Encodes 16-bit PCM to a TwinVQ stream in a complete VQF file",
                                        VQF_PLUGIN_AUTHOR);
  GstAudioEncoderClass *encoder = GST_AUDIO_ENCODER_CLASS(klass);
  encoder->stop = Stop;
  encoder->set_format = SetFormat;
  encoder->handle_frame = HandleFrame;
  encoder->getcaps = GetCaps;
  encoder->sink_event = SinkEvent;
  GST_DEBUG_CATEGORY_INIT(vqf_enc_debug, "vqfenc", 0, "VQF encoder");
}

static void gst_vqf_enc_init(GstVqfEnc *e) {
  e->session = new vqf::gst::EncoderSession;
  e->bitrate = 0;
  e->effort = vqf::gst::kDefaultEffort;
  e->choices = VQF_CHOICES_TUNED;
  e->seed = VQF_SEED_CLOCK;
  gst_audio_encoder_set_drainable(GST_AUDIO_ENCODER(e), TRUE);
}

namespace vqf::gst {

gboolean RegisterEncoder(GstPlugin *plugin) {
  return gst_element_register(plugin, "vqfenc", GST_RANK_SECONDARY, gst_vqf_enc_get_type());
}

}  // namespace vqf::gst
