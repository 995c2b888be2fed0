// The encoder objects as a host uses them, through the shared library with
// the database beside it: objects at once on threads, output to memory or
// to a descriptor, samples in any pieces, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vqf/vqfencoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file in memory: the write callback appends, the patch overwrites.
struct MemoryFile {
  Bytes bytes;
  int fail_after = -1;  // writes that succeed before every write fails; -1 never
  int writes = 0;
};

int AppendToMemory(void *context, const void *data, size_t size) {
  auto *file = static_cast<MemoryFile *>(context);
  if (file->fail_after >= 0 && file->writes >= file->fail_after) return 1;
  ++file->writes;
  const auto *p = static_cast<const uint8_t *>(data);
  file->bytes.insert(file->bytes.end(), p, p + size);
  return 0;
}

int PatchMemory(void *context, uint64_t offset, const void *data, size_t size) {
  auto *file = static_cast<MemoryFile *>(context);
  if (offset + size > file->bytes.size()) return 1;
  std::memcpy(file->bytes.data() + offset, data, size);
  return 0;
}

// Owns an encoder, destroyed at the end of the scope.
struct Encoder {
  VqfEncoder *object = nullptr;
  int created = 0;  // what the create call returned
  ~Encoder() { VqfEncoderDestroy(object); }
};

VqfEncoderSettings Settings(int rate_code, int channels, int bitrate, int choices, long long seed) {
  VqfEncoderSettings s;
  VqfEncoderSettingsInit(&s);
  s.rateCode = rate_code;
  s.channels = channels;
  s.bitrate = bitrate;
  s.choices = choices;
  s.seed = seed;
  s.title = "Title";
  s.author = "Author";
  s.copyright = "(c) us";
  s.fileName = "song.wav";
  return s;
}

void CreateInMemory(const VqfEncoderSettings &s, MemoryFile &file, Encoder &e, bool patchable = true) {
  const VqfEncoderCallbacks callbacks{AppendToMemory, patchable ? PatchMemory : nullptr, &file};
  e.created = VqfEncoderCreateCallback(&s, &callbacks, &e.object);
}

// Two seconds of two detuned chords with noise, interleaved; the noise
// keeps the reference choices' candidate draw busy.
std::vector<int16_t> Music(int rate, int channels, double seconds) {
  const int frames = static_cast<int>(seconds * rate);
  std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
  uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      noise = noise * 1103515245u + 12345u;
      const double t = static_cast<double>(i) / rate;
      const double v = 5000 * std::sin(2 * M_PI * (220 + 3 * c) * t) + 3000 * std::sin(2 * M_PI * 331 * t) +
                       static_cast<int>((noise >> 16) % 2001) - 1000;
      samples[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
    }
  return samples;
}

int RateOf(int rate_code) { return rate_code == 11 ? 11025 : rate_code == 22 ? 22050 : rate_code == 44 ? 44100 : rate_code * 1000; }

// The whole file of samples in one write.
Bytes EncodeInMemory(const VqfEncoderSettings &s, const std::vector<int16_t> &samples) {
  MemoryFile file;
  Encoder e;
  CreateInMemory(s, file, e);
  EXPECT_GT(e.created, 0) << VqfEncoderMessage(e.object);
  EXPECT_EQ(VqfEncoderWriteShort(e.object, samples.data(), samples.size() / s.channels), 0)
      << VqfEncoderMessage(e.object);
  EXPECT_EQ(VqfEncoderFinish(e.object), 0) << VqfEncoderMessage(e.object);
  return file.bytes;
}

// Where the header's DSIZ value lies (the texts of Settings() hold no
// "DSIZ"): after the tag and its 4-byte length.
size_t DataSizeOffset(const Bytes &file) { return std::string(file.begin(), file.end()).find("DSIZ") + 8; }

