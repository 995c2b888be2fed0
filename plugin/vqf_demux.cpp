// vqfdemux: a VQF file in, its frames out, one per buffer, each with its
// time and duration; the text chunks as tags. Frames are a fixed number of
// bits, so frame n starts at bit n x FrameBits of the data, and it seeks
// both with random access to the file (pull mode) and in a stream whose
// source seeks by bytes (push mode: a file read through a queue, HTTP).
//
// The decoder's predictors reach back: the LSP and the overlap over the
// last frames, the bark envelope over the last frame of each window
// family. After a seek the frames that set them up again are sent first,
// flagged decode-only. In pull mode they are the decoder library's preroll
// (the last frame of each family before a run, then the run before the
// target). In push mode the window types before the target are not at
// hand: the stream restarts kPushPrerollFrames frames before the target
// and all of them go decode-only, which holds the preroll unless a window
// family's last frame lies further back.
//
// A file cut inside a frame, or a frame whose window type no frame has,
// plays up to it and then ends with a warning, as a cut file of another
// format does.
#include <cstring>
#include <string>
#include <vector>

#include <gst/base/gstadapter.h>

#include "plugin/vqf_elements.h"
#include "plugin/vqf_frames.h"
#include "vqf/vqfdec.h"

GST_DEBUG_CATEGORY_STATIC(vqf_demux_debug);
#define GST_CAT_DEFAULT vqf_demux_debug

namespace vqf::gst {
namespace {

// Frames before the target that a push-mode seek restarts from: a window
// family's last frame lies within them in the music we measured (the
// medium and short ones come in runs).
constexpr gint64 kPushPrerollFrames = 64;
constexpr int kMaxWindowType = 8;
// The fixed head: magic (4), version (8), header size (4); the DATA tag
// (4) follows the header-size bytes.
constexpr guint kFixedHead = 16;
constexpr guint kDataTag = 4;
// Texts of a few KB are usual; a header size past this is damage.
constexpr guint32 kMaxHeaderSize = 16u << 20;
constexpr guint kCacheBytes = 64 * 1024;

struct StreamLayout {
  int channels = 0;
  int rate = 0;
  int bitrate = 0;
  int frame_bits = 0;
  int block_samples = 0;  // per channel
  guint64 data_offset = 0;
  gint64 frame_count = -1;  // -1 while unknown (a stream without DSIZ)
  gint64 data_size_field = -1;
  bool tables_named = false;  // the file names its codebook tables
  unsigned long long tables = 0;
};

}  // namespace
}  // namespace vqf::gst

using vqf::gst::StreamLayout;

struct GstVqfDemux {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  gboolean pull_mode;
  gboolean header_parsed;  // pull mode: read and checked at activation
  gboolean have_header;    // and its stream started
  StreamLayout *layout;
  gint64 next_frame;
  // Decode-only frames still to send before next_frame, ascending.
  long long warm_up[VQF_PREROLL_MAX];
  int warm_up_count;
  int warm_up_sent;
  // Push mode: frames before this one go decode-only (after a seek).
  gint64 first_shown;
  // Push mode: a seek asked of upstream and not yet begun (its segment not
  // seen): the byte it asked for, the frame there, the seek's segment.
  gboolean push_seek_pending;
  guint64 push_seek_byte;
  gint64 push_seek_frame;
  gint64 push_seek_target;
  GstSegment push_seek_segment;
  guint32 push_seek_seqnum;
  GstSegment segment;
  gboolean segment_pending;
  guint32 segment_seqnum;
  GstTagList *tags;
  // Push mode: the bytes not yet consumed, from data-relative byte
  // adapter_base on.
  GstAdapter *adapter;
  guint64 adapter_base;
  // Pull mode: one aligned chunk of the file.
  guint8 *cache;
  guint64 cache_offset;
  guint cache_size;
  std::string *codebook;  // the property
};

struct GstVqfDemuxClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(GstVqfDemux, gst_vqf_demux, GST_TYPE_ELEMENT)

namespace vqf::gst {
namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(VQF_FILE_CAPS));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(VQF_FRAMED_CAPS));

guint32 ReadWord(const guint8 *p) {
  return (guint32{p[0]} << 24) | (guint32{p[1]} << 16) | (guint32{p[2]} << 8) | guint32{p[3]};
}

GstClockTime FrameTime(const StreamLayout &l, gint64 frame) {
  return gst_util_uint64_scale(static_cast<guint64>(frame) * l.block_samples, GST_SECOND, l.rate);
}

