#include "envelope/envelope_stage.h"

#include "envelope/perceptual_weighting.h"

namespace vqf {

void StartEnvelope(Status &status, const ModeParameters &mode, const Codebooks &codebooks, EnvelopeState &state) {
  BuildLspTables(status, mode, state.lsp_tables);
  BuildLspSearchTables(mode, codebooks, state.lsp_search);
  BuildBarkSearchTables(codebooks, state.bark_search);
  ResetLspState(state.lsp);
  StartPeakComponent(mode, state.peak);
  BuildMaskingTables(mode, state.masking);
  if (!StartBarkEnvelope(mode, state.bark)) Report(status, "Bark band table missing for this mode.\n");
}

void RunEnvelopeStage(const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                      const Codebooks &codebooks, const float *current, int window_type, const WindowDecision &flags,
                      EnvelopeState &state, EnvelopeArrays &a, FrameIndices &indices) {
  EncodeLspStage(mode, tables, fft, codebooks, state.lsp_tables, state.lsp_search, current, window_type, state.lsp,
                 indices, a.inverse_envelope);
  SelectStrongestCoefficients(mode, window_type, flags.selection_flag, a.spectrum);
  QuantizePeakComponent(mode, tables, codebooks, state.peak, window_type,
                        PeakStageArrays{a.spectrum, a.inverse_envelope, a.peak}, indices);
  QuantizeBarkEnvelope(mode, codebooks, state.bark_search, state.bark, window_type,
                       BarkStageArrays{a.spectrum, a.inverse_envelope, a.peak, a.amplitude, a.flat, a.bark_envelope},
                       indices);
  QuantizeFramePower(mode, window_type, a.bark_envelope, a.flat, indices, a.levels);
  const WeightingInput weighting{a.amplitude, a.bark_envelope, a.spectrum, a.inverse_envelope, a.peak,
                                 a.levels.level, a.levels.normaliser};
  if (mode.choices.weights == WeightChoice::kMasking)
    ComputeMaskingWeights(mode, window_type, state.masking, weighting, a.weights, a.block_gains);
  else
    ComputeWeights(mode, window_type, flags.cepstral_flag, weighting, a.weights, a.block_gains);
}

}  // namespace vqf
