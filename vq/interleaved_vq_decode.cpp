/*
 * Turns a frame's words back into shapes and gains through the helpers the encoder also uses, so
 * both rebuild alike.
 */
#include "vq/interleaved_vq_decode.h"

#include "vq/codebook_search.h"

namespace vqf {

bool DecodeInterleavedVq(const ModeParameters &mode, const ModeTables &tables, const Codebooks &codebooks,
                         const FrameIndices &indices, VqReconstruction &reconstruction) {
  if (!IsWindowType(indices.WindowType)) return false;
  const FamilyLayout layout = LayoutOf(mode, tables, codebooks, FamilyOf(indices.WindowType));
  // Holds one sub-vector at a time; ScatterSubVector must spread it before the next pass
  // overwrites it.
  float sub_vector[kMaxSearchLength];
  for (int j = 0; j < layout.split->count; ++j) {
    ReconstructSubVector(layout, j, indices.shape0[j], indices.shape1[j], sub_vector);
    ScatterSubVector(layout, j, sub_vector, reconstruction.shape);
  }
  for (int b = 0; b < layout.blocks; ++b) reconstruction.gain[b] = DecodedBlockGain(mode, layout, indices, b);
  return true;
}

}  // namespace vqf
