// The exported interface, linked as a host links it: the shared library
// finds TwinVQ2.cdb in its own directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vqf/vqfenc.h"

namespace {

TEST(ExportedInterface, EncodesAFileWithTheDatabaseBesideTheLibrary) {
  std::string path = ::testing::TempDir() + "vqf-api-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  char album[8] = "album";
  EXPECT_EQ(EncodeFrame(nullptr, 0), VQF_ERR_NOT_STARTED);
  const int block = StartEncoding(fd, 1, 44, 96, 8, "title", "author", "(c) us", "comment", "song.wav", album);
  ASSERT_EQ(block, 4096) << EncoderLastMessage();
  std::vector<short> samples(4096);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 977) % 20000 - 10000);
  EXPECT_EQ(EncodeFrame(samples.data(), block), block);
  EXPECT_EQ(EncodeLastFrame(0, samples.data(), block), 0);
  EXPECT_EQ(EncodeFrame(samples.data(), block), VQF_ERR_NOT_STARTED);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ::close(fd);
  ::unlink(path.c_str());
  // Header: 16 + H + 4 bytes with H = 5 + 7 + 40 + (6 + 8) + (12 + 8) + (6 + 8) + 8 + 12;
  // then 4 frames of 4458 bits.
  EXPECT_EQ(info.st_size, 16 + 120 + 4 + (4 * 4458 + 7) / 8);
}

TEST(ExportedInterface, FailureTextsReachTheHost) {
  char album[1] = "";
  EXPECT_EQ(StartEncoding(1, 0, 8, 8, 8, "t", "", "", "", "", album), VQF_ERR_NO_COPYRIGHT);
  EXPECT_NE(std::strstr(EncoderLastMessage(), "Copyright"), nullptr);
}

// What only the exported start checks: no text pointer may be null (before
// the title is looked at, and before the album buffer is emptied), and
// channelMode is 0 or 1; every start that passes the pointers empties the
// album.
TEST(ExportedInterface, StartChecksPointersAndChannelModeAndEmptiesTheAlbum) {
  const char *const kNull = nullptr;
  struct Case {
    const char *name;
    const char *title;
    bool album_given;
    int channel_mode;
    int code;
    const char *text;
    bool album_emptied;
  } cases[] = {
      {"null title", kNull, true, 0, VQF_ERR_NULL_POINTER, "Null pointer", false},
      {"null album before empty title", "", false, 0, VQF_ERR_NULL_POINTER, "Null pointer", false},
      {"empty title", "", true, 0, VQF_ERR_NO_TITLE, "There is no 'Title' word.", true},
      {"channel mode 2", "t", true, 2, VQF_ERR_CHANNEL_MODE, "Channel number is invalid.", true},
      {"channel mode -1", "t", true, -1, VQF_ERR_CHANNEL_MODE, "Channel number is invalid.", true},
      {"channel mode of the largest int", "t", true, 2147483647, VQF_ERR_CHANNEL_MODE, "Channel number is invalid.",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char album[8] = "album";
    EXPECT_EQ(StartEncoding(1, c.channel_mode, 8, 8, 8, c.title, "", "c", "", "", c.album_given ? album : nullptr),
              c.code);
    EXPECT_EQ(std::strncmp(EncoderLastMessage(), c.text, std::strlen(c.text)), 0) << EncoderLastMessage();
    EXPECT_STREQ(album, c.album_emptied ? "" : "album");
    EXPECT_EQ(EncodeFrame(nullptr, 0), VQF_ERR_NOT_STARTED);
  }
}

// The tuned choices write the same layout; an unknown choices value is
// refused before anything else is checked.
TEST(ExportedInterface, ChoicesKeepTheLayoutAndUnknownOnesAreRefused) {
  char album[1] = "";
  EXPECT_EQ(StartEncodingWithChoices(2, 1, 0, 8, 8, 8, "t", "", "", "", "", album), VQF_ERR_CHOICES);
  EXPECT_NE(std::strstr(EncoderLastMessage(), "choices"), nullptr);
  EXPECT_EQ(EncodeFrame(nullptr, 0), VQF_ERR_NOT_STARTED);

  off_t sizes[2];
  for (int choices : {VQF_CHOICES_REFERENCE, VQF_CHOICES_TUNED}) {
    std::string path = ::testing::TempDir() + "vqf-api-XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    const int block = StartEncodingWithChoices(choices, fd, 1, 44, 96, 16, "title", "", "(c) us", "", "x", album);
    ASSERT_EQ(block, 4096) << EncoderLastMessage();
    std::vector<short> samples(4096);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 977) % 20000 - 10000);
    EXPECT_EQ(EncodeFrame(samples.data(), block), block);
    EXPECT_EQ(EncodeLastFrame(0, samples.data(), block), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    sizes[choices] = info.st_size;
    ::close(fd);
    ::unlink(path.c_str());
  }
  EXPECT_EQ(sizes[VQF_CHOICES_TUNED], sizes[VQF_CHOICES_REFERENCE]);
}

}  // namespace