// Frames whose blocks come out: the codec delay keeps the last two back.
gint64 OutputFrames(const StreamLayout &l) { return l.frame_count < 2 ? 0 : l.frame_count - 2; }

// Frames in data_bytes bytes: the whole ones, and a cut one at the end when
// 8 or more bits of it are there (it is then found truncated when read).
gint64 FramesInBytes(guint64 data_bytes, int frame_bits) {
  const guint64 bits = 8 * data_bytes;
  const guint64 whole = bits / static_cast<guint64>(frame_bits);
  return static_cast<gint64>(whole + (bits - whole * frame_bits >= 8 ? 1 : 0));
}

// Text chunk contents as UTF-8: as they stand when they are UTF-8, else
// read as Latin-1, the character set of the files' era.
gchar *ChunkText(const char *bytes, int length) {
  if (g_utf8_validate(bytes, length, nullptr)) return g_strndup(bytes, length);
  return g_convert(bytes, length, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
}

GstTagList *TagsOfHeader(VqfDecoder *decoder, const StreamLayout &l) {
  static const struct {
    const char *chunk;
    const char *tag;
  } kTextTags[] = {{"NAME", GST_TAG_TITLE},     {"AUTH", GST_TAG_ARTIST}, {"(c) ", GST_TAG_COPYRIGHT},
                   {"COMT", GST_TAG_COMMENT},   {"ALBM", GST_TAG_ALBUM}};
  GstTagList *tags = gst_tag_list_new(GST_TAG_AUDIO_CODEC, "TwinVQ", GST_TAG_BITRATE, l.bitrate * 1000u,
                                      GST_TAG_NOMINAL_BITRATE, l.bitrate * 1000u, nullptr);
  for (const auto &t : kTextTags) {
    int length = 0;
    const char *text = VqfDecoderText(decoder, t.chunk, &length);
    if (text == nullptr || length == 0) continue;
    gchar *utf8 = ChunkText(text, length);
    if (utf8 != nullptr && utf8[0] != '\0') gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, t.tag, utf8, nullptr);
    g_free(utf8);
  }
  gst_tag_list_set_scope(tags, GST_TAG_SCOPE_GLOBAL);
  return tags;
}

// Reads the header in bytes (all of it, through the DATA tag) with the
// decoding library, which checks it. upstream_bytes: the file's size, or
// -1 when unknown.
gboolean ParseHeader(GstVqfDemux *d, const guint8 *bytes, gsize size, gint64 upstream_bytes) {
  VqfDecoder *decoder = VqfDecoderCreate();
  if (decoder == nullptr) {
    GST_ELEMENT_ERROR(d, RESOURCE, FAILED, ("no memory for a decoder"), (nullptr));
    return FALSE;
  }
  if (VqfDecoderOpenMemory(decoder, bytes, size, CodebookPathOf(*d->codebook)) < 0) {
    GST_ELEMENT_ERROR(d, STREAM, DEMUX, ("%s", VqfDecoderMessage(decoder)), (nullptr));
    VqfDecoderDestroy(decoder);
    return FALSE;
  }
  StreamLayout &l = *d->layout;
  l.channels = VqfDecoderChannels(decoder);
  l.rate = VqfDecoderSampleRate(decoder);
  l.bitrate = VqfDecoderBitrate(decoder);
  l.frame_bits = VqfDecoderFrameBits(decoder);
  l.block_samples = VqfDecoderFrameLength(decoder);
  l.data_offset = size;
  l.data_size_field = VqfDecoderDataSizeField(decoder);
  l.tables_named = VqfDecoderTablesIdentity(decoder, &l.tables) == 1;
  // Opened on the header alone, the decoder counts frames only from a data
  // size it takes (it takes a damaged one for none).
  if (const long long announced = VqfDecoderFrameCount(decoder); l.data_size_field > 0 && announced > 0)
    l.frame_count = announced;
  else if (upstream_bytes >= 0)
    l.frame_count = FramesInBytes(static_cast<guint64>(upstream_bytes) - size, l.frame_bits);
  d->tags = TagsOfHeader(decoder, l);
  VqfDecoderDestroy(decoder);
  GST_INFO_OBJECT(d, "%d Hz, %d channels, %d kbit/s, %d bits per frame, %" G_GINT64_FORMAT " frames", l.rate,
                  l.channels, l.bitrate, l.frame_bits, l.frame_count);
  return TRUE;
}

