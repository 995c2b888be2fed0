// The frame-by-frame decoder of vqfdec.h against the stream decoder: every
// mode and window family gives the same blocks frame by frame, a reset and
// the preroll after a seek give the blocks of a decoding from the start,
// and damaged or cut frames are refused without a read outside the bytes
// given and without disturbing the frames after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "decoder/frame_decoder.h"

#include "modes/mode_params.h"
#include "tests/decoder_test_support.h"
#include "tests/test_support.h"
#include "vqf/vqfdec.h"

namespace vqf {
namespace {

struct FrameDecoderDeleter {
  void operator()(VqfFrameDecoder *d) const { VqfFrameDecoderDestroy(d); }
};
using FrameDecoder = std::unique_ptr<VqfFrameDecoder, FrameDecoderDeleter>;

// The header's bytes (through the DATA tag) and the frame data after it.
struct SplitFile {
  std::vector<uint8_t> header;
  std::vector<uint8_t> data;
};

SplitFile Split(const std::vector<uint8_t> &file) {
  static const char kData[] = "DATA";
  for (std::size_t at = 16; at + 4 <= file.size(); ++at)
    if (std::memcmp(file.data() + at, kData, 4) == 0 && at >= 40) {
      // The DATA tag is the last chunk's end; the encoder's header is a
      // few hundred bytes, and no text here holds "DATA".
      return {std::vector<uint8_t>(file.begin(), file.begin() + at + 4),
              std::vector<uint8_t>(file.begin() + at + 4, file.end())};
    }
  return {};
}

FrameDecoder OpenFrames(const SplitFile &f) {
  VqfFrameDecoder *d = nullptr;
  EXPECT_EQ(VqfFrameDecoderOpenHeader(f.header.data(), f.header.size(), VQF_TEST_CODEBOOK, &d), 0)
      << VqfFrameDecoderMessage(d);
  return FrameDecoder(d);
}

// Music with bursts every 0.3 s, of 2 to 40 ms after a short silence,
// whose attacks make the encoder switch to the medium and short windows.
std::vector<short> MusicWithClicks(int rate, int channels, double seconds) {
  std::vector<short> s = test::SyntheticMusic(rate, channels, seconds, 5);
  const std::size_t period = static_cast<std::size_t>(0.3 * rate) * channels;
  uint32_t noise = 1;
  int burst = 0;
  for (std::size_t at = period / 2; at + period / 2 < s.size(); at += period, ++burst) {
    const std::size_t quiet = static_cast<std::size_t>(0.05 * rate) * channels;
    const std::size_t loud = static_cast<std::size_t>((0.002 + 0.038 * (burst % 3) / 2) * rate) * channels;
    for (std::size_t i = 0; i < quiet; ++i) s[at - quiet + i] = 0;
    for (std::size_t i = 0; i < loud; ++i) {
      noise = noise * 1664525u + 1013904223u;
      s[at + i] = static_cast<short>(static_cast<int32_t>(noise) >> 17);
    }
  }
  return s;
}

// Every block of frames first .. count - 1 through d, in order; each frame
// is given as the whole data with its bit offset.
std::vector<short> DecodeFrames(VqfFrameDecoder *d, const std::vector<uint8_t> &data, long long first,
                                long long count) {
  const int bits = VqfFrameDecoderFrameBits(d);
  const std::size_t block = static_cast<std::size_t>(VqfFrameDecoderFrameLength(d)) * VqfFrameDecoderChannels(d);
  std::vector<short> pcm, out(block);
  for (long long n = first; n < count; ++n) {
    const int got = VqfFrameDecodeShort(d, data.data(), data.size(), static_cast<uint64_t>(n) * bits, out.data(),
                                        out.size() / VqfFrameDecoderChannels(d));
    EXPECT_GE(got, 0) << "frame " << n << ": " << VqfFrameDecoderMessage(d);
    if (got > 0) pcm.insert(pcm.end(), out.begin(), out.end());
  }
  return pcm;
}

long long FrameCount(const SplitFile &f, int bits) {
  return static_cast<long long>(8 * f.data.size() / static_cast<std::size_t>(bits));
}

struct DataView {
  const std::vector<uint8_t> *data;
  int bits;
};

int WindowTypeOf(void *context, long long frame) {
  const DataView &v = *static_cast<const DataView *>(context);
  return VqfFrameWindowType(v.data->data(), v.data->size(), static_cast<uint64_t>(frame) * v.bits);
}

// Every mode, mono and stereo, with frames of all three window families:
// frame by frame (16-bit and float) the samples of the stream decoder, and
// after a reset and the preroll the samples from any frame on.
TEST(FrameDecoderApi, EveryModeAndFamilyMatchesTheStreamAndSeeksExactly) {
  for (int record = 0; record < kModeCount; ++record) {
    for (int channel_mode = 0; channel_mode < 2; ++channel_mode) {
      const ModeRecord &r = ModeRecordAt(record);
      const int rate = r.SamplingRateCode == 11 ? 11025 : r.SamplingRateCode == 22 ? 22050
                       : r.SamplingRateCode == 44 ? 44100 : 1000 * r.SamplingRateCode;
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << channel_mode + 1 << " channels");
      const test::Encoding e = test::EncodeClip(record, channel_mode, MusicWithClicks(rate, channel_mode + 1, 2.0), false);
      const SplitFile f = Split(e.file);
      ASSERT_FALSE(f.header.empty());
      FrameDecoder d = OpenFrames(f);
      ASSERT_NE(VqfFrameDecoderFrameBits(d.get()), VQFDEC_ERR_NOT_OPEN);
      const int bits = VqfFrameDecoderFrameBits(d.get());
      const long long frames = FrameCount(f, bits);
      DataView view{&f.data, bits};
      std::set<int> families;
      for (long long n = 0; n < frames; ++n) {
        const int type = WindowTypeOf(&view, n);
        families.insert(type == 2 ? 2 : (type == 4 || type == 7 || type == 8) ? 1 : 0);
      }
      EXPECT_EQ(families.size(), 3u) << "the clip should hold frames of every window family";

      const std::vector<short> stream = test::DecodeThroughLibrary(e.file);
      const std::vector<short> framed = DecodeFrames(d.get(), f.data, 0, frames);
      ASSERT_EQ(framed.size(), stream.size());
      EXPECT_TRUE(framed == stream);

      // Float: the 16-bit decoder's floats over 32768, unrounded.
      ASSERT_EQ(VqfFrameDecoderReset(d.get()), 0);
      const std::size_t block = static_cast<std::size_t>(VqfFrameDecoderFrameLength(d.get())) * (channel_mode + 1);
      std::vector<float> floats(block);
      std::size_t at = 0, differing = 0;
      for (long long n = 0; n < frames; ++n) {
        const int got = VqfFrameDecodeFloat(d.get(), f.data.data(), f.data.size(), static_cast<uint64_t>(n) * bits,
                                            floats.data(), block);
        for (int i = 0; got > 0 && i < static_cast<int>(block); ++i, ++at)
          differing += std::lround(floats[i] * 32768.f) != stream[at] && std::fabs(floats[i]) < 32767.f / 32768.f;
      }
      EXPECT_EQ(at, stream.size());
      EXPECT_EQ(differing, 0u);

      const std::size_t length = static_cast<std::size_t>(VqfFrameDecoderFrameLength(d.get())) * (channel_mode + 1);
      for (long long target : {1LL, 2LL, 5LL, frames / 2, frames - 3}) {
        ASSERT_EQ(VqfFrameDecoderReset(d.get()), 0);
        long long preroll[VQF_PREROLL_MAX];
        const int count = VqfFramePreroll(target, WindowTypeOf, &view, preroll);
        ASSERT_GE(count, 0);
        for (int i = 0; i < count; ++i)
          ASSERT_GE(VqfFrameDecodeShort(d.get(), f.data.data(), f.data.size(), static_cast<uint64_t>(preroll[i]) * bits,
                                        nullptr, 0),
                    0);
        // Frame k finishes block k - 2 once the preroll has filled the
        // delay (near the start it has fewer frames, and the first frames
        // from the target fill it).
        const std::vector<short> seeked = DecodeFrames(d.get(), f.data, target, frames);
        const long long unfilled = count >= 2 ? 0 : 2 - count;
        const std::size_t from = static_cast<std::size_t>(target - 2 + unfilled) * length;
        ASSERT_EQ(seeked.size() + from, stream.size()) << "target " << target;
        EXPECT_TRUE(std::equal(seeked.begin(), seeked.end(), stream.begin() + from)) << "target " << target;
      }
    }
  }
}

const test::Encoding &SmallEncoding() {
  static const test::Encoding e = test::EncodeClip(0, 0, MusicWithClicks(8000, 1, 1.0), false);
  return e;
}

// A frame whose window type is above 8 and frames whose bits are not all
// within the bytes given are refused with their codes, and nothing of the
// decoder changes: the frames after them decode as if they had not come.
TEST(FrameDecoderApi, DamagedAndCutFramesAreRefusedAndChangeNothing) {
  const SplitFile f = Split(SmallEncoding().file);
  FrameDecoder plain = OpenFrames(f), d = OpenFrames(f);
  const int bits = VqfFrameDecoderFrameBits(d.get());
  const long long frames = FrameCount(f, bits);
  const std::vector<short> expected = DecodeFrames(plain.get(), f.data, 0, frames);

  // Frame 3 with its window type set to 15 (bit offset 3 x 512 is byte
  // aligned in this mode), and a copy cut inside frame 4.
  ASSERT_EQ(bits % 8, 0);
  std::vector<uint8_t> damaged = f.data;
  damaged[static_cast<std::size_t>(3 * bits / 8)] |= 0xF0;
  const std::vector<uint8_t> cut(f.data.begin(), f.data.begin() + 4 * bits / 8 + bits / 16);
  struct Case {
    const char *name;
    const void *data;
    std::size_t size;
    uint64_t bit;
    int code;
  };
  const Case cases[] = {
      {"window type 15", damaged.data(), damaged.size(), static_cast<uint64_t>(3 * bits), VQFDEC_ERR_FRAME},
      {"cut inside the frame", cut.data(), cut.size(), static_cast<uint64_t>(4 * bits), VQFDEC_ERR_TRUNCATED},
      {"one bit short", f.data.data(), static_cast<std::size_t>(bits / 8), 1, VQFDEC_ERR_TRUNCATED},
      {"offset past the bytes", f.data.data(), f.data.size(), 8 * f.data.size() + 8, VQFDEC_ERR_TRUNCATED},
      {"offset near 2^64", f.data.data(), f.data.size(), ~uint64_t{0} - 3, VQFDEC_ERR_TRUNCATED},
      {"no data", nullptr, 100, 0, VQFDEC_ERR_ARGUMENT},
  };
  std::vector<short> got, block(static_cast<std::size_t>(VqfFrameDecoderFrameLength(d.get())));
  for (long long n = 0; n < frames; ++n) {
    if (n == 5) {
      for (const Case &c : cases) {
        EXPECT_EQ(VqfFrameDecodeShort(d.get(), c.data, c.size, c.bit, block.data(), block.size()), c.code) << c.name;
        EXPECT_STRNE(VqfFrameDecoderMessage(d.get()), "") << c.name;
      }
      EXPECT_EQ(VqfFrameDecodeShort(d.get(), f.data.data(), f.data.size(), static_cast<uint64_t>(n) * bits,
                                    block.data(), block.size() - 1),
                VQFDEC_ERR_ARGUMENT)
          << "capacity below the frame length";
    }
    const int result =
        VqfFrameDecodeShort(d.get(), f.data.data(), f.data.size(), static_cast<uint64_t>(n) * bits, block.data(), block.size());
    ASSERT_GE(result, 0) << VqfFrameDecoderMessage(d.get());
    if (result > 0) got.insert(got.end(), block.begin(), block.end());
  }
  EXPECT_TRUE(got == expected);
}

// The opens refuse what does not make a decoder, with a message, and hand
// out an object to destroy in every case but a NULL out pointer.
TEST(FrameDecoderApi, OpensRefuseWhatIsNoModeOrNotItsTables) {
  const SplitFile f = Split(SmallEncoding().file);
  unsigned long long identity = 0;
  {
    FrameDecoder d = OpenFrames(f);
    ASSERT_EQ(VqfFrameDecoderTablesIdentity(d.get(), &identity), 0);
    EXPECT_EQ(VqfFrameDecoderSampleRate(d.get()), 8000);
    EXPECT_EQ(VqfFrameDecoderChannels(d.get()), 1);
    EXPECT_EQ(VqfFrameDecoderBitrate(d.get()), 8);
    EXPECT_EQ(VqfFrameDecoderFrameLength(d.get()), 512);
  }
  const unsigned long long other = identity ^ 1;
  struct Case {
    const char *name;
    int rate, channels, bitrate;
    const unsigned long long *identity;
    int code;
  };
  const Case cases[] = {
      {"the file's mode and tables", 8000, 1, 8, &identity, 0},
      {"a rate of no mode", 48000, 2, 96, nullptr, VQFDEC_ERR_HEADER},
      {"three channels", 44100, 3, 144, nullptr, VQFDEC_ERR_HEADER},
      {"a bit rate of no mode", 44100, 2, 33, nullptr, VQFDEC_ERR_HEADER},
      {"other tables", 8000, 1, 8, &other, VQFDEC_ERR_CODEBOOK},
  };
  for (const Case &c : cases) {
    VqfFrameDecoder *d = nullptr;
    EXPECT_EQ(VqfFrameDecoderOpenMode(c.rate, c.channels, c.bitrate, c.identity, VQF_TEST_CODEBOOK, &d), c.code)
        << c.name << ": " << VqfFrameDecoderMessage(d);
    ASSERT_NE(d, nullptr) << c.name;
    if (c.code != 0) {
      EXPECT_STRNE(VqfFrameDecoderMessage(d), "") << c.name;
      uint8_t zeros[512] = {};
      EXPECT_EQ(VqfFrameDecodeShort(d, zeros, sizeof zeros, 0, nullptr, 0), VQFDEC_ERR_NOT_OPEN) << c.name;
      EXPECT_EQ(VqfFrameDecoderFrameBits(d), VQFDEC_ERR_NOT_OPEN) << c.name;
    }
    VqfFrameDecoderDestroy(d);
  }
  // A header cut before its DATA tag.
  VqfFrameDecoder *d = nullptr;
  EXPECT_EQ(VqfFrameDecoderOpenHeader(f.header.data(), f.header.size() - 1, VQF_TEST_CODEBOOK, &d), VQFDEC_ERR_HEADER);
  VqfFrameDecoderDestroy(d);
  EXPECT_EQ(VqfFrameDecoderOpenHeader(f.header.data(), f.header.size(), VQF_TEST_CODEBOOK, nullptr),
            VQFDEC_ERR_ARGUMENT);
}

// The preroll over window types given by a table: the latest frame of each
// family before the last four frames, then those four; a window type that
// cannot be had stops the look back.
TEST(FrameDecoderApi, PrerollNamesTheLatestFrameOfEachFamilyAndTheRun) {
  struct Case {
    const char *name;
    std::vector<int> types;  // by frame; -1: cannot be had
    long long target;
    std::vector<long long> frames;
  };
  const Case cases[] = {
      {"the first frame", {0, 0, 0}, 0, {}},
      {"near the start", {0, 0, 0}, 3, {0, 1, 2}},
      {"long frames only", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9, {4, 5, 6, 7, 8}},
      {"each family once", {2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, 10, {0, 2, 5, 6, 7, 8, 9}},
      {"the latest of each", {2, 2, 7, 8, 1, 3, 0, 0, 0, 0, 0, 0}, 11, {1, 3, 6, 7, 8, 9, 10}},
      {"medium in the run", {0, 2, 0, 0, 0, 4, 0, 0, 0}, 8, {1, 3, 4, 5, 6, 7}},
      {"unreadable frames", {2, -1, 4, 0, 0, 0, 0, 0, 0}, 8, {2, 3, 4, 5, 6, 7}},
  };
  for (const Case &c : cases) {
    long long frames[VQF_PREROLL_MAX];
    const int count = VqfFramePreroll(
        c.target,
        [](void *context, long long frame) { return (*static_cast<const std::vector<int> *>(context))[frame]; },
        const_cast<std::vector<int> *>(&c.types), frames);
    ASSERT_GE(count, 0) << c.name;
    EXPECT_EQ(std::vector<long long>(frames, frames + count), c.frames) << c.name;
  }
  long long frames[VQF_PREROLL_MAX];
  EXPECT_EQ(VqfFramePreroll(-1, [](void *, long long) { return 0; }, nullptr, frames), VQFDEC_ERR_ARGUMENT);
  EXPECT_EQ(VqfFramePreroll(5, nullptr, nullptr, frames), VQFDEC_ERR_ARGUMENT);
}

// Decoders of one database and mode share one copy of the tables, held for
// as long as a decoder uses it; decoders by turns on one thread (sharing
// its frame scratch) and on many threads at once, of two modes, each give
// the samples of a decoder alone.
TEST(FrameDecoderApi, DecodersShareTablesAndDecodeAloneOnManyThreads) {
  const SplitFile files[] = {Split(SmallEncoding().file),
                             Split(test::EncodeClip(8, 1, MusicWithClicks(44100, 2, 0.5), false).file)};
  std::vector<short> alone[2];
  for (int f = 0; f < 2; ++f) {
    FrameDecoder d = OpenFrames(files[f]);
    alone[f] = DecodeFrames(d.get(), files[f].data, 0, FrameCount(files[f], VqfFrameDecoderFrameBits(d.get())));
    ASSERT_FALSE(alone[f].empty());
  }
  EXPECT_EQ(HeldDecoderTables(), 0) << "no decoder is left, so no tables are held";
  {
    FrameDecoder a = OpenFrames(files[0]), b = OpenFrames(files[0]);
    EXPECT_EQ(HeldDecoderTables(), 1);
    FrameDecoder c = OpenFrames(files[1]);
    EXPECT_EQ(HeldDecoderTables(), 2);
    a.reset();
    EXPECT_EQ(HeldDecoderTables(), 2) << "one decoder of the first mode is left";
  }
  EXPECT_EQ(HeldDecoderTables(), 0);

  // Two decoders by turns on this thread, whose frame scratch both use.
  {
    FrameDecoder d[2] = {OpenFrames(files[0]), OpenFrames(files[1])};
    std::vector<short> turns[2];
    long long counts[2];
    int bits[2];
    for (int f = 0; f < 2; ++f) bits[f] = VqfFrameDecoderFrameBits(d[f].get()), counts[f] = FrameCount(files[f], bits[f]);
    std::vector<short> block(2 * 2048);
    for (long long n = 0; n < std::max(counts[0], counts[1]); ++n)
      for (int f = 0; f < 2; ++f) {
        if (n >= counts[f]) continue;
        const int got = VqfFrameDecodeShort(d[f].get(), files[f].data.data(), files[f].data.size(),
                                            static_cast<uint64_t>(n) * bits[f], block.data(), 2048);
        ASSERT_GE(got, 0);
        turns[f].insert(turns[f].end(), block.begin(), block.begin() + got * VqfFrameDecoderChannels(d[f].get()));
      }
    for (int f = 0; f < 2; ++f) EXPECT_TRUE(turns[f] == alone[f]) << "decoder " << f << " by turns";
  }

  constexpr int kThreads = 8;
  std::vector<std::vector<short>> decoded(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> waiting{kThreads};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const SplitFile &f = files[t % 2];
      // All open at once, so that their tables are taken and built side by side.
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      VqfFrameDecoder *d = nullptr;
      if (VqfFrameDecoderOpenHeader(f.header.data(), f.header.size(), VQF_TEST_CODEBOOK, &d) == 0) {
        const int bits = VqfFrameDecoderFrameBits(d);
        std::vector<short> block(static_cast<std::size_t>(VqfFrameDecoderFrameLength(d) * VqfFrameDecoderChannels(d)));
        for (long long n = 0; n < FrameCount(f, bits); ++n) {
          const int got = VqfFrameDecodeShort(d, f.data.data(), f.data.size(), static_cast<uint64_t>(n) * bits,
                                              block.data(), block.size());
          if (got > 0) decoded[t].insert(decoded[t].end(), block.begin(), block.end());
        }
      }
      VqfFrameDecoderDestroy(d);
    });
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(decoded[t] == alone[t % 2]) << "thread " << t;
  EXPECT_EQ(HeldDecoderTables(), 0);
}

}  // namespace
}  // namespace vqf
