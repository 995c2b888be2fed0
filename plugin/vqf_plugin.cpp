// gst-plugin-vqf: the type finder and the elements vqfdemux, vqfdec and
// vqfenc.
#include <cstring>

#include "plugin/vqf_elements.h"

namespace {

// "TWIN" and eight digits of version. The version this decoder reads is
// certain; another is likely VQF, and the demuxer then says which version
// it found instead of the file going unrecognised.
void FindVqfType(GstTypeFind *find, gpointer) {
  const guint8 *head = gst_type_find_peek(find, 0, 12);
  if (head == nullptr || std::memcmp(head, "TWIN", 4) != 0) return;
  for (int i = 4; i < 12; ++i)
    if (head[i] < '0' || head[i] > '9') return;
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

#define PACKAGE "gst-plugin-vqf"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vqf, "VQF (TwinVQ) files: type finder, demuxer, decoder, encoder",
                  InitPlugin, VQF_PLUGIN_VERSION, GST_LICENSE_UNKNOWN, PACKAGE, "vqf")
