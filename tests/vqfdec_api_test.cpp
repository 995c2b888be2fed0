// The decoder's C interface on files made here from a good one: what each
// malformed file must give, that the data size's forms decode alike, that
// damaged files never crash, and that decoders on two threads do not
// disturb each other.
#include "vqf/vqfdec.h"
#include "vqf/vqfencoder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/decoder_test_support.h"
#include "tests/test_support.h"

namespace vqf {
namespace {

using Decoder = std::unique_ptr<VqfDecoder, void (*)(VqfDecoder *)>;
Decoder NewDecoder() { return Decoder(VqfDecoderCreate(), VqfDecoderDestroy); }

constexpr int kModeRecord8k8 = 0;
constexpr int kModeRecord44k48 = 8;

// 8 kHz mono, 10 whole blocks and a partial one: 13 frames of 512 bits (64
// bytes). Texts "title", "", "copyright", "clip" (".vqf" appended),
// "author", "": NAME at 40, COMT 53, "(c) " 61, FILE 78, AUTH 94, ALBM 108,
// CBID 116 (identity at 124), DSIZ 132 (value at 140), DATA at 144, frames
// from 148, 980 bytes.
const std::vector<uint8_t> &GoodFile() {
  static const std::vector<uint8_t> file =
      test::EncodeClip(kModeRecord8k8, 0, test::SyntheticMusic(8000, 1, 10.4 * 512 / 8000, 3), false).file;
  return file;
}

void PutBe32(std::vector<uint8_t> &b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutText(std::vector<uint8_t> &b, std::size_t at, const char *text) {
  std::memcpy(b.data() + at, text, std::strlen(text));
}

struct Outcome {
  int code;  // the open's code, or the decoding's last code
  std::string message;
  int blocks;  // delivered before the end or the fault
};

Outcome DecodeAll(const std::vector<uint8_t> &file, const char *codebook) {
  Decoder d = NewDecoder();
  Outcome out{VqfDecoderOpenMemory(d.get(), file.data(), file.size(), codebook), "", 0};
  if (out.code == 0) {
    const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(d.get()));
    std::vector<short> pcm(frame_length * static_cast<std::size_t>(VqfDecoderChannels(d.get())));
    while ((out.code = VqfDecodeShort(d.get(), pcm.data(), frame_length)) > 0) ++out.blocks;
  }
  out.message = VqfDecoderMessage(d.get());
  return out;
}

TEST(VqfdecMalformed, EachFaultGivesItsCodeAndNamesWhere) {
  const std::vector<uint8_t> &good = GoodFile();
  ASSERT_EQ(good.size(), 980u);
  ASSERT_EQ(std::string(good.begin() + 144, good.begin() + 148), "DATA");
  test::TempFile not_a_database;
  test::WriteFileBytes(not_a_database.path(), good);
  const std::string wrong = not_a_database.path();

  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *codebook;
    int code;
    int blocks;
    std::string message;
  } cases[] = {
      {"empty file", [](auto &b) { b.clear(); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "truncated header: the file has 0 bytes, too few for the magic"},
      {"cut in the fixed part", [](auto &b) { b.resize(10); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "truncated header: the file has 10 bytes, too few for the version and header size"},
      {"cut in the chunks", [](auto &b) { b.resize(60); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "header size 128 at byte 12 runs past the end of the file (60 bytes): the DATA tag would be at byte 144"},
      {"bad magic", [](auto &b) { PutText(b, 0, "RIFF"); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "bad magic at byte 0: 'RIFF' (a VQF file starts with 'TWIN')"},
      {"other version", [](auto &b) { PutText(b, 4, "00052200"); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "unsupported version '00052200' at byte 4 (this decoder reads 97012000)"},
      {"chunk length past the end of the file", [](auto &b) { PutBe32(b, 44, 0x7fffffff); }, nullptr,
       VQFDEC_ERR_HEADER, 0, "chunk 'NAME' at byte 40: length 2147483647 runs past the end of the file (980 bytes)"},
      {"chunk length past the header", [](auto &b) { PutBe32(b, 44, 200); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "chunk 'NAME' at byte 40: length 200 runs past the header's end at byte 144"},
      {"header size too small", [](auto &b) { PutBe32(b, 12, 126); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "chunk 'DSIZ' at byte 132: length 4 runs past the header's end at byte 142"},
      {"chunk head cut by the header's end", [](auto &b) { PutBe32(b, 136, 3); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "chunk at byte 143: its tag and length are cut by the header's end at byte 144"},
      {"no COMM chunk", [](auto &b) { PutText(b, 16, "COMX"); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "no COMM chunk in the header (bytes 16 to 144)"},
      {"no such rate", [](auto &b) { PutBe32(b, 32, 12); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "chunk 'COMM' at byte 16: 12 kHz at 8 kbit/s mono is not one of the 18 modes"},
      {"no such bit rate at the rate", [](auto &b) { PutBe32(b, 32, 22), PutBe32(b, 28, 48); }, nullptr,
       VQFDEC_ERR_HEADER, 0, "chunk 'COMM' at byte 16: 22 kHz at 48 kbit/s mono is not one of the 18 modes"},
      {"odd total for stereo", [](auto &b) { PutBe32(b, 24, 1), PutBe32(b, 28, 17); }, nullptr, VQFDEC_ERR_HEADER,
       0, "chunk 'COMM' at byte 16: 8 kHz at 17 kbit/s stereo is not one of the 18 modes"},
      {"channel mode 2", [](auto &b) { PutBe32(b, 24, 2); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "chunk 'COMM' at byte 16: channel mode 2 is not 0 (mono) or 1 (stereo)"},
      {"DSIZ of the wrong length", [](auto &b) { PutBe32(b, 136, 0), PutBe32(b, 12, 124); }, nullptr,
       VQFDEC_ERR_HEADER, 0, "chunk 'DSIZ' at byte 132: length 0, must be 4"},
      {"CBID of the wrong length", [](auto &b) { PutBe32(b, 120, 16), PutBe32(b, 12, 124); }, nullptr,
       VQFDEC_ERR_HEADER, 0, "chunk 'CBID' at byte 116: length 16, must be 8"},
      {"no DATA tag", [](auto &b) { PutText(b, 144, "DATX"); }, nullptr, VQFDEC_ERR_HEADER, 0,
       "no DATA tag at byte 144 (16 + header size 128): found 'DATX'"},
      {"missing codebook database", [](auto &) {}, "/nonexistent/TwinVQ2.cdb", VQFDEC_ERR_CODEBOOK, 0,
       "codebook database '/nonexistent/TwinVQ2.cdb': No such file or directory"},
      {"wrong codebook database", [](auto &) {}, wrong.c_str(), VQFDEC_ERR_CODEBOOK, 0,
       "codebook database '" + wrong +
           "': no complete tables for 8 kHz at 8 kbit/s per channel (not a codebook database, cut short, or made "
           "for other modes)"},
      // Frame 4 starts at byte 148 + 4 x 64; frames 2 and 3 gave blocks 0 and 1.
      {"window type above 8", [](auto &b) { b[404] = static_cast<uint8_t>(0xb0 | (b[404] & 0x0f)); }, nullptr,
       VQFDEC_ERR_FRAME, 2, "frame 4 at byte 404 (bit 3232): window type 11 is above 8"},
      {"truncated last frame", [](auto &b) { b.resize(970); }, nullptr, VQFDEC_ERR_TRUNCATED, 10,
       "frame 12 of 13 is truncated: it needs bytes 916 to 979 (bit 7328 to 7839) but the file ends at byte 970"},
      {"truncated last frame, no data size", [](auto &b) { PutBe32(b, 140, 0), b.resize(970); }, nullptr,
       VQFDEC_ERR_TRUNCATED, 10,
       "frame 12 of 13 is truncated: it needs bytes 916 to 979 (bit 7328 to 7839) but the file ends at byte 970"},
      {"data size past the end", [](auto &b) { PutBe32(b, 140, 833 + 64); }, nullptr, VQFDEC_ERR_TRUNCATED, 11,
       "frame 13 of 14 is truncated: it needs bytes 980 to 1043 (bit 7840 to 8351) but the file ends at byte 980"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = good;
    c.damage(file);
    const Outcome out = DecodeAll(file, c.codebook != nullptr ? c.codebook : VQF_TEST_CODEBOOK);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.blocks, c.blocks);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(VqfdecMalformed, DecodingStaysStoppedAtAFault) {
  std::vector<uint8_t> file = GoodFile();
  file.resize(954);
  Decoder d = NewDecoder();
  ASSERT_EQ(VqfDecoderOpenMemory(d.get(), file.data(), file.size(), VQF_TEST_CODEBOOK), 0);
  std::vector<short> pcm(512);
  while (VqfDecodeShort(d.get(), pcm.data(), 512) > 0) {
  }
  EXPECT_EQ(VqfDecodeShort(d.get(), pcm.data(), 512), VQFDEC_ERR_TRUNCATED);
  EXPECT_EQ(VqfDecodeShort(d.get(), pcm.data(), 511), VQFDEC_ERR_ARGUMENT);
}

// A pipe's DSIZ of 0, a header without DSIZ, bytes after the frames that
// DSIZ leaves out, and a DSIZ too small for any finished file (a damaged
// one, taken as 0) all decode to the same samples.
TEST(VqfdecDataSize, EveryFormDecodesTheSameFrames) {
  const std::vector<uint8_t> &good = GoodFile();
  const std::vector<short> expected = test::DecodeThroughLibrary(good);
  EXPECT_EQ(expected.size(), 11u * 512);

  std::vector<uint8_t> zero = good;
  PutBe32(zero, 140, 0);
  std::vector<uint8_t> one = good;
  PutBe32(one, 140, 1);
  std::vector<uint8_t> two_frames = good;
  PutBe32(two_frames, 140, 2 * 64 + 1);
  std::vector<uint8_t> absent = good;
  absent.erase(absent.begin() + 132, absent.begin() + 144);
  PutBe32(absent, 12, 116);
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), 200, 0xff);
  for (const auto *file : {&zero, &absent, &trailing, &one, &two_frames})
    EXPECT_EQ(test::DecodeThroughLibrary(*file), expected);

  Decoder d = NewDecoder();
  ASSERT_EQ(VqfDecoderOpenMemory(d.get(), absent.data(), absent.size(), VQF_TEST_CODEBOOK), 0);
  EXPECT_EQ(VqfDecoderDataSizeField(d.get()), -1);
  EXPECT_EQ(VqfDecoderFrameCount(d.get()), 13);
}

TEST(VqfdecHeader, ReportsTheModeTextsAndChunks) {
  const std::vector<uint8_t> &good = GoodFile();
  Decoder d = NewDecoder();
  ASSERT_EQ(VqfDecoderOpenMemory(d.get(), good.data(), good.size(), VQF_TEST_CODEBOOK), 0);
  EXPECT_EQ(VqfDecoderChannels(d.get()), 1);
  EXPECT_EQ(VqfDecoderSampleRate(d.get()), 8000);
  EXPECT_EQ(VqfDecoderBitrate(d.get()), 8);
  EXPECT_EQ(VqfDecoderFrameBits(d.get()), 512);
  EXPECT_EQ(VqfDecoderFrameCount(d.get()), 13);
  EXPECT_EQ(VqfDecoderDataSizeField(d.get()), 833);
  EXPECT_EQ(VqfDecoderDataBytes(d.get()), 832);
  int length = -1;
  EXPECT_STREQ(VqfDecoderText(d.get(), "FILE", &length), "clip.vqf");
  EXPECT_EQ(length, 8);
  EXPECT_STREQ(VqfDecoderText(d.get(), "(c) ", nullptr), "copyright");
  EXPECT_STREQ(VqfDecoderText(d.get(), "COMT", nullptr), "");
  EXPECT_EQ(VqfDecoderText(d.get(), "YEAR", nullptr), nullptr);
  const char *tags[] = {"COMM", "NAME", "COMT", "(c) ", "FILE", "AUTH", "ALBM", "CBID", "DSIZ"};
  const long long offsets[] = {16, 40, 53, 61, 78, 94, 108, 116, 132};
  ASSERT_EQ(VqfDecoderChunkCount(d.get()), 9);
  for (int i = 0; i < 9; ++i) {
    char tag[5];
    long long offset = 0, chunk_length = 0;
    ASSERT_EQ(VqfDecoderChunk(d.get(), i, tag, &offset, &chunk_length), 0);
    EXPECT_STREQ(tag, tags[i]);
    EXPECT_EQ(offset, offsets[i]);
  }
  EXPECT_EQ(VqfDecoderChunk(d.get(), 9, nullptr, nullptr, nullptr), VQFDEC_ERR_ARGUMENT);
  EXPECT_EQ(VqfDecoderWindowType(d.get(), 13), VQFDEC_ERR_TRUNCATED);
}

// A descriptor is read to its end, a pipe as well as a file; one that
// cannot be read is named in the message.
TEST(VqfdecHeader, OpensFromAPipeAndNamesAnUnreadableDescriptor) {
  const std::vector<uint8_t> &good = GoodFile();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < good.size();) {
      const ssize_t put = ::write(ends[1], good.data() + at, std::min<std::size_t>(100, good.size() - at));
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    ::close(ends[1]);
  });
  Decoder d = NewDecoder();
  EXPECT_EQ(VqfDecoderOpenFd(d.get(), ends[0], VQF_TEST_CODEBOOK), 0) << VqfDecoderMessage(d.get());
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(VqfDecoderFrameCount(d.get()), 13);

  EXPECT_EQ(VqfDecoderOpenFd(d.get(), -1, VQF_TEST_CODEBOOK), VQFDEC_ERR_READ);
  EXPECT_STREQ(VqfDecoderMessage(d.get()), "reading descriptor -1 at byte 0: Bad file descriptor");
  EXPECT_EQ(VqfDecoderChannels(d.get()), VQFDEC_ERR_NOT_OPEN);
}

// A pipe holding bytes, its write end left open (nothing more comes, but
// no end either) unless close_writer.
struct Pipe {
  int ends[2] = {-1, -1};
  std::thread writer;
  Pipe(const std::vector<uint8_t> &bytes, bool close_writer) {
    EXPECT_EQ(::pipe(ends), 0);
    writer = std::thread([this, &bytes, close_writer] {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(ends[1], bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
      if (close_writer) ::close(ends[1]);
    });
  }
  ~Pipe() {
    ::close(ends[0]);
    writer.join();
  }
};

struct Decoded {
  std::vector<short> samples;
  int end_code = 0;
  long long frames_at_open = 0, frames_at_end = 0, data_bytes_at_end = 0;
  int length_known_at_open = -9, length_known_at_end = -9;
};

Decoded DecodeOpened(VqfDecoder *d) {
  Decoded out;
  out.frames_at_open = VqfDecoderFrameCount(d);
  out.length_known_at_open = VqfDecoderLengthKnown(d);
  const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(d));
  const int channels = VqfDecoderChannels(d);
  std::vector<short> pcm(frame_length * static_cast<std::size_t>(channels));
  int got;
  while ((got = VqfDecodeShort(d, pcm.data(), frame_length)) > 0)
    out.samples.insert(out.samples.end(), pcm.begin(), pcm.begin() + got * channels);
  out.end_code = got;
  out.frames_at_end = VqfDecoderFrameCount(d);
  out.data_bytes_at_end = VqfDecoderDataBytes(d);
  out.length_known_at_end = VqfDecoderLengthKnown(d);
  return out;
}

// Memory, a regular file (whose descriptor the caller closes at once) and
// a pipe (read forward) decode to the same samples, with or without a data
// size; a pipe's length is known once it has been read to its end.
TEST(VqfdecInput, MemoryFileAndPipeDecodeAlike) {
  std::vector<uint8_t> zero = GoodFile();
  PutBe32(zero, 140, 0);
  std::vector<uint8_t> damaged = GoodFile();  // DSIZ 1: no finished file's
  PutBe32(damaged, 140, 1);
  for (const std::vector<uint8_t> *file : {&GoodFile(), static_cast<const std::vector<uint8_t> *>(&zero),
                                           static_cast<const std::vector<uint8_t> *>(&damaged)}) {
    const bool sized = file == &GoodFile();
    SCOPED_TRACE(sized ? "with DSIZ" : file == &zero ? "DSIZ 0" : "DSIZ 1");
    Decoder d = NewDecoder();
    ASSERT_EQ(VqfDecoderOpenMemory(d.get(), file->data(), file->size(), VQF_TEST_CODEBOOK), 0);
    const Decoded memory = DecodeOpened(d.get());
    EXPECT_EQ(memory.samples.size(), 11u * 512);
    EXPECT_EQ(memory.length_known_at_open, 1);

    test::TempFile temp;
    test::WriteFileBytes(temp.path(), *file);
    const int fd = ::open(temp.path().c_str(), O_RDONLY);
    ASSERT_EQ(VqfDecoderOpenFd(d.get(), fd, VQF_TEST_CODEBOOK), 0) << VqfDecoderMessage(d.get());
    ::close(fd);
    const Decoded regular = DecodeOpened(d.get());
    EXPECT_EQ(regular.samples, memory.samples);
    EXPECT_EQ(regular.length_known_at_open, 1);
    EXPECT_EQ(regular.frames_at_open, 13);

    Pipe pipe(*file, true);
    ASSERT_EQ(VqfDecoderOpenFd(d.get(), pipe.ends[0], VQF_TEST_CODEBOOK), 0) << VqfDecoderMessage(d.get());
    const Decoded piped = DecodeOpened(d.get());
    EXPECT_EQ(piped.samples, memory.samples);
    EXPECT_EQ(piped.end_code, 0);
    EXPECT_EQ(piped.length_known_at_open, 0);  // only the header has been asked for
    if (sized) {
      EXPECT_EQ(piped.frames_at_open, 13);
    }
    EXPECT_EQ(piped.frames_at_end, 13);
    EXPECT_EQ(piped.data_bytes_at_end, 832);
    EXPECT_EQ(piped.length_known_at_end, sized ? 0 : 1);  // DSIZ ended decoding before the pipe's end
  }
}

// What is not a VQF stream is refused from its first bytes: neither the
// end of the pipe nor the megabytes a header size claims are waited for.
TEST(VqfdecInput, ANonVqfStreamIsRefusedFromItsFirstBytes) {
  std::vector<uint8_t> huge_header(GoodFile().begin(), GoodFile().begin() + 16);
  PutBe32(huge_header, 12, 0x00200000);
  struct Case {
    std::vector<uint8_t> bytes;
    const char *message;
  } cases[] = {
      {std::vector<uint8_t>(16, 0), "bad magic at byte 0: '?\?\?\?' (a VQF file starts with 'TWIN')"},
      {huge_header, "header size 2097152 at byte 12: the DATA tag would be at byte 2097168, past the 1048576 bytes "
                    "of header this decoder reads"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Pipe pipe(c.bytes, false);
    Decoder d = NewDecoder();
    EXPECT_EQ(VqfDecoderOpenFd(d.get(), pipe.ends[0], VQF_TEST_CODEBOOK), VQFDEC_ERR_HEADER);
    EXPECT_STREQ(VqfDecoderMessage(d.get()), c.message);
    ::close(pipe.ends[1]);
  }
}

// A pipe is read forward: a frame skipped past by VqfDecoderWindowType can
// no longer be read, and decoding says so.
TEST(VqfdecInput, APipeCannotGoBack) {
  // About 130 KB: more than the window a forward stream keeps.
  const std::vector<uint8_t> file =
      test::EncodeClip(kModeRecord44k48, 1, test::SyntheticMusic(44100, 2, 11.0, 5), false).file;
  ASSERT_GT(file.size(), 128u * 1024);
  Pipe pipe(file, true);
  Decoder d = NewDecoder();
  ASSERT_EQ(VqfDecoderOpenFd(d.get(), pipe.ends[0], VQF_TEST_CODEBOOK), 0) << VqfDecoderMessage(d.get());
  const long long last = VqfDecoderFrameCount(d.get()) - 1;
  EXPECT_GE(VqfDecoderWindowType(d.get(), last), 0);
  EXPECT_EQ(VqfDecoderWindowType(d.get(), 0), VQFDEC_ERR_READ);
  const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(d.get()));
  std::vector<short> pcm(frame_length * static_cast<std::size_t>(VqfDecoderChannels(d.get())));
  EXPECT_EQ(VqfDecodeShort(d.get(), pcm.data(), frame_length), VQFDEC_ERR_READ);
  EXPECT_STREQ(VqfDecoderMessage(d.get()), "frame 0 at byte 148: the stream is read forward and has passed it");
}

// Seeded damage anywhere: random bytes overwritten, the file cut short.
// Every outcome is a code of the interface and decoding ends.
TEST(VqfdecMalformed, RandomDamageNeverCrashes) {
  const std::vector<uint8_t> &good = GoodFile();
  const unsigned seed = 8128;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> file = good;
    const int hits = 1 + static_cast<int>(rng() % 4);
    for (int h = 0; h < hits; ++h) {
      // Mostly the header, where the lengths are.
      const std::size_t at = rng() % 2 ? rng() % 140 : rng() % file.size();
      file[at] = static_cast<uint8_t>(rng());
    }
    if (rng() % 3 == 0) file.resize(rng() % (file.size() + 1));
    const Outcome out = DecodeAll(file, VQF_TEST_CODEBOOK);
    // A changed identity names tables that are not at hand.
    const bool known = out.code == 0 || out.code == VQFDEC_ERR_HEADER || out.code == VQFDEC_ERR_FRAME ||
                       out.code == VQFDEC_ERR_TRUNCATED || out.code == VQFDEC_ERR_CODEBOOK;
    EXPECT_TRUE(known) << "trial " << trial << ": " << out.code << " " << out.message;
  }
}

// Two decoders on two threads, on files of two modes, give what one after
// the other gives.
TEST(VqfdecThreads, TwoDecodersAtOnceMatchOneAfterTheOther) {
  const std::vector<uint8_t> first = GoodFile();
  const std::vector<uint8_t> second =
      test::EncodeClip(kModeRecord44k48, 1, test::MusicClip(44100, 2, 1.5), false).file;
  const std::vector<short> first_alone = test::DecodeThroughLibrary(first), second_alone = test::DecodeThroughLibrary(second);
  std::vector<short> first_together, second_together, first_again;
  std::thread a([&] { first_together = test::DecodeThroughLibrary(first); });
  std::thread b([&] { second_together = test::DecodeThroughLibrary(second); });
  std::thread c([&] { first_again = test::DecodeThroughLibrary(first); });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first_together, first_alone);
  EXPECT_EQ(first_again, first_alone);
  EXPECT_EQ(second_together, second_alone);
  EXPECT_FALSE(second_alone.empty());
}

}  // namespace
}  // namespace vqf

namespace vqf {
namespace {

// The stream decoder's floats are full scale at +-1.0, as the encoder's
// input: each is the 16-bit sample over 32768 before rounding, so it
// rounds to the 16-bit decoder's value wherever that is not saturated,
// in sample frames of the frame length on both calls.
TEST(VqfdecStyle, FloatsAreFullScaleAtOneAndRoundToTheShorts) {
  const std::vector<uint8_t> &file = GoodFile();
  Decoder shorts = NewDecoder(), floats = NewDecoder();
  ASSERT_EQ(VqfDecoderOpenMemory(shorts.get(), file.data(), file.size(), VQF_TEST_CODEBOOK), 0);
  ASSERT_EQ(VqfDecoderOpenMemory(floats.get(), file.data(), file.size(), VQF_TEST_CODEBOOK), 0);
  const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(shorts.get()));
  ASSERT_EQ(frame_length, 512u);
  std::vector<short> s(frame_length);
  std::vector<float> f(frame_length);
  int blocks = 0;
  float largest = 0.f;
  for (;;) {
    const int got_short = VqfDecodeShort(shorts.get(), s.data(), frame_length);
    const int got_float = VqfDecodeFloat(floats.get(), f.data(), frame_length);
    ASSERT_EQ(got_short, got_float);
    if (got_short <= 0) break;
    ASSERT_EQ(static_cast<std::size_t>(got_short), frame_length);
    ++blocks;
    for (std::size_t i = 0; i < frame_length; ++i) {
      largest = std::max(largest, std::fabs(f[i]));
      if (std::fabs(f[i]) < 32767.f / 32768.f) {
        EXPECT_EQ(std::lround(f[i] * 32768.f), s[i]) << "block " << blocks;
      }
    }
  }
  EXPECT_EQ(blocks, 11);
  EXPECT_GT(largest, 0.05f);  // the music is not silence
  EXPECT_LT(largest, 1.5f);   // nor at the 16-bit scale
}

// No code of the decoder means something else in the encoder's interface.
TEST(VqfdecStyle, ErrorCodesAreDistinctFromTheEncoders) {
  const int decoder_codes[] = {VQFDEC_ERR_ARGUMENT, VQFDEC_ERR_NOT_OPEN, VQFDEC_ERR_READ,  VQFDEC_ERR_MEMORY,
                               VQFDEC_ERR_HEADER,   VQFDEC_ERR_CODEBOOK, VQFDEC_ERR_FRAME, VQFDEC_ERR_TRUNCATED};
  const int encoder_codes[] = {VQF_ERR_NOT_STARTED,  VQF_ERR_CODEBOOK_PATH, VQF_ERR_NULL_POINTER, VQF_ERR_MODE,
                               VQF_ERR_CHANNEL_MODE, VQF_ERR_NO_TITLE,      VQF_ERR_NO_COPYRIGHT, VQF_ERR_CHOICES,
                               VQF_ERR_EFFORT,       VQF_ERR_SEED,          VQF_ERR_REENTERED,    VQF_ERR_NO_WRITER,
                               VQF_ERR_MODE_CONSTANT, VQF_ERR_LSP_CODEBOOK, VQF_ERR_STAGE_INIT,  VQF_ERR_HEADER_WRITE,
                               VQF_ERR_INPUT,        VQF_ERR_ANALYSIS,      VQF_ERR_WRITE,        VQF_ERR_BAD_BLOCK};
  for (int d : decoder_codes)
    for (int e : encoder_codes) EXPECT_NE(d, e);
}

}  // namespace
}  // namespace vqf
