#include "tools/wav_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace vqf::tools {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The writer's file is byte for byte what libsndfile writes for the same
// samples, whatever the block sizes.
TEST(WavWriter, WritesWhatLibsndfileWrites) {
  for (int channels : {1, 2}) {
    std::vector<short> samples;
    for (int v = -32768; v <= 32767; v += 3) samples.push_back(static_cast<short>(v));
    samples.resize(samples.size() / channels * channels);
    test::TempFile ours, theirs;
    const int fd = ::open(ours.path().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    WavWriter writer;
    ASSERT_TRUE(writer.Start(fd, 22050, channels));
    const long long frames = static_cast<long long>(samples.size()) / channels;
    for (long long at = 0, n = 1; at < frames; at += n, n = n * 7 % 40000 + 1)
      ASSERT_TRUE(writer.Write(samples.data() + at * channels, std::min(n, frames - at)));
    ASSERT_TRUE(writer.Finish());
    ::close(fd);

    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(theirs.path().c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);
    EXPECT_EQ(ReadFile(ours.path()), ReadFile(theirs.path())) << channels << " channels";
  }
}

TEST(WavWriter, RefusesADescriptorThatCannotSeek) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  WavWriter writer;
  EXPECT_FALSE(writer.Start(pipe_fds[1], 8000, 1));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Samples that would take the data past what the header's 32-bit sizes
// count are refused, and the file is not finished: /dev/null, which seeks,
// takes the 4 GiB without a disk.
TEST(WavWriter, RefusesSamplesPastWhatItsSizesCount) {
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  WavWriter writer;
  ASSERT_TRUE(writer.Start(fd, 8000, 2));
  const std::vector<short> block(1 << 20);  // 2 MiB: 512 Ki frames of 4 bytes
  const long long block_frames = static_cast<long long>(block.size() / 2);
  uint64_t written = 0;
  while (written + 2 * block.size() <= kMaxWavDataBytes) {
    ASSERT_TRUE(writer.Write(block.data(), block_frames));
    written += 2 * block.size();
  }
  const auto fitting = static_cast<long long>((kMaxWavDataBytes - written) / 4);
  EXPECT_TRUE(writer.Write(block.data(), fitting));
  EXPECT_FALSE(writer.too_long());
  EXPECT_FALSE(writer.Write(block.data(), 1));
  EXPECT_TRUE(writer.too_long());
  EXPECT_FALSE(writer.Finish());
  ::close(fd);
}

}  // namespace
}  // namespace vqf::tools
