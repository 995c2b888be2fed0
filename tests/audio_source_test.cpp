#include "tools/audio_source.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace vqf::tools {
namespace {

// Every 16-bit value once, in channel 0; channel 1 (if any) the negated
// ones, with -32768 kept.
std::vector<short> EveryValue(int channels) {
  std::vector<short> samples;
  for (int v = -32768; v <= 32767; ++v) {
    samples.push_back(static_cast<short>(v));
    if (channels == 2) samples.push_back(static_cast<short>(v == -32768 ? v : -v));
  }
  return samples;
}

void WriteWav(const std::string &path, int format, int channels, const std::vector<short> &samples) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> scaled(samples.begin(), samples.end());
  for (float &v : scaled) v /= 32768.f;
  if (format == SF_FORMAT_FLOAT)
    sf_writef_float(file, scaled.data(), static_cast<sf_count_t>(samples.size() / channels));
  else
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(file);
}

// Reads the whole file at its own rate and channel count, in uneven reads.
std::vector<short> ReadAll(const std::string &path, int channels) {
  AudioSource source;
  std::string error;
  EXPECT_TRUE(source.Open(path, RawFormat{}, error)) << error;
  EXPECT_TRUE(source.Configure(channels, 8000, error)) << error;
  std::vector<short> out;
  std::vector<short> chunk(5000 * channels);
  for (long long n = 1; ; n = n * 3 % 4999 + 1) {
    const long long got = source.Read(chunk.data(), n);
    out.insert(out.end(), chunk.begin(), chunk.begin() + got * channels);
    if (got < n) break;
  }
  EXPECT_EQ(source.consumed(), static_cast<long long>(out.size() / channels));
  return out;
}

// 16-bit input at the output's rate and channels is read as stored, and
// gives what the conversion through float gives for the same samples.
TEST(AudioSource, SixteenBitInputComesOutAsStoredAndAsThroughFloat) {
  for (int channels : {1, 2}) {
    const std::vector<short> samples = EveryValue(channels);
    test::TempFile pcm, floats;
    WriteWav(pcm.path(), SF_FORMAT_PCM_16, channels, samples);
    WriteWav(floats.path(), SF_FORMAT_FLOAT, channels, samples);
    EXPECT_EQ(ReadAll(pcm.path(), channels), samples) << channels << " channels";
    EXPECT_EQ(ReadAll(floats.path(), channels), samples) << channels << " channels";
  }
}

// An input at 1 Hz taken up to 44100 Hz: reading a block must not convert
// a whole read of input at once (4096 frames make 180 million), so the
// reader's peak memory stays that of a few blocks. Measured in a child.
TEST(AudioSource, ATinyInputRateIsResampledInBoundedMemory) {
  test::TempFile wav;
  SF_INFO info{};
  info.samplerate = 1;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *file = sf_open(wav.path().c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const std::vector<short> samples(8192, 1000);
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  const pid_t child = ::fork();
  if (child == 0) {
    AudioSource source;
    std::string error;
    std::vector<short> block(2048);
    const bool read = source.Open(wav.path(), RawFormat{}, error) && source.Configure(1, 44100, error) &&
                      source.Read(block.data(), 2048) == 2048;
    ::_exit(read ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024);  // KiB
}

}  // namespace
}  // namespace vqf::tools