// The header's length from its fixed head, or 0 (with the error posted)
// when it cannot be a VQF header.
guint HeaderLength(GstVqfDemux *d, const guint8 *head) {
  const guint32 header_size = ReadWord(head + 12);
  if (header_size > kMaxHeaderSize) {
    GST_ELEMENT_ERROR(d, STREAM, DEMUX,
                      ("header size %u at byte 12 is beyond the %u bytes a VQF header may have", header_size,
                       kMaxHeaderSize),
                      (nullptr));
    return 0;
  }
  return kFixedHead + header_size + kDataTag;
}

void StartStream(GstVqfDemux *d) {
  const StreamLayout &l = *d->layout;
  gchar *stream_id = gst_pad_create_stream_id(d->srcpad, GST_ELEMENT(d), nullptr);
  gst_pad_push_event(d->srcpad, gst_event_new_stream_start(stream_id));
  g_free(stream_id);
  GstCaps *caps = gst_caps_new_simple("audio/x-vqf", "framed", G_TYPE_BOOLEAN, TRUE, "rate", G_TYPE_INT, l.rate,
                                      "channels", G_TYPE_INT, l.channels, "bitrate", G_TYPE_INT, 1000 * l.bitrate,
                                      nullptr);
  if (l.tables_named) {
    char tables[17];
    g_snprintf(tables, sizeof tables, "%016llx", l.tables);
    gst_caps_set_simple(caps, "tables", G_TYPE_STRING, tables, nullptr);
  }
  gst_pad_set_caps(d->srcpad, caps);
  gst_caps_unref(caps);
  gst_segment_init(&d->segment, GST_FORMAT_TIME);
  if (l.frame_count >= 0) d->segment.duration = FrameTime(l, OutputFrames(l));
  d->segment_pending = TRUE;
  d->segment_seqnum = gst_util_seqnum_next();
  d->have_header = TRUE;
}

void PushPendingEvents(GstVqfDemux *d) {
  if (d->segment_pending) {
    GstEvent *segment = gst_event_new_segment(&d->segment);
    gst_event_set_seqnum(segment, d->segment_seqnum);
    gst_pad_push_event(d->srcpad, segment);
    d->segment_pending = FALSE;
  }
  if (d->tags != nullptr) {
    gst_pad_push_event(d->srcpad, gst_event_new_tag(d->tags));
    d->tags = nullptr;
  }
}

// The buffer of one frame from the bytes that hold its bits (source
// starting at data-relative byte source_byte), or null with the warning
// posted for a window type past 8 (the stream then ends).
GstBuffer *FrameBuffer(GstVqfDemux *d, gint64 frame, const guint8 *source, guint64 source_byte,
                       gboolean decode_only) {
  const StreamLayout &l = *d->layout;
  const guint64 first_bit = static_cast<guint64>(frame) * l.frame_bits;
  const gsize bytes = FrameBufferBytes(l.frame_bits);
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  ExtractFrameBits(source, first_bit - 8 * source_byte, l.frame_bits, map.data);
  const int window_type = VqfFrameWindowType(map.data, bytes, 0);
  gst_buffer_unmap(buffer, &map);
  if (window_type > kMaxWindowType) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_WARNING(d, STREAM, DECODE,
                        ("frame %" G_GINT64_FORMAT " at byte %" G_GUINT64_FORMAT
                         ": window type %d is above %d; the stream ends before it",
                         frame, l.data_offset + first_bit / 8, window_type, kMaxWindowType),
                        (nullptr));
    return nullptr;
  }
  GST_BUFFER_PTS(buffer) = FrameTime(l, frame);
  GST_BUFFER_DURATION(buffer) = FrameTime(l, frame + 1) - GST_BUFFER_PTS(buffer);
  GST_BUFFER_OFFSET(buffer) = static_cast<guint64>(frame);
  if (decode_only) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DECODE_ONLY);
  if (frame == 0) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  return buffer;
}

void WarnTruncated(GstVqfDemux *d, gint64 frame) {
  const StreamLayout &l = *d->layout;
  GST_ELEMENT_WARNING(d, STREAM, DECODE,
                      ("the file ends inside frame %" G_GINT64_FORMAT " (which starts at byte %" G_GUINT64_FORMAT
                       "); the stream ends before it",
                       frame, l.data_offset + static_cast<guint64>(frame) * l.frame_bits / 8),
                      (nullptr));
}

// ---- pull mode ----

