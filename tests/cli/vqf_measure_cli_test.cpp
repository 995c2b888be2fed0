// vqf-measure's figures of steady tones, on files whose steps and spurs
// are known.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using vqf::test::CommandResult;

constexpr int kRate = 44100;
constexpr int kHop = 2048;

CommandResult Measure(const std::string &arguments) {
  return vqf::test::RunShell(std::string(VQF_MEASURE_PATH) + " " + arguments + " 2>&1 < /dev/null");
}

class VqfMeasureCommand : public vqf::test::ScratchDirectory {
 protected:
  // A mono 16-bit WAV of the samples; returns its path.
  std::string Write(const std::string &name, const std::vector<double> &samples) const {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::string path = Path(name);
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = static_cast<short>(std::lround(samples[i]));
    sf_writef_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    sf_close(file);
    return path;
  }
};

// The numbers after a line's first word, from the line that begins with it.
std::vector<double> Figures(const std::string &output, const std::string &first) {
  std::vector<double> values;
  const std::size_t at = output.find(first + " ");
  if (at == std::string::npos) return values;
  const std::string line = output.substr(at + first.size(), output.find('\n', at) - at - first.size());
  char *end = nullptr;
  for (const char *p = line.c_str(); *p != '\0'; p = end) {
    const double v = std::strtod(p, &end);
    if (end == p) {
      while (*end != '\0' && *end != ' ') ++end;  // a word
      while (*end == ' ') ++end;
      continue;
    }
    values.push_back(v);
  }
  return values;
}

// A 1 kHz tone that steps up by 0.5 dB at the start of hop 20 of 43, with
// a 3 kHz partial 50 dB below it added: the step shows as the largest rise
// between hops, none falls, the phase holds, and the added partial is the
// spur.
TEST_F(VqfMeasureCommand, ToneFiguresShowAStepAndASpur) {
  const int frames = 43 * kHop, step_at = 20 * kHop;
  const double amplitude = 8000.0, step = std::pow(10.0, 0.5 / 20.0), spur = amplitude * std::pow(10.0, -50.0 / 20.0);
  std::vector<double> reference(frames), decoded(frames);
  for (int t = 0; t < frames; ++t) {
    reference[t] = amplitude * std::sin(2 * M_PI * 1000.0 * t / kRate);
    decoded[t] = reference[t] * (t >= step_at ? step : 1.0) + spur * std::sin(2 * M_PI * 3000.0 * t / kRate);
  }
  const std::string x = Write("x.wav", reference), y = Write("y.wav", decoded);
  const CommandResult run = Measure("--tone 1000 " + x + " " + y);
  ASSERT_EQ(run.status, 0) << run.output;
  // tone F level L steady S step A B phase P
  const std::vector<double> tone = Figures(run.output, "tone");
  ASSERT_EQ(tone.size(), 6u) << run.output;
  EXPECT_EQ(tone[0], 1000);
  EXPECT_NEAR(tone[1], 0.5 * 23 / 43, 0.01);                     // 23 of the 43 hops at +0.5 dB
  EXPECT_NEAR(tone[2], 0.5 * std::sqrt(20.0 * 23) / 43, 0.01);  // the deviation of that split
  EXPECT_NEAR(tone[3], 0.0, 0.01);
  EXPECT_NEAR(tone[4], 0.5, 0.01);
  EXPECT_LT(tone[5], 0.001);
  const std::vector<double> spurs = Figures(run.output, "spur");
  ASSERT_EQ(spurs.size(), 2u) << run.output;
  EXPECT_NEAR(spurs[0], 3000, 6);  // a bin is 5.4 Hz
  EXPECT_NEAR(spurs[1], -50, 0.5);

  // Without the partial and the step, both tones of a pair come back whole.
  std::vector<double> pair(frames);
  for (int t = 0; t < frames; ++t)
    pair[t] = 6000.0 * std::sin(2 * M_PI * 700.0 * t / kRate) + 3000.0 * std::sin(2 * M_PI * 1100.0 * t / kRate);
  const std::string two = Write("two.wav", pair);
  const CommandResult same = Measure("--tone 700,1100 " + two + " " + two);
  ASSERT_EQ(same.status, 0) << same.output;
  for (const char *f : {"tone 700 level 0.000 steady 0.000", "tone 1100 level 0.000 steady 0.000"})
    EXPECT_NE(same.output.find(f), std::string::npos) << same.output;
}

TEST_F(VqfMeasureCommand, RefusesTonesItCannotTellApart) {
  const std::string x = Write("x.wav", std::vector<double>(4 * kHop, 0.0));
  struct Case {
    const char *tones;
    int status;
    const char *message;
  } cases[] = {
      {"1000,x", 2, "--tone takes 1 to 8 whole frequencies in Hz, separated by commas, not '1000,x'"},
      {"1,2,3,4,5,6,7,8,9", 2, "--tone takes 1 to 8"},
      {"1000,1040", 1, "closer than 43 Hz"},
      {"22050", 1, "above half of 44100 Hz"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tones);
    const CommandResult run = Measure(std::string("--tone ") + c.tones + " " + x + " " + x);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

}  // namespace