uint32_t DataSize(const Bytes &file) {
  const size_t at = DataSizeOffset(file);
  if (at + 4 > file.size()) return 0;
  const uint8_t *p = file.data() + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(EncoderObjects, EightAtOnceOnThreadsWriteTheFilesOfOneAtATime) {
  const VqfEncoderSettings settings[8] = {
      Settings(8, 1, 8, VQF_CHOICES_REFERENCE, 1),      Settings(11, 2, 20, VQF_CHOICES_REFERENCE, 2),
      Settings(16, 1, 16, VQF_CHOICES_TUNED, 3),        Settings(22, 2, 48, VQF_CHOICES_REFERENCE, 4),
      Settings(22, 1, 32, VQF_CHOICES_TUNED, 5),        Settings(44, 2, 96, VQF_CHOICES_REFERENCE, 6),
      Settings(44, 2, 80, VQF_CHOICES_TUNED, 7),        Settings(44, 2, 96, VQF_CHOICES_REFERENCE, 8),
  };
  std::vector<int16_t> inputs[8];
  Bytes alone[8];
  for (int i = 0; i < 8; ++i) {
    inputs[i] = Music(RateOf(settings[i].rateCode), settings[i].channels, 2.0);
    alone[i] = EncodeInMemory(settings[i], inputs[i]);
    ASSERT_GT(alone[i].size(), 1000u) << i;
  }
  // The last two differ only in the seed, so the seed reaches the draw.
  EXPECT_NE(alone[5], alone[7]);

  Bytes together[8];
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { together[i] = EncodeInMemory(settings[i], inputs[i]); });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(together[i], alone[i]) << "encoder " << i;
}

// Objects of one database and mode share its tables, built by the first
// to ask: eight created at the same moment, four of each of two modes, on
// their own threads and inputs, write the files each writes alone.
TEST(EncoderObjects, ObjectsOfOneModeStartedAtOnceWriteTheFilesOfOneAtATime) {
  constexpr int kObjects = 8;
  std::vector<int16_t> inputs[kObjects];
  Bytes alone[kObjects];
  VqfEncoderSettings settings[kObjects];
  for (int i = 0; i < kObjects; ++i) {
    settings[i] = i % 2 == 0 ? Settings(44, 2, 96, VQF_CHOICES_TUNED, 1) : Settings(22, 2, 48, VQF_CHOICES_REFERENCE, 1);
    inputs[i] = Music(RateOf(settings[i].rateCode), 2, 0.6 + 0.1 * i);
    alone[i] = EncodeInMemory(settings[i], inputs[i]);
    ASSERT_GT(alone[i].size(), 1000u) << i;
  }
  Bytes together[kObjects];
  std::atomic<int> waiting{kObjects};
  std::vector<std::thread> threads;
  for (int i = 0; i < kObjects; ++i)
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      together[i] = EncodeInMemory(settings[i], inputs[i]);
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(together[i], alone[i]) << "encoder " << i;
}

// A thread's frame scratch serves every object it codes (and its peak
// search state every object of a mode): objects of modes large and small,
// two of one mode, coded by turns on one thread a piece at a time, write
// the files each writes alone (nothing of one frame reaches the next).
TEST(EncoderObjects, ObjectsCodedByTurnsOnOneThreadWriteTheFilesOfOneAtATime) {
  constexpr int kObjects = 4;
  const VqfEncoderSettings settings[kObjects] = {
      Settings(44, 2, 96, VQF_CHOICES_TUNED, 1), Settings(8, 1, 8, VQF_CHOICES_REFERENCE, 2),
      Settings(22, 2, 48, VQF_CHOICES_REFERENCE, 3), Settings(44, 2, 96, VQF_CHOICES_TUNED, 4)};
  std::vector<int16_t> inputs[kObjects];
  Bytes alone[kObjects];
  MemoryFile files[kObjects];
  Encoder objects[kObjects];
  for (int i = 0; i < kObjects; ++i) {
    inputs[i] = Music(RateOf(settings[i].rateCode), settings[i].channels, 1.0 - 0.1 * i);
    alone[i] = EncodeInMemory(settings[i], inputs[i]);
    CreateInMemory(settings[i], files[i], objects[i]);
    ASSERT_GT(objects[i].created, 0) << VqfEncoderMessage(objects[i].object);
  }
  constexpr size_t kPiece = 700;  // sample frames: a frame of one or another at every turn
  for (size_t at = 0; at < 44100; at += kPiece)
    for (int i = 0; i < kObjects; ++i) {
      const size_t frames = inputs[i].size() / settings[i].channels;
      if (at >= frames) continue;
      const size_t count = std::min(kPiece, frames - at);
      ASSERT_EQ(VqfEncoderWriteShort(objects[i].object, inputs[i].data() + at * settings[i].channels, count), 0);
    }
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_EQ(VqfEncoderFinish(objects[i].object), 0);
    EXPECT_EQ(files[i].bytes, alone[i]) << "encoder " << i;
  }
}