// size bytes at file offset into out, through the chunk cache. GST_FLOW_EOS
// when the file ends before them.
GstFlowReturn ReadRange(GstVqfDemux *d, guint64 offset, guint size, guint8 *out) {
  const bool cached = offset >= d->cache_offset && offset + size <= d->cache_offset + d->cache_size;
  if (!cached) {
    guint64 start = offset - offset % kCacheBytes;
    if (offset + size > start + kCacheBytes) start = offset;
    GstBuffer *buffer = nullptr;
    const GstFlowReturn flow = gst_pad_pull_range(d->sinkpad, start, kCacheBytes, &buffer);
    if (flow != GST_FLOW_OK) return flow;
    d->cache_offset = start;
    d->cache_size = static_cast<guint>(gst_buffer_extract(buffer, 0, d->cache, kCacheBytes));
    gst_buffer_unref(buffer);
    if (offset + size > d->cache_offset + d->cache_size) return GST_FLOW_EOS;
  }
  std::memcpy(out, d->cache + (offset - d->cache_offset), size);
  return GST_FLOW_OK;
}

GstFlowReturn ReadHeaderPulled(GstVqfDemux *d) {
  guint8 head[kFixedHead];
  GstFlowReturn flow = ReadRange(d, 0, kFixedHead, head);
  if (flow == GST_FLOW_EOS) {
    GST_ELEMENT_ERROR(d, STREAM, DEMUX, ("the file is too short for a VQF header"), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (flow != GST_FLOW_OK) return flow;
  const guint length = HeaderLength(d, head);
  if (length == 0) return GST_FLOW_ERROR;
  std::vector<guint8> header(length);
  GstBuffer *buffer = nullptr;
  flow = gst_pad_pull_range(d->sinkpad, 0, length, &buffer);
  if (flow != GST_FLOW_OK && flow != GST_FLOW_EOS) return flow;
  // A short header goes to the parser as it is, which names where it ends.
  const gsize got = buffer != nullptr ? gst_buffer_extract(buffer, 0, header.data(), length) : 0;
  if (buffer != nullptr) gst_buffer_unref(buffer);
  gint64 file_bytes = -1;
  if (!gst_pad_peer_query_duration(d->sinkpad, GST_FORMAT_BYTES, &file_bytes)) file_bytes = -1;
  if (!ParseHeader(d, header.data(), got, file_bytes)) return GST_FLOW_ERROR;
  d->header_parsed = TRUE;
  return GST_FLOW_OK;
}

// The window type of a frame read from the file, or -1 when it cannot be
// read (the preroll then looks no further back).
int WindowTypeAt(void *context, long long frame) {
  GstVqfDemux *d = static_cast<GstVqfDemux *>(context);
  const StreamLayout &l = *d->layout;
  const guint64 first_bit = static_cast<guint64>(frame) * l.frame_bits;
  guint8 bytes[2];
  if (ReadRange(d, l.data_offset + first_bit / 8, 2, bytes) != GST_FLOW_OK) return -1;
  return VqfFrameWindowType(bytes, sizeof bytes, first_bit % 8);
}

// The decode-only frames that set the decoder up for target.
void PlanWarmUp(GstVqfDemux *d, gint64 target) {
  const int count = VqfFramePreroll(target, WindowTypeAt, d, d->warm_up);
  d->warm_up_count = count > 0 ? count : 0;
  d->warm_up_sent = 0;
}

GstFlowReturn PushPulledFrame(GstVqfDemux *d, gint64 frame, gboolean decode_only) {
  const StreamLayout &l = *d->layout;
  const guint64 first_bit = static_cast<guint64>(frame) * l.frame_bits;
  const guint64 first_byte = first_bit / 8;
  const guint bytes = static_cast<guint>((first_bit + l.frame_bits + 7) / 8 - first_byte);
  std::vector<guint8> source(bytes);
  const GstFlowReturn flow = ReadRange(d, l.data_offset + first_byte, bytes, source.data());
  if (flow == GST_FLOW_EOS && l.frame_count < 0) return GST_FLOW_EOS;
  if (flow == GST_FLOW_EOS) {
    WarnTruncated(d, frame);
    return GST_FLOW_EOS;
  }
  if (flow != GST_FLOW_OK) return flow;
  GstBuffer *buffer = FrameBuffer(d, frame, source.data(), first_byte, decode_only);
  if (buffer == nullptr) return GST_FLOW_EOS;
  return gst_pad_push(d->srcpad, buffer);
}

GstFlowReturn StepPulled(GstVqfDemux *d) {
  if (!d->have_header) {
    const GstFlowReturn flow = d->header_parsed ? GST_FLOW_OK : ReadHeaderPulled(d);
    if (flow != GST_FLOW_OK) return flow;
    StartStream(d);
  }
  PushPendingEvents(d);
  if (d->warm_up_sent < d->warm_up_count) return PushPulledFrame(d, d->warm_up[d->warm_up_sent++], TRUE);
  const StreamLayout &l = *d->layout;
  if (l.frame_count >= 0 && d->next_frame >= l.frame_count) return GST_FLOW_EOS;
  if (GST_CLOCK_TIME_IS_VALID(d->segment.stop) && FrameTime(l, d->next_frame) >= d->segment.stop)
    return GST_FLOW_EOS;
  return PushPulledFrame(d, d->next_frame++, FALSE);
}

void PauseOnFlow(GstVqfDemux *d, GstFlowReturn flow) {
  GST_DEBUG_OBJECT(d, "pausing: %s", gst_flow_get_name(flow));
  gst_pad_pause_task(d->sinkpad);
  if (flow == GST_FLOW_EOS) {
    if (d->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
      gst_element_post_message(GST_ELEMENT(d), gst_message_new_segment_done(GST_OBJECT(d), GST_FORMAT_TIME,
                                                                            static_cast<gint64>(d->segment.stop)));
      gst_pad_push_event(d->srcpad, gst_event_new_segment_done(GST_FORMAT_TIME, static_cast<gint64>(d->segment.stop)));
    } else {
      gst_pad_push_event(d->srcpad, gst_event_new_eos());
    }
  } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
    // An error of this element was posted where it arose; one downstream
    // is told here.
    if (flow != GST_FLOW_ERROR) GST_ELEMENT_FLOW_ERROR(d, flow);
    gst_pad_push_event(d->srcpad, gst_event_new_eos());
  }
}

void Loop(GstPad *pad) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(GST_PAD_PARENT(pad));
  const GstFlowReturn flow = StepPulled(d);
  if (flow != GST_FLOW_OK) PauseOnFlow(d, flow);
}

