/*
 * Sets up a session's envelope state and runs the envelope stages of a frame. Tables that depend
 * on the mode and codebooks are shared between sessions through a registry, while predictor
 * histories belong to the session and the peak stage's working state to the thread. StartEnvelope
 * must succeed before the first frame. Each frame then passes through one set of arrays, which
 * later stages read and partly overwrite, so the order of the calls matters.
 */
#include "envelope/envelope_stage.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <tuple>

#include "envelope/perceptual_weighting.h"
#include "modes/codebook_identity.h"

namespace vqf {

namespace {

// The tables of the codebooks (by their identity) and the mode, the
// process's.
std::shared_ptr<const EnvelopeTables> EnvelopeTablesOf(const Status &status, const ModeParameters &mode,
                                                       const Codebooks &codebooks) {
  static auto *held = new SharedTableRegistry<std::tuple<uint64_t, int, int, int>, EnvelopeTables>;  // never destroyed
  // The mode's three codes join the codebook identity because the LSP and masking tables are built
  // from the mode too.
  const std::tuple<uint64_t, int, int, int> key{ModeTablesIdentity(mode, codebooks), mode.ChannelMode,
                                                mode.SamplingRateCode, mode.BitratePerChannel};
  return held->Acquire(key, [&](bool &) -> std::shared_ptr<const EnvelopeTables> {
    // The non-throwing new turns lack of memory into a null pointer, which StartEnvelope reports
    // through status.
    std::shared_ptr<EnvelopeTables> t(new (std::nothrow) EnvelopeTables);
    if (t == nullptr) return nullptr;
    BuildLspTables(status, mode, t->lsp_tables);
    BuildLspSearchTables(mode, codebooks, t->lsp_search);
    BuildBarkSearchTables(codebooks, t->bark_search);
    BuildMaskingTables(mode, t->masking);
    return t;
  });
}

// The peak stage's state of the mode on this thread, started at the
// thread's first frame of the mode: one per thread and mode serves every
// session. Zero-filled memory (calloc, fresh pages for a block this large)
// so that only what the mode uses is touched.
PeakState &ThreadPeakState(const ModeParameters &mode) {
  struct Free {
    // The block comes from calloc, so it goes back through free; delete would not match it.
    void operator()(PeakState *state) const { std::free(state); }
  };
  thread_local std::map<std::tuple<int, int, int>, std::unique_ptr<PeakState, Free>> states;
  std::unique_ptr<PeakState, Free> &slot = states[{mode.ChannelMode, mode.SamplingRateCode, mode.BitratePerChannel}];
  if (slot == nullptr) {
    void *memory = std::calloc(1, sizeof(PeakState));
    // The slot is still null at this point, so the thread's next frame of this mode tries again.
    if (memory == nullptr) throw std::bad_alloc();  // RunFrame tells it as a failed frame
    // No parentheses after PeakState: for a plain struct they would zero the whole block again and
    // touch its pages.
    slot.reset(new (memory) PeakState);
    StartPeakComponent(mode, *slot);
  }
  return *slot;
}

}  // namespace

// Without tables it returns early, leaving the histories and the peak pointer unset. A missing
// bark band table is found last, when the other parts are already in place.
void StartEnvelope(Status &status, const ModeParameters &mode, const Codebooks &codebooks, EnvelopeState &state) {
  const std::shared_ptr<const EnvelopeTables> tables = EnvelopeTablesOf(status, mode, codebooks);
  if (tables == nullptr) {
    Report(status, "no memory for the envelope stages' tables");
    return;
  }
  // Each part holds the whole set (aliasing shared pointers).
  state.lsp_tables.Reset(std::shared_ptr<const LspTables>(tables, &tables->lsp_tables));
  state.lsp_search.Reset(std::shared_ptr<const LspSearchTables>(tables, &tables->lsp_search));
  state.bark_search.Reset(std::shared_ptr<const BarkSearchTables>(tables, &tables->bark_search));
  state.masking.Reset(std::shared_ptr<const MaskingTables>(tables, &tables->masking));
  ResetLspState(state.lsp);
  // Left null because the frames may run on another thread than this one; RunEnvelopeStage fills
  // it in.
  state.peak = nullptr;
  if (!StartBarkEnvelope(mode, state.bark)) Report(status, "Bark band table missing for this mode.\n");
}

void RunEnvelopeStage(const ModeParameters &mode, const ModeTables &tables, const FftTables &fft,
                      const Codebooks &codebooks, const float *current, int window_type, const WindowDecision &flags,
                      EnvelopeState &state, EnvelopeArrays &a, FrameIndices &indices) {
  EncodeLspStage(mode, tables, fft, codebooks, state.lsp_tables, state.lsp_search, current, a.spectrum, window_type,
                 state.lsp, indices, a.inverse_envelope);
  // Reduces the spectrum in place, so it follows the LSP stage, which is handed the spectrum
  // before reduction, and precedes the peak and bark stages, which work on what remains.
  SelectStrongestCoefficients(mode, window_type, flags.selection_flag, a.spectrum);
  // Looked up anew for each frame, since a session may have moved to another thread since its last
  // one.
  state.peak = &ThreadPeakState(mode);
  QuantizePeakComponent(mode, tables, codebooks, *state.peak, window_type,
                        PeakStageArrays{a.spectrum, a.inverse_envelope, a.peak}, indices);
  QuantizeBarkEnvelope(mode, codebooks, state.bark_search, state.bark, window_type,
                       BarkStageArrays{a.spectrum, a.inverse_envelope, a.peak, a.amplitude, a.flat, a.bark_envelope},
                       indices);
  // Divides a.flat by the bark envelope and scales it in place, so from here on it holds the
  // normalised spectrum. It also fills a.levels, which the weighting input below needs.
  QuantizeFramePower(mode, window_type, a.bark_envelope, a.flat, indices, a.levels);
  const WeightingInput weighting{a.amplitude, a.bark_envelope, a.spectrum, a.inverse_envelope, a.peak,
                                 a.levels.level, a.levels.normaliser};
  if (mode.choices.weights != WeightChoice::kEnvelope)
    ComputeMaskingWeights(mode, window_type, state.masking, weighting, a.weights, a.block_gains);
  else
    ComputeWeights(mode, window_type, flags.cepstral_flag, weighting, a.weights, a.block_gains);
}

}  // namespace vqf
