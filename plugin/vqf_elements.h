// The plugin's elements and their registration.
#pragma once

#include <gst/gst.h>

namespace vqf::gst {

// The caps between the demuxer and the decoder: one frame per buffer (see
// vqf_frames.h), rate in Hz, channels 1 or 2, bitrate in kbit/s over the
// channels. Macros, as static pad templates take literals.
#define VQF_FRAMED_CAPS                                                                            \
  "audio/x-vqf, framed = (boolean) true, rate = (int) { 8000, 11025, 16000, 22050, 44100 }, " \
  "channels = (int) [ 1, 2 ], bitrate = (int) [ 8, 96 ]"
// A whole VQF file as bytes.
#define VQF_FILE_CAPS "application/x-vqf"

gboolean RegisterDemuxer(GstPlugin *plugin);
gboolean RegisterDecoder(GstPlugin *plugin);
gboolean RegisterEncoder(GstPlugin *plugin);

}  // namespace vqf::gst
