// The plugin's elements and their registration.
#pragma once

#include <gst/gst.h>

#include <string>

namespace vqf::gst {

// The author of every element, as gst-inspect-1.0 shows it.
#define VQF_PLUGIN_AUTHOR "The VQF codec developers"

// The caps between the demuxer and the decoder: one frame per buffer (see
// vqf_frames.h), rate in Hz, channels 1 or 2, bitrate in bit/s over the
// channels. Macros, as static pad templates take literals.
#define VQF_FRAMED_CAPS                                                                            \
  "audio/x-vqf, framed = (boolean) true, rate = (int) { 8000, 11025, 16000, 22050, 44100 }, " \
  "channels = (int) [ 1, 2 ], bitrate = (int) [ 8000, 96000 ]"
// Beside these, the caps carry "tables" (a string of 16 hex digits), the
// identity of the codebook tables the file names; absent for a file that
// names none (the first released tables).
// A whole VQF file as bytes.
#define VQF_FILE_CAPS "application/x-vqf"

// The "codebook" property of every element: the path of the codebook
// database to code or decode with; empty for the installed ones (the
// decoding elements then take the one whose tables the file names).
GParamSpec *CodebookProperty();
// The path to hand the libraries: null when the property is empty.
inline const char *CodebookPathOf(const std::string &property) {
  return property.empty() ? nullptr : property.c_str();
}

gboolean RegisterDemuxer(GstPlugin *plugin);
gboolean RegisterDecoder(GstPlugin *plugin);
gboolean RegisterEncoder(GstPlugin *plugin);

}  // namespace vqf::gst
