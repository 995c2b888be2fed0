#include "tools/input_bytes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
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

Bytes Info(const std::string &comment = "odd length") {
  Bytes list;
  Put(list, "INFO");
  for (const auto &[id, text] : {std::pair<std::string, std::string>{"INAM", "A title"}, {"IART", "Someone"},
                                 {"ICOP", "(c) them"}, {"ICMT", comment}, {"ISFT", "x"}}) {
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

// What libsndfile gives of a file: its format, samples and texts.
struct Contents {
  int rate = 0, channels = 0;
  long long frames = 0;
  std::vector<short> samples;
  std::string title, artist, copyright, comment;
};

Contents ReadAll(SNDFILE *file, const SF_INFO &info) {
  Contents c{info.samplerate, info.channels, info.frames};
  std::vector<short> block(777 * static_cast<std::size_t>(info.channels));
  for (sf_count_t got; (got = sf_readf_short(file, block.data(), 777)) > 0;)
    c.samples.insert(c.samples.end(), block.begin(), block.begin() + got * info.channels);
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

Contents ReadWithSndfile(const std::string &path) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  return file != nullptr ? ReadAll(file, info) : Contents{};
}

Contents ReadThrough(InputBytes &bytes) {
  SF_INFO info{};
  SF_VIRTUAL_IO io = InputBytes::Callbacks();
  SNDFILE *file = sf_open_virtual(&io, SFM_READ, &info, &bytes);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  return file != nullptr ? ReadAll(file, info) : Contents{};
}

// A pipe that a thread fills with bytes and then closes; path() names its
// reading end.
class FedPipe {
 public:
  explicit FedPipe(const Bytes &bytes) {
    if (::pipe(fds_) != 0) return;
    writer_ = std::thread([this, bytes] {
      // A reader that stops early makes the write fail, not end the test.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fds_[1], bytes.data() + at, bytes.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
      ::close(fds_[1]);
    });
  }
  ~FedPipe() {
    ::close(fds_[0]);
    if (writer_.joinable()) writer_.join();
  }
  std::string path() const { return "/dev/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// Through the checked reads libsndfile reads a file as it reads it itself
// (samples, length, format, texts), and a stream of it to the same samples.
TEST(InputBytes, LibsndfileReadsThroughItAsItReadsTheFileItself) {
  const Bytes mono = Pcm(5000, 1), stereo = Pcm(3001, 2), bytes8 = Pcm(100, 1);
  const Bytes odd = {1, 2, 3};
  // Past one block of reads ahead, and past what a stream keeps of its head.
  const Bytes long_data = Pcm(600000, 1);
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
      {"8-bit", Riff({Chunk("fmt ", Format(1, 1, 8)), Chunk("data", bytes8)})},
      {"unknown length", Riff({Chunk("fmt ", Format(1, 1, 16)), Chunk("data", mono, 0xFFFFFFFF)})},
      {"long", Riff({Chunk("fmt ", Format(1, 1, 16)), Chunk("data", long_data)})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFile file;
    WriteFile(file.path(), c.file);
    const Contents expected = ReadWithSndfile(file.path());
    InputBytes bytes;
    std::string error;
    ASSERT_TRUE(bytes.Open(file.path(), error)) << error;
    const Contents read = ReadThrough(bytes);
    EXPECT_EQ(read.rate, expected.rate);
    EXPECT_EQ(read.channels, expected.channels);
    EXPECT_EQ(read.frames, expected.frames);
    EXPECT_EQ(read.samples, expected.samples);
    EXPECT_EQ(read.title, expected.title);
    EXPECT_EQ(read.artist, expected.artist);
    EXPECT_EQ(read.copyright, expected.copyright);
    EXPECT_EQ(read.comment, expected.comment);

    const FedPipe pipe(c.file);
    InputBytes stream;
    ASSERT_TRUE(stream.Open(pipe.path(), error)) << error;
    EXPECT_TRUE(stream.is_stream());
    const Contents streamed = ReadThrough(stream);
    EXPECT_EQ(streamed.rate, expected.rate);
    EXPECT_EQ(streamed.samples, expected.samples);
  }
}

// Chunk sizes past the end and endless walks are refused before libsndfile
// parses the header (its parser spent minutes on the first case); what it
// reads well is left to it, from a file and from a stream alike.
TEST(InputBytes, RefusesLayoutsNoReaderShouldWalk) {
  const Bytes mono = Pcm(100, 1);
  const Bytes fmt = Chunk("fmt ", Format(1, 1, 16));
  Bytes many_chunks = fmt;
  for (int i = 0; i <= InputBytes::kMaxChunks; ++i) Put(many_chunks, std::string("JUNK\0\0\0\0", 8));
  const Bytes data = Chunk("data", mono);
  many_chunks.insert(many_chunks.end(), data.begin(), data.end());
  Bytes aiff;
  Put(aiff, "FORM");
  aiff.insert(aiff.end(), {0, 0, 0, 40});
  Put(aiff, "AIFFCOMM");
  aiff.insert(aiff.end(), {0xFF, 0, 0, 0});
  const struct {
    const char *name;
    Bytes file;
    const char *refusal;  // null: left to libsndfile
    // From a stream, where it differs: before the data, libsndfile would
    // search a stream byte by byte for a name and read what it finds.
    const char *stream_refusal = nullptr;
  } cases[] = {
      {"a list past the end, 36 bytes",
       Bytes{'R', 'I', 'F', 'F', 0xB4, 1, 0, 0, 'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T', 'H', 0xFF, 0xFF, 0xFF,
             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF},
       "the LIST chunk at byte 12 claims 4294967112 bytes, past the end of the input (16 follow)"},
      {"a list past the end after the data",
       Riff({fmt, Chunk("data", mono), Chunk("LIST", {'I', 'N', 'F', 'O'}, 1 << 30)}), "the LIST chunk at byte 244 claims 1073741824 bytes"},
      {"an AIFF chunk past the end", aiff, "the COMM chunk at byte 12 claims 4278190080 bytes"},
      {"ten thousand empty chunks", Riff({many_chunks}), "more than 10000 chunks"},
      {"a list cut inside its header",
       Bytes{'R', 'I', 'F', 'F', 0xB4, 1, 0, 0, 'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T', '(', 't', 'o'},
       "the LIST chunk at byte 12 is cut inside its header"},
      {"plain", Riff({fmt, Chunk("data", mono)}), nullptr},
      {"data cut short", Riff({fmt, Chunk("data", mono, 100000)}), nullptr},
      {"unknown length", Riff({fmt, Chunk("data", mono, 0xFFFFFFFF)}), nullptr},
      {"zeros before the data", Riff({fmt, Bytes(4096, 0), Chunk("data", mono)}), nullptr,
       "no chunk name at byte 36, before the data chunk"},
      {"bytes that are no name before the data",
       Riff({fmt, Bytes{'<', '=', '>', '?', 1, 0, 0, 0, 0, 0, 2, 0, 16, 0}, Chunk("data", mono)}), nullptr,
       "no chunk name at byte 46, before the data chunk"},
      {"no RIFF", Bytes(64, 'x'), nullptr},
      {"empty", Bytes(), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFile file;
    WriteFile(file.path(), c.file);
    const FedPipe pipe(c.file);
    for (const std::string &path : {file.path(), pipe.path()}) {
      InputBytes bytes;
      std::string error;
      ASSERT_TRUE(bytes.Open(path, error)) << error;
      SCOPED_TRACE(bytes.is_stream() ? "stream" : "file");
      // A stream's walk ends at the audio data: what follows is not read.
      const char *refusal = bytes.is_stream() && c.stream_refusal != nullptr ? c.stream_refusal : c.refusal;
      const bool refused =
          refusal != nullptr && !(bytes.is_stream() && std::string(c.name).find("after") != std::string::npos);
      EXPECT_EQ(bytes.CheckLayout(error), !refused) << error;
      if (refused) {
        EXPECT_NE(error.find(refusal), std::string::npos) << error;
      }
    }
  }
}

// A stream whose header outgrows the part a stream keeps is refused, not
// skipped into the audio; texts are read whole up to their bound.
TEST(InputBytes, ReadsTextsToTheirBoundAndAStreamHeadToItsOwn) {
  const std::string comment(5000, 'c'), too_long(InputBytes::kMaxTextBytes + 1, 't');
  const Bytes fmt = Chunk("fmt ", Format(1, 1, 16)), data = Chunk("data", Pcm(100, 1));
  const Bytes big = Riff({fmt, Chunk("JUNK", Bytes(InputBytes::kStreamHeadBytes, 0)), data});
  {
    const FedPipe pipe(big);
    InputBytes stream;
    std::string error;
    ASSERT_TRUE(stream.Open(pipe.path(), error));
    EXPECT_FALSE(stream.CheckLayout(error));
    EXPECT_NE(error.find("a stream is read with at most 1 MiB before its audio data"), std::string::npos) << error;
  }
  test::TempFile file;
  WriteFile(file.path(), big);
  InputBytes whole;
  std::string error;
  ASSERT_TRUE(whole.Open(file.path(), error));
  EXPECT_TRUE(whole.CheckLayout(error)) << error;

  for (const std::string &text : {comment, too_long}) {
    WriteFile(file.path(), Riff({fmt, Info(text), data}));
    InputBytes bytes;
    ASSERT_TRUE(bytes.Open(file.path(), error));
    ASSERT_TRUE(bytes.CheckLayout(error)) << error;
    const InputBytes::Text *found = bytes.FindText("ICMT");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bytes, text.size() + 1);
    EXPECT_EQ(found->text, text.size() < InputBytes::kMaxTextBytes ? text : "");
    ASSERT_NE(bytes.FindText("INAM"), nullptr);
    EXPECT_EQ(bytes.FindText("INAM")->text, "A title");
  }
}

}  // namespace
}  // namespace vqf::tools