// The first frame whose block holds time t.
gint64 FrameAtTime(const StreamLayout &l, GstClockTime t) {
  const gint64 frame = static_cast<gint64>(gst_util_uint64_scale(t, l.rate, GST_SECOND) / l.block_samples);
  const gint64 last = OutputFrames(l) - 1;
  return CLAMP(frame, 0, MAX(last, 0));
}

// The segment a seek event gives from the current one, and the frame that
// holds its position (the segment then starts at that frame's start unless
// the seek is accurate). False for a seek this element does not do.
bool SeekedSegment(GstVqfDemux *d, GstEvent *event, GstSegment &seeked, gint64 &target) {
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (format != GST_FORMAT_TIME || rate <= 0) return false;
  seeked = d->segment;
  gboolean update = FALSE;
  gst_segment_do_seek(&seeked, rate, format, flags, start_type, static_cast<guint64>(start), stop_type,
                      static_cast<guint64>(stop), &update);
  const StreamLayout &l = *d->layout;
  target = FrameAtTime(l, seeked.position);
  // Without ACCURATE the stream restarts at the frame's own start.
  if (!(flags & GST_SEEK_FLAG_ACCURATE)) seeked.start = seeked.time = seeked.position = FrameTime(l, target);
  return true;
}

// Push mode: asks upstream for the bytes from kPushPrerollFrames frames
// before the target; the stream restarts there when their segment comes
// (SinkEvent).
gboolean SeekUpstream(GstVqfDemux *d, GstEvent *event) {
  GstSeekFlags flags;
  gst_event_parse_seek(event, nullptr, nullptr, &flags, nullptr, nullptr, nullptr, nullptr);
  GstSegment seeked;
  gint64 target = 0;
  if (!(flags & GST_SEEK_FLAG_FLUSH) || !SeekedSegment(d, event, seeked, target)) return FALSE;
  const StreamLayout &l = *d->layout;
  const gint64 first = MAX(target - kPushPrerollFrames, 0);
  const guint64 byte = l.data_offset + static_cast<guint64>(first) * l.frame_bits / 8;
  GST_OBJECT_LOCK(d);
  d->push_seek_pending = TRUE;
  d->push_seek_byte = byte;
  d->push_seek_frame = first;
  d->push_seek_target = target;
  d->push_seek_segment = seeked;
  d->push_seek_seqnum = gst_event_get_seqnum(event);
  GST_OBJECT_UNLOCK(d);
  GstEvent *bytes = gst_event_new_seek(1.0, GST_FORMAT_BYTES, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH),
                                       GST_SEEK_TYPE_SET, static_cast<gint64>(byte), GST_SEEK_TYPE_NONE, -1);
  gst_event_set_seqnum(bytes, gst_event_get_seqnum(event));
  GST_DEBUG_OBJECT(d, "seek to frame %" G_GINT64_FORMAT " from byte %" G_GUINT64_FORMAT, target, byte);
  const gboolean done = gst_pad_push_event(d->sinkpad, bytes);
  if (!done) {
    GST_OBJECT_LOCK(d);
    d->push_seek_pending = FALSE;
    GST_OBJECT_UNLOCK(d);
  }
  return done;
}

