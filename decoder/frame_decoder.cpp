#include "decoder/frame_decoder.h"

#include "decoder/coefficient_rebuild.h"
#include "modes/codebook_identity.h"
#include "vq/interleaved_vq_decode.h"

namespace vqf {
namespace {

// The candidate count only steers the encoder's search.
constexpr int kUnusedCandidateCount = 8;
void StartStages(Status &status, FrameDecoder &d) {
  BuildCosineTable(d.mode.FrameLength, d.fft);
  BuildTwiddleTable(d.fft);
  BuildLspTables(status, d.mode, d.lsp_tables);
  StartPeakComponent(d.mode, d.peak);
  if (!StartBarkEnvelope(d.mode, d.bark)) Report(status, "no bark band table for this mode");
  BuildImdctState(d.mode, d.imdct);
  ResetFrameHistories(d);
}

}  // namespace

DecoderStart StartFrameDecoder(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                               uint64_t tables_identity, FrameDecoder &d) {
  DeriveModeParameters(status, channel_mode, rate_code, bitrate, kUnusedCandidateCount, d.mode);
  if (status.ErrorFlag) return DecoderStart::kModeConstant;
  ModeKey fresh;
  UpdateModeTables(d.mode, fresh, d.tables);
  TableDamage damage;
  if (!LoadCodebooks(status, codebook_path, d.mode, d.codebooks, &damage) || status.ErrorFlag) {
    if (damage.table[0] != '\0') {
      Report(status, "codebook database '%s': table %s is damaged: %s", codebook_path, damage.table, damage.text);
      return DecoderStart::kCodebooks;
    }
    Report(status,
           "codebook database '%s': no complete tables for %d kHz at %d kbit/s per channel (not a codebook "
           "database, cut short, or made for other modes)",
           codebook_path, d.mode.SamplingRateCode, d.mode.BitratePerChannel);
    return DecoderStart::kCodebooks;
  }
  const uint64_t identity = ModeTablesIdentity(d.mode, d.codebooks);
  if (identity != tables_identity) {
    Report(status,
           "codebook database '%s': its tables for %d kHz at %d kbit/s per channel are %s, not the %s this file "
           "was coded with; it is not used",
           codebook_path, d.mode.SamplingRateCode, d.mode.BitratePerChannel, IdentityText(identity).text,
           IdentityText(tables_identity).text);
    return DecoderStart::kOtherTables;
  }
  StartStages(status, d);
  return status.ErrorFlag ? DecoderStart::kStageTables : DecoderStart::kStarted;
}

void ResetFrameHistories(FrameDecoder &d) {
  ResetLspState(d.lsp);
  StartBarkEnvelope(d.mode, d.bark);
  ClearSynthesis(d.synthesis);
  d.frames_synthesized = 0;
}

void DecodeFrameSpectrum(FrameDecoder &d, const FrameIndices &indices) {
  DecodedFrameArrays &a = d.arrays;
  DecodeLspStage(d.mode, d.fft, d.codebooks, d.lsp_tables, indices, d.lsp, a.inverse_envelope);
  DecodeBarkEnvelope(d.mode, d.codebooks, d.bark, indices, a.bark_envelope);
  DecodePeakComponent(d.mode, d.tables, d.codebooks, d.peak, indices, a.peak);
  DecodeInterleavedVq(d.mode, d.tables, d.codebooks, indices, d.vq);
  const FamilyLayout layout = LayoutOf(d.mode, d.tables, d.codebooks, FamilyOf(indices.WindowType));
  RebuildBlockSpectrum(layout.blocks, layout.block_length, d.vq.shape, d.vq.gain,
                       SpectrumParts{nullptr, a.bark_envelope, a.peak, a.inverse_envelope}, a.spectrum);
}

void PostFilterDecodedFrame(FrameDecoder &d, const FrameIndices &indices) {
  DecodedFrameArrays &a = d.arrays;
  const FamilyLayout layout = LayoutOf(d.mode, d.tables, d.codebooks, FamilyOf(indices.WindowType));
  PostFilterBlocks(PostFilterExponent(d.mode), layout.blocks, layout.block_length,
                   SpectrumParts{nullptr, a.bark_envelope, a.peak, a.inverse_envelope}, a.spectrum, d.postfilter);
}

bool SynthesizeDecodedFrame(Status &status, FrameDecoder &d, int window_type) {
  SynthesizeFrame(status, d.mode, d.tables, d.fft, d.imdct, d.synthesis, d.arrays.spectrum, window_type,
                  d.arrays.samples);
  return ++d.frames_synthesized > kSynthesisDelayFrames;
}

}  // namespace vqf
