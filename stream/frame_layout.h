// The one description of a frame's fields in stream order, shared by the
// packer, the frame reader and the bit counting, so that writing and
// reading cannot disagree.
#pragma once

#include <cstdint>

#include "modes/mode_params.h"
#include "stream/frame_indices.h"

namespace vqf {

constexpr int kWindowTypeBits = 4;
constexpr int kMaxWindowType = 8;

// Calls field(int32_t &value, int width, const char *name, int index) for
// every field of the frame in stream order. The window type comes first and
// selects the layout, so a reader may fill it inside the first call. Returns
// false (after the first field) when the window type is above 8.
template <typename Field>
bool VisitFrameFields(const ModeParameters &m, const ModeTables &t, FrameIndices &f, Field &&field) {
  field(f.WindowType, kWindowTypeBits, "WindowType", 0);
  if (f.WindowType < 0 || f.WindowType > kMaxWindowType) return false;
  const BlockFamily family = FamilyOf(f.WindowType);

  const VqFamily &vq = family == BlockFamily::kLong    ? t.long_family
                       : family == BlockFamily::kShort ? t.short_family
                                                       : t.medium_family;
  for (int i = 0; i < vq.count; ++i) {
    field(f.shape0[i], vq.width0[i], "shape0", i);
    field(f.shape1[i], vq.width1[i], "shape1", i);
  }

  const int blocks = family == BlockFamily::kLong    ? 1
                     : family == BlockFamily::kShort ? m.ShortBlocks
                                                     : m.MediumBlocks;
  const int splits = family == BlockFamily::kLong    ? m.FwSplits
                     : family == BlockFamily::kShort ? m.FwSplitsS
                                                     : m.FwSplitsM;
  const int fw_bits = family == BlockFamily::kLong    ? m.FwIndexBits
                      : family == BlockFamily::kShort ? m.FwIndexBitsS
                                                      : m.FwIndexBitsM;
  for (int ch = 0; ch < m.Channels; ++ch)
    for (int b = 0; b < blocks; ++b)
      for (int s = 0; s < splits; ++s) {
        const int k = (ch * blocks + b) * splits + s;
        field(f.forward[k], fw_bits, "forward", k);
      }
  for (int ch = 0; ch < m.Channels; ++ch)
    for (int b = 0; b < blocks; ++b) field(f.forwardAR[ch * blocks + b], 1, "forwardAR", ch * blocks + b);

  for (int ch = 0; ch < m.Channels; ++ch) {
    if (family == BlockFamily::kLong) {
      field(f.power[ch], m.PowerBits, "gain_l", ch);
    } else {
      const int base = ch * (blocks + 1);
      field(f.power[base], m.PowerBits, "power", base);
      for (int b = 1; b <= blocks; ++b) field(f.power[base + b], m.SubPowerBits, "subpower", base + b);
    }
  }

  for (int ch = 0; ch < m.Channels; ++ch) {
    field(f.lsp[ch][0], m.LspModeBits, "lsp0", ch);
    field(f.lsp[ch][1], m.Nc0Bits, "lsp1", ch);
    for (int s = 0; s < m.LspSplits; ++s) field(f.lsp[ch][2 + s], m.Nc1Bits, "lsp2", s);
  }

  if (family == BlockFamily::kLong) {
    const VqFamily &peak = t.peak_family;
    for (int i = 0; i < peak.count; ++i) {
      field(f.codebook0_pit[i], peak.width0[i], "codebook0_pit", i);
      field(f.codebook1_pit[i], peak.width1[i], "codebook1_pit", i);
    }
    for (int ch = 0; ch < m.Channels; ++ch) {
      field(f.index_pitch[ch], m.PitchBits, "index_pitch", ch);
      field(f.index_pgain[ch], m.PitchGainBits, "index_pgain", ch);
    }
  }
  return true;
}

// Bits of a frame of the given window type (the mode's FrameBits for every
// type in every supported mode).
int FrameBitCount(const ModeParameters &m, const ModeTables &t, int window_type);

}  // namespace vqf