gboolean Seek(GstVqfDemux *d, GstEvent *event) {
  if (!d->have_header || d->layout->frame_count < 0) return FALSE;
  if (!d->pull_mode) return SeekUpstream(d, event);
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  gst_event_parse_seek(event, &rate, &format, &flags, nullptr, nullptr, nullptr, nullptr);
  if (format != GST_FORMAT_TIME || rate <= 0) return FALSE;
  const gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
  const guint32 seqnum = gst_event_get_seqnum(event);
  if (flush) {
    GstEvent *flush_start = gst_event_new_flush_start();
    gst_event_set_seqnum(flush_start, seqnum);
    gst_pad_push_event(d->srcpad, flush_start);
  } else {
    gst_pad_pause_task(d->sinkpad);
  }
  GST_PAD_STREAM_LOCK(d->sinkpad);
  GstSegment seeked;
  gint64 target = 0;
  SeekedSegment(d, event, seeked, target);
  d->segment = seeked;
  d->segment_pending = TRUE;
  d->segment_seqnum = seqnum;
  d->next_frame = target;
  PlanWarmUp(d, target);
  GST_DEBUG_OBJECT(d, "seek to frame %" G_GINT64_FORMAT " after %d decode-only frames", target, d->warm_up_count);
  if (flush) {
    GstEvent *flush_stop = gst_event_new_flush_stop(TRUE);
    gst_event_set_seqnum(flush_stop, seqnum);
    gst_pad_push_event(d->srcpad, flush_stop);
  }
  if (flags & GST_SEEK_FLAG_SEGMENT)
    gst_element_post_message(GST_ELEMENT(d), gst_message_new_segment_start(GST_OBJECT(d), GST_FORMAT_TIME,
                                                                           static_cast<gint64>(d->segment.start)));
  gst_pad_start_task(d->sinkpad, reinterpret_cast<GstTaskFunction>(Loop), d->sinkpad, nullptr);
  GST_PAD_STREAM_UNLOCK(d->sinkpad);
  return TRUE;
}

// ---- push mode ----

GstFlowReturn TakeHeaderPushed(GstVqfDemux *d) {
  if (gst_adapter_available(d->adapter) < kFixedHead) return GST_FLOW_OK;
  guint8 head[kFixedHead];
  gst_adapter_copy(d->adapter, head, 0, kFixedHead);
  const guint length = HeaderLength(d, head);
  if (length == 0) return GST_FLOW_ERROR;
  if (gst_adapter_available(d->adapter) < length) return GST_FLOW_OK;
  guint8 *header = static_cast<guint8 *>(gst_adapter_take(d->adapter, length));
  const gboolean parsed = ParseHeader(d, header, length, -1);
  g_free(header);
  if (!parsed) return GST_FLOW_ERROR;
  d->adapter_base = 0;
  StartStream(d);
  return GST_FLOW_OK;
}

// Pushes every frame wholly in the adapter.
GstFlowReturn PushBufferedFrames(GstVqfDemux *d) {
  const StreamLayout &l = *d->layout;
  PushPendingEvents(d);
  for (;;) {
    if (l.frame_count >= 0 && d->next_frame >= l.frame_count) return GST_FLOW_EOS;
    const guint64 first_bit = static_cast<guint64>(d->next_frame) * l.frame_bits;
    const guint64 end_byte = (first_bit + l.frame_bits + 7) / 8;
    const gsize needed = static_cast<gsize>(end_byte - d->adapter_base);
    if (gst_adapter_available(d->adapter) < needed) return GST_FLOW_OK;
    const guint8 *source = static_cast<const guint8 *>(gst_adapter_map(d->adapter, needed));
    GstBuffer *buffer = FrameBuffer(d, d->next_frame, source, d->adapter_base, d->next_frame < d->first_shown);
    gst_adapter_unmap(d->adapter);
    if (buffer == nullptr) return GST_FLOW_EOS;
    ++d->next_frame;
    // The byte holding the next frame's first bit stays.
    const guint64 next_byte = (first_bit + l.frame_bits) / 8;
    gst_adapter_flush(d->adapter, static_cast<gsize>(next_byte - d->adapter_base));
    d->adapter_base = next_byte;
    const GstFlowReturn flow = gst_pad_push(d->srcpad, buffer);
    if (flow != GST_FLOW_OK) return flow;
  }
}