// However the samples arrive (one write, pieces of odd sizes, floats of the
// same values) and wherever the bytes go, the file is the same.
TEST(EncoderObjects, TheFileDoesNotDependOnPiecesSampleTypeOrOutput) {
  const VqfEncoderSettings s = Settings(22, 2, 40, VQF_CHOICES_REFERENCE, 99);
  const std::vector<int16_t> samples = Music(22050, 2, 1.3);
  const size_t frames = samples.size() / 2;
  const Bytes whole = EncodeInMemory(s, samples);
  EXPECT_GT(DataSize(whole), 0u);

  {
    MemoryFile file;
    Encoder e;
    CreateInMemory(s, file, e);
    ASSERT_EQ(e.created, 1024) << VqfEncoderMessage(e.object);
    EXPECT_EQ(VqfEncoderFrameLength(e.object), 1024);
    const size_t pieces[] = {0, 1, 7, 1023, 1024, 1025, 3000};
    size_t done = 0;
    for (int i = 0; done < frames; ++i) {
      const size_t n = std::min(pieces[i % 7], frames - done);
      ASSERT_EQ(VqfEncoderWriteShort(e.object, samples.data() + 2 * done, n), 0) << VqfEncoderMessage(e.object);
      done += n;
    }
    ASSERT_EQ(VqfEncoderFinish(e.object), 0);
    EXPECT_EQ(file.bytes, whole) << "pieces";
  }
  {
    std::vector<float> floats(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) floats[i] = samples[i] / 32768.0f;
    MemoryFile file;
    Encoder e;
    CreateInMemory(s, file, e);
    ASSERT_EQ(VqfEncoderWriteFloat(e.object, floats.data(), frames), 0);
    ASSERT_EQ(VqfEncoderFinish(e.object), 0);
    EXPECT_EQ(file.bytes, whole) << "floats";
  }
  {
    std::FILE *tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    const int fd = ::fileno(tmp);
    Encoder e;
    e.created = VqfEncoderCreateFd(&s, fd, &e.object);
    ASSERT_EQ(e.created, 1024) << VqfEncoderMessage(e.object);
    ASSERT_EQ(VqfEncoderWriteShort(e.object, samples.data(), frames), 0);
    ASSERT_EQ(VqfEncoderFinish(e.object), 0);
    Bytes on_disk(whole.size() + 1);
    EXPECT_EQ(::pread(fd, on_disk.data(), on_disk.size(), 0), static_cast<ssize_t>(whole.size()));
    on_disk.resize(whole.size());
    EXPECT_EQ(on_disk, whole) << "descriptor";
    std::fclose(tmp);
  }
  {
    // Without writeAt the data size stays 0, as on a pipe; nothing else changes.
    MemoryFile file;
    Encoder e;
    CreateInMemory(s, file, e, false);
    ASSERT_EQ(VqfEncoderWriteShort(e.object, samples.data(), frames), 0);
    ASSERT_EQ(VqfEncoderFinish(e.object), 0);
    EXPECT_EQ(DataSize(file.bytes), 0u);
    Bytes patched = file.bytes;
    const uint32_t size = DataSize(whole);
    const size_t at = DataSizeOffset(whole);
    for (int b = 0; b < 4; ++b) patched[at + b] = static_cast<uint8_t>(size >> (24 - 8 * b));
    EXPECT_EQ(patched, whole) << "unpatched";
  }
}

