#include "tools/wav_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace vqf::tools {
namespace {

using Bytes = std::vector<unsigned char>;

void Put(Bytes &b, const std::string &text) { b.insert(b.end(), text.begin(), text.end()); }

void Put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void Put16(Bytes &b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}

// A chunk with its declared size (the body's own unless given) and the pad
// byte of an odd body.
Bytes Chunk(const std::string &id, const Bytes &body, int64_t declared = -1) {
  Bytes b;
  Put(b, id);
  Put32(b, static_cast<uint32_t>(declared >= 0 ? declared : static_cast<int64_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) b.push_back(0);
  return b;
}

Bytes Format(int tag, int channels, int bits) {
  Bytes f;
  Put16(f, tag);
  Put16(f, channels);
  Put32(f, 11025);
  Put32(f, 11025u * channels * bits / 8);
  Put16(f, channels * bits / 8);
  Put16(f, bits);
  if (tag == 0xFFFE) {  // extensible, PCM subtype
    Put16(f, 22);
    Put16(f, bits);
    Put32(f, channels == 2 ? 3 : 4);
    const unsigned char guid[] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    f.insert(f.end(), std::begin(guid), std::end(guid));
  }
  return f;
}

Bytes Info() {
  Bytes list;
  Put(list, "INFO");
  for (const auto &[id, text] : {std::pair<std::string, std::string>{"INAM", "A title"}, {"IART", "Someone"},
                                 {"ICOP", "(c) them"}, {"ICMT", "odd length"}, {"ISFT", "x"}}) {
    Bytes t(text.begin(), text.end());
    t.push_back(0);
    const Bytes c = Chunk(id, t);
    list.insert(list.end(), c.begin(), c.end());
  }
  return Chunk("LIST", list);
}

// Samples of a rising and falling ramp over the whole 16-bit range.
Bytes Pcm(int frames, int channels) {
  Bytes b;
  for (int i = 0; i < frames * channels; ++i) Put16(b, static_cast<uint32_t>(i * 2654435761u >> 16));
  return b;
}

Bytes Riff(const std::vector<Bytes> &chunks) {
  Bytes body;
  Put(body, "WAVE");
  for (const Bytes &c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes file;
  Put(file, "RIFF");
  Put32(file, static_cast<uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the direct reader gives, and the same through libsndfile.
struct Contents {
  int rate = 0, channels = 0;
  long long frames = 0;
  std::vector<short> samples;
  std::string title, artist, copyright, comment;
};

Contents ReadDirectly(WavReader &reader) {
  Contents c{reader.rate(), reader.channels(), reader.frames()};
  std::vector<short> block(777 * c.channels);
  for (long long got; (got = reader.Read(block.data(), 777)) > 0;)
    c.samples.insert(c.samples.end(), block.begin(), block.begin() + got * c.channels);
  c.title = reader.Text(WavText::kTitle);
  c.artist = reader.Text(WavText::kArtist);
  c.copyright = reader.Text(WavText::kCopyright);
  c.comment = reader.Text(WavText::kComment);
  return c;
}

Contents ReadWithSndfile(const std::string &path) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (file == nullptr) return {};
  Contents c{info.samplerate, info.channels, info.frames};
  c.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  c.samples.resize(static_cast<std::size_t>(sf_readf_short(file, c.samples.data(), info.frames) * info.channels));
  auto text = [file](int which) {
    const char *t = sf_get_string(file, which);
    return std::string(t != nullptr ? t : "");
  };
  c.title = text(SF_STR_TITLE);
  c.artist = text(SF_STR_ARTIST);
  c.copyright = text(SF_STR_COPYRIGHT);
  c.comment = text(SF_STR_COMMENT);
  sf_close(file);
  return c;
}

void ExpectSame(const Contents &a, const Contents &b, const char *name) {
  EXPECT_EQ(a.rate, b.rate) << name;
  EXPECT_EQ(a.channels, b.channels) << name;
  EXPECT_EQ(a.frames, b.frames) << name;
  EXPECT_EQ(a.samples, b.samples) << name;
  EXPECT_EQ(a.title, b.title) << name;
  EXPECT_EQ(a.artist, b.artist) << name;
  EXPECT_EQ(a.copyright, b.copyright) << name;
  EXPECT_EQ(a.comment, b.comment) << name;
}

// The files the direct reader takes give what libsndfile gives for them:
// samples, length, rate, channels and texts.
TEST(WavReader, TakesWhatLibsndfileReadsTheSame) {
  const Bytes mono = Pcm(5000, 1), stereo = Pcm(3001, 2);
  const Bytes odd = {1, 2, 3};
  const struct {
    const char *name;
    Bytes file;
  } cases[] = {
      {"plain mono", Riff({Chunk("fmt ", Format(1, 1, 16)), Chunk("data", mono)})},
      {"texts before the data", Riff({Chunk("fmt ", Format(1, 2, 16)), Info(), Chunk("data", stereo)})},
      {"texts after the data", Riff({Chunk("fmt ", Format(1, 2, 16)), Chunk("data", stereo), Info()})},
      {"extensible PCM", Riff({Chunk("fmt ", Format(0xFFFE, 2, 16)), Chunk("data", stereo)})},
      {"odd chunk before the data", Riff({Chunk("fmt ", Format(1, 1, 16)), Chunk("junk", odd), Chunk("data", mono)})},
      {"data cut short", Riff({Chunk("fmt ", Format(1, 2, 16)), Chunk("data", stereo, 4 * 9000)})},
  };
  for (const auto &c : cases) {
    test::TempFile file;
    WriteFile(file.path(), c.file);
    WavReader reader;
    ASSERT_TRUE(reader.Open(file.path())) << c.name;
    ExpectSame(ReadDirectly(reader), ReadWithSndfile(file.path()), c.name);
  }
}

// What it does not take is left to libsndfile, untouched.
TEST(WavReader, LeavesOtherFilesAlone) {
  const Bytes pcm = Pcm(100, 1);
  const struct {
    const char *name;
    Bytes file;
  } cases[] = {
      {"8-bit", Riff({Chunk("fmt ", Format(1, 1, 8)), Chunk("data", pcm)})},
      {"float", Riff({Chunk("fmt ", Format(3, 1, 32)), Chunk("data", pcm)})},
      {"unknown length", Riff({Chunk("fmt ", Format(1, 1, 16)), Chunk("data", pcm, 0xFFFFFFFF)})},
      {"no format", Riff({Chunk("data", pcm)})},
      {"no data", Riff({Chunk("fmt ", Format(1, 1, 16))})},
      {"two data chunks", Riff({Chunk("fmt ", Format(1, 1, 16)), Chunk("data", pcm), Chunk("data", pcm)})},
      {"not RIFF", Bytes(64, 'x')},
      {"empty", Bytes()},
  };
  for (const auto &c : cases) {
    test::TempFile file;
    WriteFile(file.path(), c.file);
    WavReader reader;
    EXPECT_FALSE(reader.Open(file.path())) << c.name;
  }
  WavReader reader;
  EXPECT_FALSE(reader.Open("/dev/zero"));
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
