// gst-plugin-vqf: the type finder and the elements vqfdemux, vqfdec and
// vqfenc.
#include <cstring>

#include "plugin/vqf_elements.h"

namespace {

// The fixed head and the COMM chunk that opens every header: "TWIN", eight
// digits of version, the header size, then "COMM" and its length.
constexpr guint kHeadBytes = 24;
constexpr guint32 kCommBytes = 16;  // channel mode, bit rate, rate code, a reserved word

guint32 BigEndianWord(const guint8 *p) {
  return static_cast<guint32>(p[0]) << 24 | static_cast<guint32>(p[1]) << 16 | static_cast<guint32>(p[2]) << 8 | p[3];
}

// The fixed head and a COMM chunk of its length within the header: twelve
// bytes of magic and digits alone are claimed by too much that is not VQF.
// The version this decoder reads is certain; another is likely VQF, and the
// demuxer then says which version it found instead of the file going
// unrecognised.
void FindVqfType(GstTypeFind *find, gpointer) {
  const guint8 *head = gst_type_find_peek(find, 0, kHeadBytes);
  if (head == nullptr || std::memcmp(head, "TWIN", 4) != 0) return;
  for (int i = 4; i < 12; ++i)
    if (head[i] < '0' || head[i] > '9') return;
  const guint32 header_size = BigEndianWord(head + 12), comm_length = BigEndianWord(head + 20);
  if (std::memcmp(head + 16, "COMM", 4) != 0 || comm_length < kCommBytes ||
      header_size < 8 + guint64{comm_length})
    return;
  const guint probability =
      std::memcmp(head + 4, "97012000", 8) == 0 ? GST_TYPE_FIND_MAXIMUM : GST_TYPE_FIND_LIKELY;
  GstCaps *caps = gst_caps_from_string(VQF_FILE_CAPS);
  gst_type_find_suggest(find, probability, caps);
  gst_caps_unref(caps);
}

gboolean InitPlugin(GstPlugin *plugin) {
  GstCaps *caps = gst_caps_from_string(VQF_FILE_CAPS);
  const gboolean found = gst_type_find_register(plugin, "vqf_typefind", GST_RANK_PRIMARY, FindVqfType, "vqf",
                                                caps, nullptr, nullptr);
  gst_caps_unref(caps);
  return found && vqf::gst::RegisterDemuxer(plugin) && vqf::gst::RegisterDecoder(plugin) &&
         vqf::gst::RegisterEncoder(plugin);
}

}  // namespace

namespace vqf::gst {

GParamSpec *CodebookProperty() {
  return g_param_spec_string(
      "codebook", "Codebook database",
      "Path of the codebook database; empty: the installed ones. A file decodes only with the tables it was coded "
      "with: a database that holds other tables is refused",
      "", static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

}  // namespace vqf::gst

#define PACKAGE "gst-plugin-vqf"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vqf, "VQF (TwinVQ) files: type finder, demuxer, decoder, encoder",
                  InitPlugin, VQF_PLUGIN_VERSION, GST_LICENSE_UNKNOWN, PACKAGE, "vqf")