// The album goes into the ALBM chunk as given and changes nothing else (but
// the header's size); no
// album (NULL, the default, or "") writes the empty chunk of the exported
// functions.
TEST(EncoderObjects, TheAlbumFillsItsChunkAndNothingElse) {
  VqfEncoderSettings s = Settings(8, 1, 8, VQF_CHOICES_TUNED, VQF_SEED_CLOCK);
  const std::vector<int16_t> samples = Music(8000, 1, 0.5);
  const Bytes none = EncodeInMemory(s, samples);
  s.album = "";
  EXPECT_EQ(EncodeInMemory(s, samples), none);
  s.album = "Live at the Hall";
  const Bytes with_album = EncodeInMemory(s, samples);
  const std::string empty_chunk("ALBM\0\0\0\0", 8), chunk = std::string("ALBM\0\0\0\x10", 8) + s.album;
  std::string expected(none.begin(), none.end());
  const size_t at = expected.find(empty_chunk);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, empty_chunk.size(), chunk);
  expected[15] = static_cast<char>(expected[15] + std::strlen(s.album));  // the header's size, below 256 here
  EXPECT_TRUE(std::string(with_album.begin(), with_album.end()) == expected);
}

// A full block is coded as the final block when nothing follows it: the
// file holds the blocks and the two frames of the coder's delay, and no
// frame of silence more.
TEST(EncoderObjects, TheLastFullBlockIsTheFinalBlock) {
  const VqfEncoderSettings s = Settings(8, 2, 16, VQF_CHOICES_TUNED, VQF_SEED_CLOCK);
  const std::vector<int16_t> samples = Music(8000, 2, 1.0);
  uint32_t sizes[3];
  for (int i = 0; i < 3; ++i) {
    const size_t frames = 8 * 512 - 1 + i;  // a sample frame short of 8 blocks, 8 blocks, one more
    sizes[i] = DataSize(EncodeInMemory(s, std::vector<int16_t>(samples.begin(), samples.begin() + 2 * frames)));
  }
  // 16 kbit/s at 8000 Hz: 1024 bits, 128 bytes per frame of 512.
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(sizes[2], sizes[1] + 128);
}

// An object's file names the tables it was coded with (those of the
// database beside the library, the first released one: 8/8 has the
// identity 58a05518634d172d) in a chunk before DSIZ; everything else is
// byte for byte the exported functions' file, which names none.
TEST(EncoderObjects, TheFileNamesItsTablesAndIsOtherwiseTheExportedFunctionsFile) {
  const std::vector<int16_t> samples = Music(8000, 1, 0.6);
  VqfEncoderSettings s = Settings(8, 1, 8, VQF_CHOICES_TUNED, VQF_SEED_CLOCK);
  s.effort = 8;
  const Bytes object = EncodeInMemory(s, samples);

  std::FILE *tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  char album[1] = "";
  const int block = StartEncodingWithChoices(VQF_CHOICES_TUNED, ::fileno(tmp), 0, 8, 8, 8, s.title, s.author,
                                             s.copyright, "", s.fileName, album);
  ASSERT_EQ(block, 512) << EncoderLastMessage();
  size_t at = 0;
  for (; at + 512 <= samples.size(); at += 512) ASSERT_EQ(EncodeFrame(samples.data() + at, 512), 512);
  ASSERT_EQ(EncodeLastFrame(0, samples.data() + at, static_cast<int>(samples.size() - at)), 0);
  Bytes exported(object.size());
  exported.resize(static_cast<size_t>(::pread(::fileno(tmp), exported.data(), exported.size(), 0)));
  std::fclose(tmp);

  const std::string chunk("CBID\0\0\0\x08\x58\xa0\x55\x18\x63\x4d\x17\x2d", 16);
  const size_t dsiz = DataSizeOffset(exported) - 8;
  ASSERT_EQ(object.size(), exported.size() + chunk.size());
  EXPECT_EQ(std::string(object.begin() + dsiz, object.begin() + dsiz + 16), chunk);
  Bytes without = object;
  without.erase(without.begin() + dsiz, without.begin() + dsiz + 16);
  without[15] = static_cast<uint8_t>(without[15] - 16);  // the header size counts the chunk
  EXPECT_EQ(without, exported);
}

