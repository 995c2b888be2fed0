/*
 * Drives whole encoding sessions through StartSession, EncodeBlock and FinishSession, and checks
 * return codes, message texts and the bytes that reach a real descriptor. A session has to be
 * started before blocks are accepted, and finishing it writes the remaining frames and, where the
 * output allows it, patches the data size in the header. The tests read the file back and find the
 * header's end from its own size field, so they don't depend on the text chunks' lengths. Failure
 * cases cover bad settings, bad blocks, unwritable outputs and damaged codebook files.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "modes/codebook_writer.h"
#include "stream/vqf_header.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"
#include "train/bootstrap_codebooks.h"

namespace vqf {
namespace {

using test::Be32;
using test::ReadFileBytes;
using test::TempFile;

const char *const kCodebook = VQF_TEST_CODEBOOK;

const char kNoCopyright[] =
    "Nothing has been entered in the Copyright field.\nPlease enter the Copyright before encoding.\n\n"
    "Title: -> song name\nAuthor: -> artist name, etc.\nCopyright: -> name of copyright holder, etc.\n"
    "Comment: -> other data";

// One encoder state with settings that are valid for mono 8 kHz at 8 kbit/s. Tests change single
// settings before Start, and calling Start again reuses the same state, which is what the restart
// tests rely on.
struct Session {
  std::unique_ptr<EncoderState> state = std::make_unique<EncoderState>();
  VqfEncoderSettings settings = test::StartSettings(1, 8, 8);

  int Start(int fd, const char *codebook = kCodebook) {
    settings.codebookPath = codebook;
    return StartSession(*state, settings, DescriptorSink(fd));
  }
  const char *message() const { return state->status.LastMessage; }
};

// Uniform noise over the full 16-bit range, the same for the same seed: rng() % 65536 gives 0 to
// 65535, and subtracting 32768 gives -32768 to 32767.
std::vector<short> Noise(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<short> v(static_cast<std::size_t>(count));
  for (short &s : v) s = static_cast<short>(static_cast<int>(rng() % 65536) - 32768);
  return v;
}

TEST(Session, StartChecksRunInOrderWithTheirCodesAndTexts) {
  const std::string long_path(5000, 'p');
  struct Case {
    const char *name;
    std::function<void(VqfEncoderSettings &)> change;
    const char *codebook;
    int code;
    const char *text;
  } cases[] = {
      {"null title as empty, before empty copyright", [](VqfEncoderSettings &a) { a.title = nullptr, a.copyright = ""; },
       kCodebook, -113, "There is no 'Title' word.\nPlease write some 'Title' words before encoding."},
      {"empty title before empty copyright", [](VqfEncoderSettings &a) { a.title = "", a.copyright = ""; }, kCodebook,
       -113, "There is no 'Title' word.\nPlease write some 'Title' words before encoding."},
      {"empty copyright before channels", [](VqfEncoderSettings &a) { a.copyright = "", a.channels = 4; }, kCodebook,
       -114, kNoCopyright},
      {"null copyright as empty", [](VqfEncoderSettings &a) { a.copyright = nullptr; }, kCodebook, -114, kNoCopyright},
      {"channels before rate", [](VqfEncoderSettings &a) { a.channels = 3, a.rateCode = 9; }, kCodebook, -112,
       "Channel number is invalid."},
      {"no channels", [](VqfEncoderSettings &a) { a.channels = 0; }, kCodebook, -112, "Channel number is invalid."},
      {"mono 22 kHz at 48", [](VqfEncoderSettings &a) { a.rateCode = 22, a.bitrate = 48; }, kCodebook, -111,
       "Sampling frequency or bitrate or channel number is invalid."},
      {"rate before codebook path", [](VqfEncoderSettings &a) { a.rateCode = 12; }, "/nonexistent/TwinVQ2.cdb", -111,
       "Sampling frequency or bitrate or channel number is invalid."},
      {"missing codebook", [](VqfEncoderSettings &) {}, "/nonexistent/TwinVQ2.cdb", -102,
       "Invalid codebook file path.\n\nFiles required by this application were not found.\n"
       "Please un-install and then re-install."},
      {"codebook path too long", [](VqfEncoderSettings &) {}, long_path.c_str(), -102,
       "Invalid codebook file path.\n\nFiles required by this application were not found.\n"
       "Please un-install and then re-install."},
      {"no codebook path", [](VqfEncoderSettings &) {}, nullptr, -102,
       "Invalid codebook file path.\n\nFiles required by this application were not found.\n"
       "Please un-install and then re-install."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    TempFile out;
    c.change(s.settings);
    EXPECT_EQ(s.Start(out.fd(), c.codebook), c.code);
    EXPECT_STREQ(s.message(), c.text);
    EXPECT_EQ(s.state->StartedMarker, 0);
    EXPECT_TRUE(ReadFileBytes(out.path()).empty());  // nothing written
    // A refused start leaves the session unstarted, so a block is turned away with -1 before its
    // samples matter; the null pointer with count 0 would be accepted in a started session.
    EXPECT_EQ(EncodeBlock(*s.state, nullptr, 0), -1);
    EXPECT_STREQ(s.message(), "An error has already occurred in ORVencStart.");
  }
}

TEST(Session, PerChannelRateIsTheTotalHalvedDownward) {
  struct Case {
    // 97 kbit/s in stereo gives 97 / 2 = 48 per channel, so the header records 2 * 48 = 96. The
    // expected result of Start is the block size in samples over both channels, such as 2 * 2048 =
    // 4096.
    int channel_mode, rate, bitrate, result, comm_bitrate;
  } cases[] = {{1, 44, 97, 4096, 96}, {1, 22, 48, 2048, 48}, {0, 8, 8, 512, 8}, {0, 44, 48, 2048, 48}};
  for (const Case &c : cases) {
    Session s;
    TempFile out;
    s.settings.channels = c.channel_mode + 1, s.settings.rateCode = c.rate, s.settings.bitrate = c.bitrate;
    ASSERT_EQ(s.Start(out.fd()), c.result);
    EXPECT_EQ(s.state->status.ErrorFlag, 0);
    ASSERT_EQ(FinishSession(*s.state, nullptr, 0), 0);
    EXPECT_EQ(Be32(ReadFileBytes(out.path()), 28), static_cast<uint32_t>(c.comm_bitrate));
  }
}

// The file holds the header, then frames = calls + 3 of FrameBits each
// (the final block and two frames of silence), and DSIZ records one more
// than the whole bytes of frame data.
TEST(Session, EveryModeWritesCompleteFramesAndTheDataSize) {
  for (const test::ModeCase &c : test::AllModeCases()) {
    const ModeRecord &r = ModeRecordAt(c.record);
    SCOPED_TRACE(test::ModeCaseName(c));
    Session s;
    TempFile out;
    s.settings.channels = c.channel_mode + 1, s.settings.rateCode = r.SamplingRateCode;
    // The settings take the bitrate of all channels together, while the mode record holds it per
    // channel.
    s.settings.bitrate = r.BitratePerChannel * (c.channel_mode + 1);
    const int block = s.Start(out.fd());
    ASSERT_GT(block, 0) << s.message();
    const int calls = 4;
    const auto samples = Noise(block, 1);
    for (int i = 0; i < calls; ++i) ASSERT_EQ(EncodeBlock(*s.state, samples.data(), block), block);
    // The final block is a partial one, so the padding of a short block is exercised in every
    // mode.
    ASSERT_EQ(FinishSession(*s.state, samples.data(), block / 3), 0);

    const auto bytes = ReadFileBytes(out.path());
    // The big-endian size at offset 12 counts the chunks after the first 16 bytes; the last 4
    // bytes are the tag that precedes the frame data.
    const uint32_t header = 16 + Be32(bytes, 12) + 4;
    const uint64_t data_bits = uint64_t{calls + 3} * s.state->mode.FrameBits;
    // Frames follow each other without byte alignment, so only the end of the stream is rounded up
    // to a whole byte.
    EXPECT_EQ(bytes.size(), header + (data_bits + 7) / 8);
    // The DSIZ value sits 8 bytes before the frame data. With 7 frames of 512 bits, 3584 bits are
    // 448 bytes and the field holds 449.
    EXPECT_EQ(Be32(bytes, header - 8), data_bits / 8 + 1);
    EXPECT_EQ(std::string(bytes.begin() + header - 16, bytes.begin() + header - 12), "DSIZ");
  }
}

// Frames carry the decided window type: silence stays long, an attack is
// entered through a start window into short blocks.
TEST(Session, StreamCarriesTheWindowTypeOfEachFrame) {
  Session s;
  TempFile out;
  ASSERT_EQ(s.Start(out.fd()), 512);
  const std::vector<short> silence(512, 0);
  const auto burst = Noise(512, 9);
  const int calls = 16;
  // A single loud block amid digital silence, so there is just one attack and its position is
  // known.
  for (int i = 0; i < calls; ++i) ASSERT_EQ(EncodeBlock(*s.state, i == 10 ? burst.data() : silence.data(), 512), 512);
  ASSERT_EQ(FinishSession(*s.state, nullptr, 0), 0);

  const auto bytes = ReadFileBytes(out.path());
  const std::size_t header = 16 + Be32(bytes, 12) + 4;
  std::vector<int> types;
  for (int frame = 0; frame < calls + 3; ++frame) {
    test::BitReader reader(bytes, header);
    // Skips to the start of the frame: at this mode a frame is 512 bits. Only the reader's
    // position matters here, as the value returned keeps no more than the last 32 bits.
    reader.Read(frame * 512);
    // The window type is the first 4 bits of a frame.
    types.push_back(static_cast<int>(reader.Read(4)));
  }
  // The burst is block 10: coded by frame 11, detected a frame ahead.
  for (int frame = 0; frame < 10; ++frame) EXPECT_EQ(types[frame], 0) << frame;
  // Type 1 is the start window and type 2 the short blocks. The start window has to come one frame
  // before the burst, which is possible only because the decision looks a frame ahead.
  EXPECT_EQ(types[10], 1);
  EXPECT_EQ(types[11], 2);
  // The closing silence is long enough for the window type to have returned to long.
  EXPECT_EQ(types.back(), 0);
}

// A clock in the form the quantizer calls, with the time passed through the context pointer.
long FixedSeconds(void *context) { return *static_cast<long *>(context); }

// Encodes the signal as 22 kHz stereo with the quantizer's clock held at the given second and
// returns the whole file. Only full blocks are encoded; samples left over at the end are dropped.
std::vector<uint8_t> EncodeWithClock(long seconds, const std::vector<short> &signal) {
  Session s;
  TempFile out;
  s.settings.channels = 2, s.settings.rateCode = 22, s.settings.bitrate = 64;
  const int block = s.Start(out.fd());
  s.state->vq.clock = FixedSeconds;
  // Points at this function's own parameter, which stays alive until FinishSession has coded the
  // last frames.
  s.state->vq.clock_context = &seconds;
  for (std::size_t at = 0; at + block <= signal.size(); at += static_cast<std::size_t>(block))
    EXPECT_EQ(EncodeBlock(*s.state, signal.data() + at, block), block);
  EXPECT_EQ(FinishSession(*s.state, nullptr, 0), 0);
  return ReadFileBytes(out.path());
}

// The quantizer's draws are seeded from the clock: a fixed clock makes the
// whole file reproducible, another second changes the coded shapes.
TEST(Session, FixedClockReproducesTheFileByteForByte) {
  const auto signal = Noise(1024 * 12, 21);
  const auto first = EncodeWithClock(1767139200, signal);
  EXPECT_EQ(EncodeWithClock(1767139200, signal), first);
  // A difference of one second is enough, which also shows that the equality above does not come
  // from the clock being ignored.
  EXPECT_NE(EncodeWithClock(1767139201, signal), first);
}

TEST(Session, DataSizeIsPatchedRelativeToTheStartOffset) {
  Session s;
  TempFile out;
  // Moves the descriptor to offset 6 before the session starts, so a patch computed from the start
  // of the file would hit the wrong bytes.
  ASSERT_EQ(::write(out.fd(), "prefix", 6), 6);
  ASSERT_GT(s.Start(out.fd()), 0);
  ASSERT_EQ(FinishSession(*s.state, nullptr, 0), 0);
  const off_t end = ::lseek(out.fd(), 0, SEEK_CUR);
  const auto bytes = ReadFileBytes(out.path());
  EXPECT_EQ(end, static_cast<off_t>(bytes.size()));  // the patch left the offset alone
  const std::size_t header = 6 + 16 + Be32(bytes, 6 + 12) + 4;
  // No EncodeBlock call leaves just the three closing frames: 3 * 512 / 8 = 192 bytes, and the
  // field holds 193.
  EXPECT_EQ(Be32(bytes, header - 8), 3u * 512 / 8 + 1);
}

TEST(Session, AppendModeAndPipesKeepTheZeroDataSize) {
  {
    Session s;
    TempFile out;
    ASSERT_EQ(::write(out.fd(), "xy", 2), 2);
    // On Linux a positioned write to an O_APPEND descriptor still goes to the end of the file, so
    // patching here would add bytes after the frames instead of changing the header.
    const int fd = ::open(out.path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GT(s.Start(fd), 0);
    ASSERT_EQ(FinishSession(*s.state, nullptr, 0), 0);
    ::close(fd);
    const auto bytes = ReadFileBytes(out.path());
    const std::size_t header = 2 + 16 + Be32(bytes, 2 + 12) + 4;
    // The exact size shows that no patch was appended, and the next check that the placeholder 0
    // is still in the header.
    EXPECT_EQ(bytes.size(), header + 3 * 512 / 8);
    EXPECT_EQ(Be32(bytes, header - 8), 0u);
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<uint8_t> received;
    // The pipe is drained while the encoder writes, because a pipe holds a limited amount and a
    // full one would block the session.
    std::thread reader([&] {
      uint8_t chunk[512];
      ssize_t got;
      while ((got = ::read(fds[0], chunk, sizeof chunk)) > 0) received.insert(received.end(), chunk, chunk + got);
    });
    Session s;
    ASSERT_GT(s.Start(fds[1]), 0);
    ASSERT_EQ(FinishSession(*s.state, nullptr, 0), 0);
    ::close(fds[1]);
    // The reader's loop ends when read returns 0, which happens only once the write end is closed.
    // Joining before that close would wait forever.
    reader.join();
    ::close(fds[0]);
    const std::size_t header = 16 + Be32(received, 12) + 4;
    EXPECT_EQ(received.size(), header + 3 * 512 / 8);
    EXPECT_EQ(Be32(received, header - 8), 0u);
  }
}

// Refusal has to be free of side effects: neither call may write bits, set the sticky error or, in
// the case of FinishSession, end the session.
TEST(Session, BadBlocksAreRefusedAndTheSessionGoesOn) {
  Session s;
  TempFile out;
  ASSERT_EQ(s.Start(out.fd()), 512);
  const auto samples = Noise(600, 2);
  const uint64_t bits = s.state->writer.total_bits;
  struct Case {
    const short *samples;
    // A negative count, one sample more than the block of 512, and a null pointer that claims to
    // hold a sample.
    int count;
  } cases[] = {{samples.data(), -1}, {samples.data(), 513}, {nullptr, 1}};
  for (const Case &c : cases) {
    EXPECT_EQ(EncodeBlock(*s.state, c.samples, c.count), -414) << c.count;
    EXPECT_EQ(FinishSession(*s.state, c.samples, c.count), -414) << c.count;
    EXPECT_NE(std::strstr(s.message(), "Invalid sample block"), nullptr);
  }
  EXPECT_EQ(s.state->writer.total_bits, bits);
  EXPECT_EQ(s.state->status.ErrorFlag, 0);
  EXPECT_EQ(EncodeBlock(*s.state, samples.data(), 512), 512);
  // A null pointer is accepted when the count is 0.
  EXPECT_EQ(EncodeBlock(*s.state, nullptr, 0), 0);
  EXPECT_EQ(FinishSession(*s.state, samples.data(), 512), 0);
}

TEST(Session, StereoCountsAreWholeSampleFrames) {
  Session s;
  TempFile out;
  s.settings.channels = 2, s.settings.bitrate = 16;
  ASSERT_EQ(s.Start(out.fd()), 1024);
  const auto samples = Noise(1024, 3);
  // Counts are in single values, and a stereo sample frame takes two: 777 is cut to 776, and a
  // lone value makes no frame at all.
  EXPECT_EQ(EncodeBlock(*s.state, samples.data(), 777), 776);
  EXPECT_EQ(EncodeBlock(*s.state, samples.data(), 1), 0);
}

TEST(Session, NothingIsWrittenAfterTheFileIsComplete) {
  Session s;
  TempFile out;
  ASSERT_GT(s.Start(out.fd()), 0);
  ASSERT_EQ(FinishSession(*s.state, nullptr, 0), 0);
  const auto size = ReadFileBytes(out.path()).size();
  const auto samples = Noise(512, 4);
  // A finished session answers like one that was not started, with -1, rather than with the code
  // for an earlier write error.
  EXPECT_EQ(EncodeBlock(*s.state, samples.data(), 512), -1);
  EXPECT_STREQ(s.message(), "An error has already occurred in ORVencStart.");
  EXPECT_EQ(FinishSession(*s.state, samples.data(), 512), -1);
  EXPECT_EQ(ReadFileBytes(out.path()).size(), size);
}

TEST(Session, WriteFailuresAreStickyErrors) {
  // This Linux device can be opened for writing, but writes to it fail with a full-disk error.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    Session s;
    const std::string title(2000, 't');  // a header longer than one block reaches the device
    s.settings.title = title.c_str();
    EXPECT_EQ(s.Start(full), -311);
    EXPECT_STREQ(s.message(), "\nFile write error.");
  }
  {
    Session s;
    // The usual short header stays in the writer's buffer, so the start succeeds and the failure
    // shows up later.
    ASSERT_EQ(s.Start(full), 512);
    const auto samples = Noise(512, 5);
    int result = 0, frames = 0;
    while ((result = EncodeBlock(*s.state, samples.data(), 512)) > 0) ++frames;
    EXPECT_EQ(result, -413);
    // A frame takes 64 bytes, so 16 of them fill a 1024-byte block even without the header in
    // front. The failure must appear by then.
    EXPECT_LE(frames, 1024 / 64);  // the first full block fails
    EXPECT_STREQ(s.message(), "\nFile write error.");
    // The call that meets the failure returns -413; later calls see the remembered error and
    // return -411 without trying again.
    EXPECT_EQ(EncodeBlock(*s.state, samples.data(), 512), -411);
    EXPECT_EQ(FinishSession(*s.state, samples.data(), 512), -411);
  }
  {
    // The last partial block goes out at close: its failure is not success.
    Session s;
    ASSERT_EQ(s.Start(full), 512);
    EXPECT_EQ(FinishSession(*s.state, nullptr, 0), -413);
  }
  ::close(full);
}

// Each start takes the session's one writer afresh: refused starts and
// sessions abandoned without a finish leave nothing that a later start
// runs out of.
TEST(Session, StartsAfterFailedAndAbandonedOnesStillStart) {
  Session s;
  TempFile out;
  s.settings.channels = 8;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.Start(out.fd()), -112);
  s.settings.channels = 1;
  // None of these sessions is finished, yet each start must succeed on the same state.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.Start(out.fd()), 512) << i;
}

TEST(Session, CodebookFailuresGiveTheirCodes) {
  auto bytes = SerializeCodebookDatabase(BootstrapDatabase());
  TempFile bad_tag, cut;
  // Damages the first byte of the file's tag, which is put back before the second, shortened file
  // is made.
  bytes[0] = 'X';
  test::WriteFileBytes(bad_tag.path(), bytes);
  bytes[0] = 'T';
  bytes.resize(bytes.size() - 1);  // the last mode's last table (44/48)
  test::WriteFileBytes(cut.path(), bytes);

  Session s;
  TempFile out;
  EXPECT_EQ(s.Start(out.fd(), bad_tag.path().c_str()), -203);
  EXPECT_STREQ(s.message(),
               "Files required by the encoder were not found. (cdbk2)\nPlease un-install and then re-install.\n"
               "ERROR: Can't read codebook file correctly.\n");
  // Only the mode whose table was cut notices the missing byte, so the settings switch to it.
  s.settings.rateCode = 44, s.settings.bitrate = 48;
  EXPECT_EQ(s.Start(out.fd(), cut.path().c_str()), -204);
  EXPECT_STREQ(s.message(),
               "Files required by the encoder were not found. (cdbk2)\nPlease un-install and then re-install.\n");
  // The same state starts normally with an intact codebook, so a failed load leaves nothing behind
  // that blocks it.
  EXPECT_EQ(s.Start(out.fd()), 2048);
}

TEST(Session, ModeTablesAreKeptForTheSameMode) {
  Session s;
  TempFile out;
  ASSERT_GT(s.Start(out.fd()), 0);
  EXPECT_TRUE(s.state->mode_tables_rebuilt);
  ASSERT_GT(s.Start(out.fd()), 0);
  // The second start has the same mode and may reuse the tables; the change of rate and bitrate
  // below must rebuild them.
  EXPECT_FALSE(s.state->mode_tables_rebuilt);
  s.settings.rateCode = 11, s.settings.bitrate = 10;
  ASSERT_GT(s.Start(out.fd()), 0);
  EXPECT_TRUE(s.state->mode_tables_rebuilt);
}

TEST(Session, ModuleCodebookPathSitsBesideTheExecutable) {
  char path[kCodebookPathSize];
  ASSERT_TRUE(ModuleCodebookPath(path, sizeof path));
  char exe[PATH_MAX] = {};
  // readlink does not terminate its result. The zeroed array, with one byte held back, does.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string expected(exe);
  expected = expected.substr(0, expected.rfind('/') + 1) + "TwinVQ2.cdb";
  EXPECT_EQ(std::string(path), expected);
  // Eight bytes can't hold even the file name, so the call must report failure.
  EXPECT_FALSE(ModuleCodebookPath(path, 8));
}

}  // namespace
}  // namespace vqf