GstFlowReturn Chain(GstPad *, GstObject *parent, GstBuffer *buffer) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(parent);
  gst_adapter_push(d->adapter, buffer);
  if (!d->have_header) {
    const GstFlowReturn flow = TakeHeaderPushed(d);
    if (flow != GST_FLOW_OK || !d->have_header) return flow;
  }
  return PushBufferedFrames(d);
}

// At the end of a stream: fewer than 8 bits left are the padding of the
// last byte; more are a cut frame, told in a warning (the stream played up
// to it). False when the stream ended inside the header.
gboolean EndOfPushedStream(GstVqfDemux *d) {
  if (!d->have_header) {
    GST_ELEMENT_ERROR(d, STREAM, DEMUX, ("the stream ends inside the VQF header"), (nullptr));
    return FALSE;
  }
  const StreamLayout &l = *d->layout;
  const guint64 first_bit = static_cast<guint64>(d->next_frame) * l.frame_bits;
  const guint64 left_bits = 8 * (d->adapter_base + gst_adapter_available(d->adapter)) - first_bit;
  const bool all_read = l.frame_count >= 0 ? d->next_frame >= l.frame_count : left_bits < 8;
  if (!all_read) WarnTruncated(d, d->next_frame);
  return TRUE;
}

// The bytes of a push-mode seek begin: the stream restarts at the first
// frame that starts in them, the frames before the target decode-only.
void BeginPushSeek(GstVqfDemux *d, const GstSegment *bytes) {
  GST_OBJECT_LOCK(d);
  const gboolean pending = d->push_seek_pending && bytes->format == GST_FORMAT_BYTES;
  d->push_seek_pending = FALSE;
  GST_OBJECT_UNLOCK(d);
  const StreamLayout &l = *d->layout;
  if (!pending || bytes->start < l.data_offset) return;
  const guint64 data_byte = bytes->start - l.data_offset;
  gst_adapter_clear(d->adapter);
  d->adapter_base = data_byte;
  d->next_frame = static_cast<gint64>((8 * data_byte + l.frame_bits - 1) / l.frame_bits);
  d->first_shown = d->push_seek_target;
  d->segment = d->push_seek_segment;
  d->segment_pending = TRUE;
  d->segment_seqnum = d->push_seek_seqnum;
}

gboolean SinkEvent(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment = nullptr;
      gst_event_parse_segment(event, &segment);
      if (d->have_header) BeginPushSeek(d, segment);
      gst_event_unref(event);
      return TRUE;
    }
    case GST_EVENT_CAPS:
    case GST_EVENT_STREAM_START:
      // The source side makes its own from the header.
      gst_event_unref(event);
      return TRUE;
    case GST_EVENT_EOS:
      if (!EndOfPushedStream(d)) {
        gst_event_unref(event);
        return FALSE;
      }
      break;
    case GST_EVENT_FLUSH_STOP:
      gst_adapter_clear(d->adapter);
      break;
    default:
      break;
  }
  return gst_pad_event_default(pad, parent, event);
}

// ---- both ----

gboolean SrcEvent(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    const gboolean done = Seek(d, event);
    gst_event_unref(event);
    return done;
  }
  return gst_pad_event_default(pad, parent, event);
}

// Push mode: whether upstream seeks by bytes.
gboolean UpstreamSeeksBytes(GstVqfDemux *d) {
  GstQuery *query = gst_query_new_seeking(GST_FORMAT_BYTES);
  gboolean seekable = FALSE;
  if (gst_pad_peer_query(d->sinkpad, query)) gst_query_parse_seeking(query, nullptr, &seekable, nullptr, nullptr);
  gst_query_unref(query);
  return seekable;
}

gboolean SrcQuery(GstPad *pad, GstObject *parent, GstQuery *query) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(parent);
  const gboolean known = d->have_header && d->layout->frame_count >= 0;
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
      GstFormat format;
      gst_query_parse_duration(query, &format, nullptr);
      if (format != GST_FORMAT_TIME || !known) break;
      gst_query_set_duration(query, GST_FORMAT_TIME,
                             static_cast<gint64>(FrameTime(*d->layout, OutputFrames(*d->layout))));
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      if (format != GST_FORMAT_TIME) break;
      const gboolean seekable = known && (d->pull_mode || UpstreamSeeksBytes(d));
      gst_query_set_seeking(query, GST_FORMAT_TIME, seekable, 0,
                            seekable ? static_cast<gint64>(FrameTime(*d->layout, OutputFrames(*d->layout))) : -1);
      return TRUE;
    }
    default:
      break;
  }
  return gst_pad_query_default(pad, parent, query);
}