TEST(EncoderObjects, BadSettingsGiveTheirCodesAndTextsAndWriteNothing) {
  struct Case {
    const char *name;
    std::function<void(VqfEncoderSettings &)> change;
    int code;
    const char *text;
  } cases[] = {
      {"choices before all", [](VqfEncoderSettings &s) { s.choices = 2, s.effort = 0; }, VQF_ERR_CHOICES,
       "Unknown encoder choices."},
      {"effort 0", [](VqfEncoderSettings &s) { s.effort = 0; }, VQF_ERR_EFFORT, "Effort must be within 1 .. 32."},
      {"effort 33 before the seed", [](VqfEncoderSettings &s) { s.effort = 33, s.seed = -2; }, VQF_ERR_EFFORT,
       "Effort"},
      {"seed -2", [](VqfEncoderSettings &s) { s.seed = -2; }, VQF_ERR_SEED, "The seed must be"},
      {"seed 2^32 before the title", [](VqfEncoderSettings &s) { s.seed = 4294967296LL, s.title = nullptr; },
       VQF_ERR_SEED, "The seed must be"},
      {"no title", [](VqfEncoderSettings &s) { s.title = nullptr; }, VQF_ERR_NO_TITLE, "There is no 'Title' word."},
      {"empty copyright before channels", [](VqfEncoderSettings &s) { s.copyright = "", s.channels = 3; },
       VQF_ERR_NO_COPYRIGHT, "Nothing has been entered in the Copyright field."},
      {"three channels", [](VqfEncoderSettings &s) { s.channels = 3; }, VQF_ERR_CHANNEL_MODE,
       "Channel number is invalid."},
      {"no channels", [](VqfEncoderSettings &s) { s.channels = 0; }, VQF_ERR_CHANNEL_MODE,
       "Channel number is invalid."},
      {"mono 22 kHz at 48", [](VqfEncoderSettings &s) { s.rateCode = 22, s.channels = 1, s.bitrate = 48; },
       VQF_ERR_MODE, "Sampling frequency or bitrate or channel number is invalid."},
      {"missing database", [](VqfEncoderSettings &s) { s.codebookPath = "/nonexistent/TwinVQ2.cdb"; },
       VQF_ERR_CODEBOOK_PATH, "Invalid codebook file path."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VqfEncoderSettings s = Settings(8, 1, 8, VQF_CHOICES_TUNED, VQF_SEED_CLOCK);
    c.change(s);
    MemoryFile file;
    Encoder e;
    CreateInMemory(s, file, e);
    EXPECT_EQ(e.created, c.code);
    ASSERT_NE(e.object, nullptr);
    EXPECT_EQ(std::strncmp(VqfEncoderMessage(e.object), c.text, std::strlen(c.text)), 0) << VqfEncoderMessage(e.object);
    EXPECT_EQ(VqfEncoderFrameLength(e.object), VQF_ERR_NOT_STARTED);
    const int16_t samples[2] = {1, 2};
    EXPECT_EQ(VqfEncoderWriteShort(e.object, samples, 1), VQF_ERR_NOT_STARTED);
    EXPECT_EQ(VqfEncoderFinish(e.object), VQF_ERR_NOT_STARTED);
    EXPECT_TRUE(file.bytes.empty());
  }

  // The message for a database that cannot be read or used names it and
  // the reason.
  const std::string junk = ::testing::TempDir() + "vqf-not-a-database.cdb";
  if (std::FILE *f = std::fopen(junk.c_str(), "wb")) {
    std::fputs("root:x:0:0:root:/root:/bin/bash\n", f);
    std::fclose(f);
  }
  const struct {
    std::string path;
    int code;
    const char *why;
  } unusable[] = {{"/nonexistent/TwinVQ2.cdb", VQF_ERR_CODEBOOK_PATH, "No such file or directory"},
                  {"/", VQF_ERR_CODEBOOK_PATH, "not a regular file"},
                  {junk, VQF_ERR_LSP_CODEBOOK, "its tables for this mode cannot be used"}};
  for (const auto &u : unusable) {
    VqfEncoderSettings s = Settings(8, 1, 8, VQF_CHOICES_TUNED, VQF_SEED_CLOCK);
    s.codebookPath = u.path.c_str();
    MemoryFile file;
    Encoder e;
    CreateInMemory(s, file, e);
    EXPECT_EQ(e.created, u.code) << u.path;
    const std::string message = VqfEncoderMessage(e.object);
    EXPECT_NE(message.find("\ncodebook database '" + u.path + "': " + u.why), std::string::npos) << message;
  }
  std::remove(junk.c_str());

  const VqfEncoderSettings good = Settings(8, 1, 8, VQF_CHOICES_TUNED, VQF_SEED_CLOCK);
  Encoder no_settings, no_write;
  EXPECT_EQ(VqfEncoderCreateFd(nullptr, 1, &no_settings.object), VQF_ERR_NULL_POINTER);
  EXPECT_STREQ(VqfEncoderMessage(no_settings.object), "Null pointer");
  const VqfEncoderCallbacks without_write{nullptr, PatchMemory, nullptr};
  EXPECT_EQ(VqfEncoderCreateCallback(&good, &without_write, &no_write.object), VQF_ERR_NULL_POINTER);
  EXPECT_EQ(VqfEncoderCreateFd(&good, 1, nullptr), VQF_ERR_NULL_POINTER);
}

TEST(EncoderObjects, CallsAfterTheFinishOrAFailureAreRefused) {
  const VqfEncoderSettings s = Settings(8, 2, 16, VQF_CHOICES_REFERENCE, 5);
  const std::vector<int16_t> samples = Music(8000, 2, 0.5);
  MemoryFile file;
  Encoder e;
  CreateInMemory(s, file, e);
  ASSERT_EQ(e.created, 512) << VqfEncoderMessage(e.object);
  // A null block is refused and changes nothing.
  EXPECT_EQ(VqfEncoderWriteShort(e.object, nullptr, 10), VQF_ERR_NULL_POINTER);
  EXPECT_STREQ(VqfEncoderMessage(e.object), "Null pointer");
  EXPECT_EQ(VqfEncoderWriteShort(e.object, nullptr, 0), 0);
  ASSERT_EQ(VqfEncoderWriteShort(e.object, samples.data(), samples.size() / 2), 0);
  ASSERT_EQ(VqfEncoderFinish(e.object), 0);
  EXPECT_EQ(file.bytes, EncodeInMemory(s, samples));

  const size_t size = file.bytes.size();
  const char finished[] = "This encoder has finished its file; it takes no more samples.";
  EXPECT_EQ(VqfEncoderWriteShort(e.object, samples.data(), 1), VQF_ERR_NOT_STARTED);
  EXPECT_STREQ(VqfEncoderMessage(e.object), finished);
  const float one[2] = {0.5f, -0.5f};
  EXPECT_EQ(VqfEncoderWriteFloat(e.object, one, 1), VQF_ERR_NOT_STARTED);
  EXPECT_EQ(VqfEncoderFinish(e.object), VQF_ERR_NOT_STARTED);
  EXPECT_STREQ(VqfEncoderMessage(e.object), finished);
  EXPECT_EQ(VqfEncoderFrameLength(e.object), 512);
  EXPECT_EQ(file.bytes.size(), size);

  // A failing output fails the call that meets it (a frame: the header
  // waits in the writer's block); later calls are refused and the text of
  // the failure stays.
  MemoryFile broken;
  broken.fail_after = 0;
  Encoder f;
  CreateInMemory(s, broken, f);
  ASSERT_EQ(f.created, 512) << VqfEncoderMessage(f.object);
  EXPECT_EQ(VqfEncoderWriteShort(f.object, samples.data(), samples.size() / 2), VQF_ERR_WRITE);
  const std::string failure = VqfEncoderMessage(f.object);
  EXPECT_NE(failure.find("File write error."), std::string::npos) << failure;
  EXPECT_EQ(VqfEncoderWriteShort(f.object, samples.data(), 1), VQF_ERR_NOT_STARTED);
  EXPECT_EQ(VqfEncoderFinish(f.object), VQF_ERR_NOT_STARTED);
  EXPECT_EQ(VqfEncoderMessage(f.object), failure);
}

// The message names failures only: empty after every successful call.
TEST(EncoderObjects, TheMessageStaysEmptyWhileCallsSucceed) {
  const VqfEncoderSettings s = Settings(8, 1, 8, VQF_CHOICES_TUNED, 3);
  const std::vector<int16_t> samples = Music(8000, 1, 0.5);
  MemoryFile file;
  Encoder e;
  CreateInMemory(s, file, e);
  ASSERT_EQ(e.created, 512);
  EXPECT_STREQ(VqfEncoderMessage(e.object), "");
  ASSERT_EQ(VqfEncoderWriteShort(e.object, samples.data(), samples.size()), 0);
  EXPECT_STREQ(VqfEncoderMessage(e.object), "");
  ASSERT_EQ(VqfEncoderFinish(e.object), 0);
  EXPECT_STREQ(VqfEncoderMessage(e.object), "");
}

// A host whose callbacks call back into the encoder that is calling them.
struct ReenteringFile {
  MemoryFile file;
  VqfEncoder *self = nullptr;
  int (*reenter)(VqfEncoder *) = nullptr;
  bool from_patch = false;  // from writeAt instead of write
  std::vector<int> codes;   // what the calls from inside returned
};

int AppendAndReenter(void *context, const void *data, size_t size) {
  auto *host = static_cast<ReenteringFile *>(context);
  if (!host->from_patch && host->self != nullptr) host->codes.push_back(host->reenter(host->self));
  return AppendToMemory(&host->file, data, size);
}

int PatchAndReenter(void *context, uint64_t offset, const void *data, size_t size) {
  auto *host = static_cast<ReenteringFile *>(context);
  if (host->from_patch) host->codes.push_back(host->reenter(host->self));
  return PatchMemory(&host->file, offset, data, size);
}

// Writing to or finishing an encoder from inside its own callbacks is
// refused with its code, and the file is the one written without them.
TEST(EncoderObjects, CallsFromItsOwnCallbacksAreRefused) {
  const VqfEncoderSettings s = Settings(8, 2, 16, VQF_CHOICES_REFERENCE, 9);
  const std::vector<int16_t> samples = Music(8000, 2, 1.0);
  static const int16_t kPair[2] = {100, -100};
  static const float kFloats[2] = {0.25f, -0.25f};
  const struct {
    const char *name;
    int (*reenter)(VqfEncoder *);
  } calls[] = {
      {"write short", [](VqfEncoder *e) { return VqfEncoderWriteShort(e, kPair, 1); }},
      {"write float", [](VqfEncoder *e) { return VqfEncoderWriteFloat(e, kFloats, 1); }},
      {"finish", [](VqfEncoder *e) { return VqfEncoderFinish(e); }},
  };
  const Bytes expected = EncodeInMemory(s, samples);
  for (const auto &call : calls)
    for (const bool from_patch : {false, true}) {
      SCOPED_TRACE(std::string(call.name) + (from_patch ? " from writeAt" : " from write"));
      ReenteringFile host;
      host.reenter = call.reenter;
      host.from_patch = from_patch;
      const VqfEncoderCallbacks callbacks{AppendAndReenter, PatchAndReenter, &host};
      Encoder e;
      e.created = VqfEncoderCreateCallback(&s, &callbacks, &e.object);
      ASSERT_EQ(e.created, 512) << VqfEncoderMessage(e.object);
      host.self = e.object;
      ASSERT_EQ(VqfEncoderWriteShort(e.object, samples.data(), samples.size() / 2), 0) << VqfEncoderMessage(e.object);
      ASSERT_EQ(VqfEncoderFinish(e.object), 0) << VqfEncoderMessage(e.object);
      ASSERT_FALSE(host.codes.empty());
      for (const int code : host.codes) EXPECT_EQ(code, VQF_ERR_REENTERED);
      EXPECT_TRUE(host.file.bytes == expected);
    }
}

}  // namespace
