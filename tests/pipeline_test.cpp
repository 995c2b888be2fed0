// The whole encoder on music-like input: every field the stages compute
// fits its width (the packer traces any overflow), and the window types
// follow the signal through legal transitions only.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/window_decision.h"
#include "session/session.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

// Tones with vibrato and decaying plucks over a little noise, at full scale
// in places: enough to move every stage off its silent path.
std::vector<short> MusicLikeSignal(int rate, int channels, int frames, unsigned seed) {
  // The seed fixes the noise, so a given rate, channel count and length give the same signal on
  // every run.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<short> out(static_cast<std::size_t>(frames) * channels);
  // Phases are summed sample by sample because the second pitch wobbles by 1%; multiplying the
  // current pitch by t would make the phase swing wider as t grows.
  double phase[3] = {0, 0, 0};
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The pluck restarts every 0.37 s. Its first 2 ms are zero, then it jumps to exp(-0.016),
    // about 0.98, and decays to about 0.05 before the next: sharp attacks for the window decision.
    const double pluck = std::exp(-8.0 * std::fmod(t, 0.37)) * (std::fmod(t, 0.37) < 0.002 ? 0 : 1);
    double base = 0;
    const double pitches[3] = {110.0, 220.0 * (1 + 0.01 * std::sin(2 * M_PI * 5 * t)), 330.0};
    for (int h = 0; h < 3; ++h) {
      phase[h] += 2 * M_PI * pitches[h] / rate;
      base += (6000.0 / (h + 1)) * std::sin(phase[h]);
    }
    for (int c = 0; c < channels; ++c) {
      // The channels differ in tone level, noise and pluck pitch: 3 * 110 = 330 Hz in the first,
      // 440 Hz in the second.
      double v = base * (c == 0 ? 1.0 : 0.6) + 12000.0 * pluck * std::sin(phase[0] * (3 + c)) + noise(rng);
      // Clamped before the cast, since converting a double outside the range of short is
      // undefined.
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<short>(std::max(-32768.0, std::min(32767.0, v)));
    }
  }
  return out;
}

// Returns an empty vector when no directory is set or the file does not open; the test then
// synthesizes its signal.
std::vector<short> CorpusClip(int rate, int channels, int frames) {
  const std::string dir = VQF_CORPUS_DIR;
  if (dir.empty()) return {};
  const std::string path = dir + "/" + std::to_string(rate) + (channels == 1 ? "/mono/" : "/stereo/") +
                           "wesnoth_frantic.wav";
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<short> samples(static_cast<std::size_t>(frames) * channels);
  // Counts frames, not single samples, so the resize below multiplies by the channels and drops
  // the unread tail of a short clip.
  const sf_count_t got = sf_readf_short(file, samples.data(), frames);
  sf_close(file);
  samples.resize(static_cast<std::size_t>(got) * channels);
  return samples;
}

struct Outcome {
  std::string trace;
  std::vector<int> types;
};

Outcome Encode(const ModeRecord &r, int channel_mode, const std::vector<short> &signal) {
  auto state = std::make_unique<EncoderState>();
  Outcome outcome;
  // The lambda captures nothing; the string to append to reaches it through the context pointer.
  state->status.trace = [](void *context, const char *line) { *static_cast<std::string *>(context) += line; };
  state->status.trace_context = &outcome.trace;
  test::TempFile out;
  const VqfEncoderSettings settings =
      test::StartSettings(channel_mode + 1, r.SamplingRateCode, r.BitratePerChannel * (channel_mode + 1));
  const int block = StartSession(*state, settings, DescriptorSink(out.fd()));
  EXPECT_GT(block, 0) << state->status.LastMessage;
  // EXPECT_GT does not stop the function, and a block of 0 would keep the loop below from
  // advancing.
  if (block <= 0) return outcome;
  // Only whole blocks are encoded: 10 samples with a block of 4 give calls at 0 and 4, and the
  // last 2 are left out.
  for (std::size_t at = 0; at + block <= signal.size(); at += static_cast<std::size_t>(block)) {
    EXPECT_EQ(EncodeBlock(*state, signal.data() + at, block), block);
    outcome.types.push_back(state->indices.WindowType);
  }
  EXPECT_EQ(FinishSession(*state, nullptr, 0), 0);
  return outcome;
}

TEST(Pipeline, FieldsFitAndWindowTypesFollowTheSignal) {
  for (const test::ModeCase &c : test::AllModeCases()) {
    const ModeRecord &r = ModeRecordAt(c.record);
    SCOPED_TRACE(test::ModeCaseName(c));
    const int channels = c.channel_mode + 1;
    const int rate = static_cast<int>(r.SamplingFrequency);
    std::vector<short> signal = CorpusClip(rate, channels, 4 * rate);
    if (signal.empty()) signal = MusicLikeSignal(rate, channels, 2 * rate, 5);
    const Outcome outcome = Encode(r, c.channel_mode, signal);
    EXPECT_EQ(outcome.trace, "");
    // The first block's type must be reachable from type 0.
    int previous = 0, grouped = 0;
    for (int type : outcome.types) {
      // Only the state machine's transitions: each type is one that some
      // request pair leads to from the previous type.
      bool reachable = false;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          for (int pa = 0; pa < 2; ++pa)
            for (int pb = 0; pb < 2; ++pb) reachable |= NextWindowType(previous, a, b, pa, pb) == type;
      EXPECT_TRUE(reachable) << previous << " -> " << type;
      grouped += type == 2 || type == 4 || type == 7 || type == 8;
      // Advances even after a failed check, so the next step is judged from the type really
      // chosen.
      previous = type;
    }
    EXPECT_GT(grouped, 0) << "the attacks never switched to grouped blocks";
  }
}

}  // namespace
}  // namespace vqf