gboolean SinkActivate(GstPad *pad, GstObject *) {
  GstQuery *query = gst_query_new_scheduling();
  const gboolean pull = gst_pad_peer_query(pad, query) &&
                        gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref(query);
  return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean SinkActivateMode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(parent);
  if (mode == GST_PAD_MODE_PUSH) {
    d->pull_mode = FALSE;
    return TRUE;
  }
  if (mode != GST_PAD_MODE_PULL) return FALSE;
  if (!active) return gst_pad_stop_task(pad);
  d->pull_mode = TRUE;
  // The header is read and checked here, in the state change: a file this
  // element cannot take fails the change, which an autoplugger (decodebin)
  // sees at once; an error posted later from the task can land while it
  // still discards its new element's messages, and the reason is lost.
  if (!d->header_parsed && ReadHeaderPulled(d) != GST_FLOW_OK) return FALSE;
  return gst_pad_start_task(pad, reinterpret_cast<GstTaskFunction>(Loop), pad, nullptr);
}

void Reset(GstVqfDemux *d) {
  *d->layout = StreamLayout{};
  d->header_parsed = FALSE;
  d->have_header = FALSE;
  d->next_frame = 0;
  d->warm_up_count = d->warm_up_sent = 0;
  d->first_shown = 0;
  d->push_seek_pending = FALSE;
  gst_segment_init(&d->segment, GST_FORMAT_TIME);
  d->segment_pending = FALSE;
  if (d->tags != nullptr) gst_tag_list_unref(d->tags);
  d->tags = nullptr;
  gst_adapter_clear(d->adapter);
  d->adapter_base = 0;
  d->cache_offset = 0;
  d->cache_size = 0;
}

GstStateChangeReturn ChangeState(GstElement *element, GstStateChange transition) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) Reset(d);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_vqf_demux_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) Reset(d);
  return result;
}

enum Property { kPropCodebook = 1 };

void SetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(object);
  if (id != kPropCodebook) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  const gchar *path = g_value_get_string(value);
  *d->codebook = path != nullptr ? path : "";
}

void GetProperty(GObject *object, guint id, GValue *value, GParamSpec *spec) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(object);
  if (id == kPropCodebook)
    g_value_set_string(value, d->codebook->c_str());
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void Finalize(GObject *object) {
  GstVqfDemux *d = reinterpret_cast<GstVqfDemux *>(object);
  delete d->codebook;
  if (d->tags != nullptr) gst_tag_list_unref(d->tags);
  g_object_unref(d->adapter);
  g_free(d->cache);
  delete d->layout;
  G_OBJECT_CLASS(gst_vqf_demux_parent_class)->finalize(object);
}

}  // namespace
}  // namespace vqf::gst

static void gst_vqf_demux_class_init(GstVqfDemuxClass *klass) {
  using namespace vqf::gst;
  GObjectClass *object = G_OBJECT_CLASS(klass);
  object->finalize = Finalize;
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  g_object_class_install_property(object, kPropCodebook, CodebookProperty());
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  element->change_state = ChangeState;
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "VQF demuxer", "Codec/Demuxer/Audio",
                                        "Splits a VQF file into its TwinVQ frames, with their times and the file's tags",
                                        VQF_PLUGIN_AUTHOR);
  GST_DEBUG_CATEGORY_INIT(vqf_demux_debug, "vqfdemux", 0, "VQF demuxer");
}

static void gst_vqf_demux_init(GstVqfDemux *d) {
  using namespace vqf::gst;
  d->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_activate_function(d->sinkpad, SinkActivate);
  gst_pad_set_activatemode_function(d->sinkpad, SinkActivateMode);
  gst_pad_set_chain_function(d->sinkpad, Chain);
  gst_pad_set_event_function(d->sinkpad, SinkEvent);
  gst_element_add_pad(GST_ELEMENT(d), d->sinkpad);
  d->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(d->srcpad, SrcEvent);
  gst_pad_set_query_function(d->srcpad, SrcQuery);
  gst_pad_use_fixed_caps(d->srcpad);
  gst_element_add_pad(GST_ELEMENT(d), d->srcpad);
  d->layout = new StreamLayout;
  d->codebook = new std::string;
  d->adapter = gst_adapter_new();
  d->cache = static_cast<guint8 *>(g_malloc(kCacheBytes));
  d->tags = nullptr;
  Reset(d);
}

namespace vqf::gst {

gboolean RegisterDemuxer(GstPlugin *plugin) {
  return gst_element_register(plugin, "vqfdemux", GST_RANK_PRIMARY, gst_vqf_demux_get_type());
}

}  // namespace vqf::gst
