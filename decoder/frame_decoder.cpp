/*
 * Turns the indices of a frame into PCM. StartFrameDecoder obtains constant tables, shared between
 * decoders with the same database file, mode and identity, and clears the histories. Each frame
 * then passes through DecodeFrameSpectrum, where wanted PostFilterDecodedFrame, then
 * SynthesizeDecodedFrame and DeliverBlock. These steps must run on one thread without another
 * decoder's frame in between, because spectrum and samples lie in scratch that belongs to the
 * thread; the LSP, bark and synthesis histories stay in the FrameDecoder.
 */
#include "decoder/frame_decoder.h"

#include <new>
#include <tuple>

#include "base/shared_tables.h"
#include "decoder/coefficient_rebuild.h"
#include "modes/codebook_identity.h"
#include "vq/interleaved_vq_decode.h"

namespace vqf {
namespace {

// The candidate count only steers the encoder's search.
constexpr int kUnusedCandidateCount = 8;

// Needs t.mode filled in. Errors of the LSP tables go to status, which BuildTables tests
// afterwards.
void BuildStages(Status &status, DecoderTables &t) {
  BuildCosineTable(t.mode.FrameLength, t.fft);
  BuildTwiddleTable(t.fft);
  BuildLspTables(status, t.mode, t.lsp_tables);
  StartPeakComponent(t.mode, t.peak);
  BuildImdctState(t.mode, t.imdct);
}

// Which tables: the database file, the mode and the identity they were
// checked against.
using TablesKey = std::tuple<FileKey, int, int, int, uint64_t>;

// The registry is made at the first call; the language makes that initialization happen once even
// when several threads arrive together.
SharedTableRegistry<TablesKey, DecoderTables> &Held() {
  // Never destroyed: decoders may outlive static destruction.
  static auto *held = new SharedTableRegistry<TablesKey, DecoderTables>;
  return *held;
}

// Loads and builds the tables; on failure the reason goes to status.
DecoderStart BuildTables(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                         uint64_t tables_identity, DecoderTables &t) {
  DeriveModeParameters(status, channel_mode, rate_code, bitrate, kUnusedCandidateCount, t.mode);
  if (status.ErrorFlag) return DecoderStart::kModeConstant;
  ModeKey fresh;
  UpdateModeTables(t.mode, fresh, t.tables);
  TableDamage damage;
  if (!LoadCodebooks(status, codebook_path, t.mode, t.codebooks, &damage) || status.ErrorFlag) {
    // A named table gives the precise message; without one, only the general message below can be
    // given.
    if (damage.table[0] != '\0') {
      Report(status, "codebook database '%s': table %s is damaged: %s", codebook_path, damage.table, damage.text);
      return DecoderStart::kCodebooks;
    }
    Report(status,
           "codebook database '%s': no complete tables for %d kHz at %d kbit/s per channel (not a codebook "
           "database, cut short, or made for other modes)",
           codebook_path, t.mode.SamplingRateCode, t.mode.BitratePerChannel);
    return DecoderStart::kCodebooks;
  }
  const uint64_t identity = ModeTablesIdentity(t.mode, t.codebooks);
  // The indices in a file are row numbers of particular codebooks, so other tables would decode
  // without complaint to a wrong spectrum. The test comes before BuildStages, so no stage tables
  // are built for a refused database.
  if (identity != tables_identity) {
    Report(status,
           "codebook database '%s': its tables for %d kHz at %d kbit/s per channel are %s, not the %s this file "
           "was coded with; it is not used",
           codebook_path, t.mode.SamplingRateCode, t.mode.BitratePerChannel, IdentityText(identity).text,
           IdentityText(tables_identity).text);
    return DecoderStart::kOtherTables;
  }
  BuildStages(status, t);
  return status.ErrorFlag ? DecoderStart::kStageTables : DecoderStart::kStarted;
}

// The tables the process holds for the key, or newly built ones that it
// then holds (for as long as a decoder uses them); a database file that
// cannot be examined is read for this decoder alone.
DecoderStart AcquireTables(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                           uint64_t tables_identity, std::shared_ptr<const DecoderTables> &out) {
  // Stays kStarted when the registry already holds the tables and build is not run; otherwise
  // build overwrites it through the reference capture.
  DecoderStart start = DecoderStart::kStarted;
  const auto build = [&](bool &keep) -> std::shared_ptr<const DecoderTables> {
    std::shared_ptr<DecoderTables> built(new (std::nothrow) DecoderTables);
    if (built == nullptr) {
      Report(status, "no memory for the decoder's tables");
      start = DecoderStart::kStageTables;
      return nullptr;
    }
    start = BuildTables(status, channel_mode, rate_code, bitrate, codebook_path, tables_identity, *built);
    // Only a complete, checked set is offered for keeping. After a failure the partly filled
    // object is freed when built goes out of scope.
    keep = start == DecoderStart::kStarted;
    return start == DecoderStart::kStarted ? built : nullptr;
  };
  FileKey file;
  if (!FileKeyOf(codebook_path, file)) {
    bool unused = false;
    out = build(unused);
    return start;
  }
  // The identity is part of the key, so held tables have already passed the check for this very
  // identity, and a request with another one cannot pick them up.
  out = Held().Acquire(TablesKey{file, channel_mode, rate_code, bitrate, tables_identity}, build);
  return start;
}

// This thread's scratch, made at its first frame.
FrameScratch &ThreadScratch() {
  // All decoders running on a thread share this one object, so its contents last only until the
  // next frame decoded there. It is freed when the thread ends.
  thread_local std::unique_ptr<FrameScratch> scratch(new FrameScratch);
  return *scratch;
}

}  // namespace

DecoderStart StartFrameDecoder(Status &status, int channel_mode, int rate_code, int bitrate, const char *codebook_path,
                               uint64_t tables_identity, FrameDecoder &d) {
  // Gives up the decoder's old tables before new ones are acquired. On failure shared stays null,
  // and no frame may be decoded.
  d.shared.reset();
  const DecoderStart start =
      AcquireTables(status, channel_mode, rate_code, bitrate, codebook_path, tables_identity, d.shared);
  if (start != DecoderStart::kStarted) {
    d.shared.reset();
    return start;
  }
  // The mode must be copied before the histories are reset, since StartBarkEnvelope reads d.mode.
  d.mode = d.shared->mode;
  ResetFrameHistories(d);
  return DecoderStart::kStarted;
}

// Leaves the shared tables in place. With arrays null, DeliverBlock may not be called until
// another frame has been synthesized, and the synthesis delay is counted afresh.
void ResetFrameHistories(FrameDecoder &d) {
  ResetLspState(d.lsp);
  StartBarkEnvelope(d.mode, d.bark);
  ClearSynthesis(d.synthesis);
  d.frames_synthesized = 0;
  d.arrays = nullptr;
}

// The LSP and bark stages work with histories kept in d, so frames have to come in stream order,
// each once.
DecodedFrameArrays &DecodeFrameSpectrum(FrameDecoder &d, const FrameIndices &indices) {
  const DecoderTables &t = *d.shared;
  FrameScratch &scratch = ThreadScratch();
  DecodedFrameArrays &a = scratch.arrays;
  DecodeLspStage(d.mode, t.fft, t.codebooks, t.lsp_tables, indices, d.lsp, a.inverse_envelope);
  DecodeBarkEnvelope(d.mode, t.codebooks, d.bark, indices, a.bark_envelope);
  DecodePeakComponent(d.mode, t.tables, t.codebooks, t.peak, indices, a.peak);
  DecodeInterleavedVq(d.mode, t.tables, t.codebooks, indices, scratch.vq);
  const FamilyLayout layout = LayoutOf(d.mode, t.tables, t.codebooks, FamilyOf(indices.WindowType));
  // The null is the normalised spectrum, which this function forms itself from shape and gain.
  RebuildBlockSpectrum(layout.blocks, layout.block_length, scratch.vq.shape, scratch.vq.gain,
                       SpectrumParts{nullptr, a.bark_envelope, a.peak, a.inverse_envelope}, a.spectrum);
  d.arrays = &a;
  return a;
}

// Reworks the spectrum that DecodeFrameSpectrum left in this thread's scratch, so it needs the
// same indices and must run before synthesis.
void PostFilterDecodedFrame(FrameDecoder &d, const FrameIndices &indices) {
  const DecoderTables &t = *d.shared;
  FrameScratch &scratch = ThreadScratch();
  DecodedFrameArrays &a = scratch.arrays;
  const FamilyLayout layout = LayoutOf(d.mode, t.tables, t.codebooks, FamilyOf(indices.WindowType));
  PostFilterBlocks(PostFilterExponent(d.mode), layout.blocks, layout.block_length,
                   SpectrumParts{nullptr, a.bark_envelope, a.peak, a.inverse_envelope}, a.spectrum,
                   scratch.postfilter);
}

bool SynthesizeDecodedFrame(Status &status, FrameDecoder &d, int window_type) {
  const DecoderTables &t = *d.shared;
  FrameScratch &scratch = ThreadScratch();
  DecodedFrameArrays &a = scratch.arrays;
  SynthesizeFrame(status, d.mode, t.tables, t.fft, t.imdct, scratch.imdct, d.synthesis, a.spectrum, window_type,
                  a.samples);
  d.arrays = &a;
  // True once the output has passed the start-up delay: with a delay of 2, the first two calls
  // return false and the third true. Errors are reported through status, not through this result.
  return ++d.frames_synthesized > kSynthesisDelayFrames;
}

void DeliverBlock(const FrameDecoder &d, int16_t *pcm) { InterleaveChannels(d.mode, d.arrays->samples, pcm); }

void DeliverBlock(const FrameDecoder &d, float *pcm) {
  InterleaveChannels(d.mode, d.arrays->samples, pcm);
  // Brings the 16-bit scale to a full scale of 1, so 16384 becomes 0.5 and -32768 becomes -1.
  for (int i = 0; i < d.mode.TotalFrameLength; ++i) pcm[i] *= 1.f / 32768.f;
}

DecodedFrameArrays &ThreadFrameArrays() { return ThreadScratch().arrays; }

int HeldDecoderTables() { return Held().Held(); }

}  // namespace vqf
