// vqfdec and vqfinfo as users run them, on files that vqfenc makes here.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using vqf::test::CommandResult;
using vqf::test::RunShell;

class DecoderCommands : public vqf::test::ScratchDirectory {
 protected:
  std::string Wav(const std::string &name, int rate, int channels, int frames) const {
    return ToneWav(name, rate, channels, frames);
  }

  std::string Encode(const std::string &wav, const std::string &vqf) const {
    const CommandResult run = RunShell(std::string(VQFENC_PATH) + " -q --copyright us " + wav + " " + vqf + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    return vqf;
  }

  static SF_INFO Info(const std::string &path) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file != nullptr) sf_close(file);
    return info;
  }

};

const std::string kVqfdec = VQFDEC_PATH;
const std::string kVqfinfo = VQFINFO_PATH;

// 22050 Hz stereo at 64 kbit/s (the 22/32 mode): blocks of 512 per channel;
// 5000 sample frames need 10 blocks.
TEST_F(DecoderCommands, DecodesToAWavOfEverySampleAndToStandardOutput) {
  const std::string vqf = Encode(Wav("in.wav", 22050, 2, 5000), Path("in.vqf"));
  const CommandResult run = RunShell(kVqfdec + " " + vqf + " " + Path("out.wav") + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  const SF_INFO info = Info(Path("out.wav"));
  EXPECT_EQ(info.samplerate, 22050);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 10 * 512);
  EXPECT_EQ(vqf::test::Temporaries(dir_), std::vector<std::string>{});

  const CommandResult piped = RunShell(kVqfdec + " -q " + vqf + " - 2>/dev/null | cat > " + Path("piped.wav"));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(RunShell("cmp " + Path("out.wav") + " " + Path("piped.wav") + " 2>&1").status, 0);

  // Without the post-filter: the same length, other samples.
  const CommandResult exact = RunShell(kVqfdec + " -q --no-postfilter " + vqf + " " + Path("exact.wav") + " 2>&1");
  EXPECT_EQ(exact.status, 0) << exact.output;
  EXPECT_EQ(Info(Path("exact.wav")).frames, 10 * 512);
  EXPECT_NE(RunShell("cmp -s " + Path("out.wav") + " " + Path("exact.wav")).status, 0);
}

// A descriptor in append mode writes every byte at the end, so nothing can
// be patched in place: the sizes go in the header first, and the file is
// the one written by name, after whatever the file held before.
TEST_F(DecoderCommands, AnAppendModeOutputGetsItsSizesUpFront) {
  const std::string vqf = Encode(Wav("in.wav", 8000, 2, 7000), Path("in.vqf"));
  ASSERT_EQ(RunShell(kVqfdec + " -q " + vqf + " " + Path("out.wav")).status, 0);
  const std::string whole = vqf::test::FileBytes(Path("out.wav"));
  for (const std::string before : {"", "earlier bytes"}) {
    SCOPED_TRACE("'" + before + "' before");
    vqf::test::WriteBytes(Path("appended.wav"), before);
    const CommandResult run = RunShell(kVqfdec + " -q " + vqf + " /dev/stdout 2>&1 >> " + Path("appended.wav"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(vqf::test::FileBytes(Path("appended.wav")) == before + whole);
  }
}

// VQF_SIMD caps the kernels of both tools, which --version names; every
// cap gives the bytes of the tuned and the reference encoder and the
// samples of the decoder that the widest kernels give.
TEST_F(DecoderCommands, EveryKernelChoiceGivesTheSameBytes) {
  const std::string wav = Wav("in.wav", 44100, 2, 20000);
  const struct {
    const char *setting;
    const char *kernels;  // what --version must print, or nullptr: the processor's own
  } choices[] = {{"", nullptr}, {"portable", "kernels: portable\n"}, {"sse2", nullptr}, {"avx2", nullptr}};
  std::string first[3];
  for (const auto &choice : choices) {
    SCOPED_TRACE(choice.setting);
    const std::string env = std::string("VQF_SIMD=") + choice.setting + " ";
    for (const std::string &tool : {std::string(VQFENC_PATH), kVqfdec}) {
      const CommandResult version = RunShell(env + tool + " --version");
      EXPECT_NE(version.output.find("\nkernels: "), std::string::npos) << version.output;
      if (choice.kernels != nullptr) {
        EXPECT_NE(version.output.find(choice.kernels), std::string::npos) << version.output;
      }
    }
    const std::string common = " -q --copyright us --file-name x " + wav + " ";
    const std::string tuned = Path(std::string("tuned") + choice.setting + ".vqf");
    const std::string reference = Path(std::string("reference") + choice.setting + ".vqf");
    const std::string decoded = Path(std::string("out") + choice.setting + ".wav");
    ASSERT_EQ(RunShell(env + VQFENC_PATH + common + tuned).status, 0);
    ASSERT_EQ(RunShell(env + VQFENC_PATH + " --reference --seed 7" + common + reference).status, 0);
    ASSERT_EQ(RunShell(env + kVqfdec + " -q " + Path("tuned.vqf") + " " + decoded).status, 0);
    const std::string bytes[3] = {vqf::test::FileBytes(tuned), vqf::test::FileBytes(reference),
                                  vqf::test::FileBytes(decoded)};
    for (int k = 0; k < 3; ++k) {
      EXPECT_GT(bytes[k].size(), 1000u) << k;
      if (first[k].empty()) first[k] = bytes[k];
      EXPECT_TRUE(bytes[k] == first[k]) << "output " << k << " differs";
    }
  }
}

// Through both tools: FLAC in and out (chosen by the extension), a 48 kHz
// input resampled to the mode's 44.1 kHz, and the output resampled back.
TEST_F(DecoderCommands, FlacAndResamplingOnBothSides) {
  SF_INFO flac{};
  flac.samplerate = 48000;
  flac.channels = 1;
  flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE *file = sf_open(Path("in.flac").c_str(), SFM_WRITE, &flac);
  ASSERT_NE(file, nullptr);
  std::vector<short> samples(24000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(6000 * std::sin(0.05 * i));
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);

  Encode(Path("in.flac"), Path("in.vqf"));
  const CommandResult run = RunShell(kVqfdec + " -q -o " + Path("out.flac") + " " + Path("in.vqf") + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  const SF_INFO decoded = Info(Path("out.flac"));
  EXPECT_EQ(decoded.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  EXPECT_EQ(decoded.samplerate, 44100);
  // 0.5 s at 44.1 kHz is 22050 frames: 11 blocks of 2048, padding below one block.
  EXPECT_GE(decoded.frames, 22050);
  EXPECT_LT(decoded.frames, 22050 + 2048);

  const CommandResult back = RunShell(kVqfdec + " -q --rate 48000 " + Path("in.vqf") + " " + Path("back.wav") + " 2>&1");
  EXPECT_EQ(back.status, 0) << back.output;
  const SF_INFO resampled = Info(Path("back.wav"));
  EXPECT_EQ(resampled.samplerate, 48000);
  EXPECT_NEAR(static_cast<double>(resampled.frames), decoded.frames * 48000.0 / 44100.0, 2.0);
}

// The name says the format: .flac is FLAC; .wav, .wave (in any case) and
// no extension are WAV; a name that promises another format is refused.
TEST_F(DecoderCommands, OutputNamesChooseTheFormatOrAreRefused) {
  const std::string vqf = Encode(Wav("in.wav", 8000, 1, 2000), Path("in.vqf"));
  struct Case {
    const char *name;
    int format;  // 0: refused
  } cases[] = {
      {"out.wav", SF_FORMAT_WAV}, {"out.WAVE", SF_FORMAT_WAV}, {"out", SF_FORMAT_WAV}, {"out.Flac", SF_FORMAT_FLAC},
      {"out.mp3", 0},             {"out.ogg", 0},              {"out.vqf", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult run = RunShell(kVqfdec + " -q " + vqf + " " + Path(c.name) + " 2>&1");
    if (c.format == 0) {
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.output.find("vqfdec writes WAV (.wav, or no extension) or FLAC (.flac), not ." +
                                std::string(c.name).substr(4)),
                std::string::npos)
          << run.output;
      EXPECT_FALSE(Exists(Path(c.name)));
    } else {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(Info(Path(c.name)).format & SF_FORMAT_TYPEMASK, c.format);
    }
  }
}

TEST_F(DecoderCommands, WriteFailureIsReported) {
  const std::string vqf = Encode(Wav("in.wav", 8000, 1, 8000), Path("in.vqf"));
  const CommandResult run = RunShell(kVqfdec + " " + vqf + " /dev/full 2>&1");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("/dev/full"), std::string::npos) << run.output;
  EXPECT_NE(RunShell(kVqfdec + " --version").output.find("vqfdec "), std::string::npos);
  EXPECT_NE(RunShell(kVqfinfo + " --version").output.find("vqfinfo "), std::string::npos);
}

TEST_F(DecoderCommands, BadInputLeavesNoOutputAndTruncationKeepsWhatCameBefore) {
  const std::string wav = Wav("not.vqf", 8000, 1, 100);
  CommandResult run = RunShell(kVqfdec + " " + wav + " " + Path("out.wav") + " 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("bad magic at byte 0: 'RIFF'"), std::string::npos) << run.output;
  EXPECT_FALSE(Exists(Path("out.wav")));
  EXPECT_EQ(vqf::test::Temporaries(dir_), std::vector<std::string>{});

  const std::string vqf = Encode(Wav("in.wav", 8000, 1, 8000), Path("in.vqf"));
  struct stat st {};
  ::stat(vqf.c_str(), &st);
  ASSERT_EQ(::truncate(vqf.c_str(), st.st_size - 40), 0);
  run = RunShell(kVqfdec + " " + vqf + " " + Path("cut.wav") + " 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("is truncated"), std::string::npos) << run.output;
  EXPECT_GT(Info(Path("cut.wav")).frames, 6000);
}

TEST_F(DecoderCommands, InfoTellsTheModeTextsFramesAndWindowTypes) {
  const std::string vqf = Encode(Wav("song.wav", 8000, 1, 5000), Path("song.vqf"));
  CommandResult run = RunShell(kVqfinfo + " " + vqf + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char *expected : {"'NAME' at byte 40, 4 bytes: \"song\"", "mode: 8000 Hz mono, 8 kbit/s (512 bits per frame)",
                               "frames: 12 (12 in the file), 0.640 s", "DSIZ: 769, 768 data bytes: ok",
                               "window types: 0:"})
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;

  run = RunShell(kVqfinfo + " --json " + vqf + " 2>&1");
  EXPECT_EQ(run.status, 0);
  for (const char *expected : {"{\"tag\": \"(c) \", \"offset\": 60, \"length\": 2}", "\"NAME\": \"song\"",
                               "\"frames\": 12", "\"dsiz_check\": \"ok\""})
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
  // The histogram counts every frame once.
  int types[9] = {};
  const std::size_t at = run.output.find("\"window_types\": [");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(run.output.c_str() + at, "\"window_types\": [%d, %d, %d, %d, %d, %d, %d, %d, %d]", &types[0],
                        &types[1], &types[2], &types[3], &types[4], &types[5], &types[6], &types[7], &types[8]),
            9);
  int sum = 0;
  for (int t : types) sum += t;
  EXPECT_EQ(sum, 12);

  run = RunShell(kVqfinfo + " " + Path("missing.vqf") + " 2>&1");
  EXPECT_EQ(run.status, 1);
}

}  // namespace

namespace {

// The decoder's memory bound: well under what the inputs below would take
// if they were held (a 2 GiB file, a WAV of 100 MB).
constexpr long kMemoryBoundKib = 64 * 1024;

// A stream of about `seconds` of 44.1 kHz stereo at 96 kbit/s from the
// header of a short file, with DSIZ 0 and random frames whose window type
// is 0, so that every frame decodes.
void WriteLongStream(const std::string &short_vqf, const std::string &path, double seconds) {
  std::FILE *in = std::fopen(short_vqf.c_str(), "rb");
  std::vector<unsigned char> head(4096);
  head.resize(std::fread(head.data(), 1, head.size(), in));
  std::fclose(in);
  const std::size_t header_end = 16 + (head[12] << 24 | head[13] << 16 | head[14] << 8 | head[15]);
  head.resize(header_end + 4);
  for (int i = 0; i < 4; ++i) head[header_end - 4 + i] = 0;  // DSIZ, the chunk before DATA
  const int frame_bits = 4458;
  const long long frames = static_cast<long long>(seconds * 44100 / 2048);
  std::vector<unsigned char> data(static_cast<std::size_t>((frames * frame_bits + 7) / 8));
  unsigned state = 12345;
  for (unsigned char &b : data) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 23);
  for (long long f = 0; f < frames; ++f)
    for (int k = 0; k < 4; ++k) {
      const long long bit = f * frame_bits + k;
      data[static_cast<std::size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    }
  std::FILE *out = std::fopen(path.c_str(), "wb");
  std::fwrite(head.data(), 1, head.size(), out);
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
}

}  // namespace

// Peak memory of the tools on large inputs: a 2 GiB file that is not VQF
// (sparse) and an endless device are refused from their first bytes; ten
// minutes decoded to standard output, from a file and from a pipe, stream.
TEST_F(DecoderCommands, MemoryStaysBoundedWhateverTheInput) {
  const std::string big = Path("big.bin");
  ASSERT_EQ(::truncate((big).c_str(), 0), -1);  // absent yet
  std::FILE *f = std::fopen(big.c_str(), "wb");
  std::fclose(f);
  ASSERT_EQ(::truncate(big.c_str(), 2LL << 30), 0);
  const std::string vqf = Encode(Wav("in.wav", 44100, 2, 20000), Path("in.vqf"));
  WriteLongStream(vqf, Path("long.vqf"), 600);
  struct Case {
    const char *name;
    std::string line;
    int status;
  } cases[] = {
      {"not VQF, 2 GiB", kVqfinfo + " " + big + " 2>/dev/null", 1},
      {"not VQF, endless", kVqfinfo + " /dev/zero 2>/dev/null", 1},
      {"not VQF, 2 GiB piped to the decoder", "cat " + big + " | " + kVqfdec + " - " + Path("x.wav") + " 2>/dev/null", 1},
      {"long file to standard output", kVqfdec + " -q " + Path("long.vqf") + " - | cat > " + Path("file.wav"), 0},
      {"long pipe to standard output", "cat " + Path("long.vqf") + " | " + kVqfdec + " -q - - | cat > " + Path("pipe.wav"), 0},
      {"long pipe described", "cat " + Path("long.vqf") + " | " + kVqfinfo + " - > /dev/null", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const vqf::test::PeakMemory peak = vqf::test::PeakMemoryOf(c.line);
    EXPECT_EQ(peak.status, c.status);
    EXPECT_GT(peak.kib, 0);
    EXPECT_LT(peak.kib, kMemoryBoundKib);
  }
  // Ten minutes arrived whole, the same from the file and from the pipe
  // (whose header gives no size, so it says "to the end").
  const SF_INFO info = Info(Path("file.wav"));
  EXPECT_EQ(info.channels, 2);
  EXPECT_GT(info.frames, 599LL * 44100);
  EXPECT_EQ(RunShell("cmp -s -i 44 " + Path("file.wav") + " " + Path("pipe.wav")).status, 0);
  EXPECT_FALSE(Exists(Path("x.wav")));
}

// A WAV file counts its size in 32 bits. An output longer than that (here
// some 4.5 GB of samples from 300 MB of frames, sparse, with DSIZ 0 so that
// the file's length gives the frame count) is refused with the reason
// before anything is decoded, at the stream's rate and resampled; the file
// size limit stops at once a vqfdec that went on instead.
TEST_F(DecoderCommands, AWavFileTooLongForItsSizesIsRefusedBeforeDecoding) {
  const std::string bytes = vqf::test::FileBytes(Encode(Wav("in.wav", 8000, 1, 8000), Path("in.vqf")));
  const std::size_t dsiz = bytes.find("DSIZ");
  ASSERT_NE(dsiz, std::string::npos);
  vqf::test::WriteBytes(Path("long.vqf"), bytes.substr(0, dsiz + 8) + std::string(4, '\0') + bytes.substr(dsiz + 12));
  ASSERT_EQ(::truncate(Path("long.vqf").c_str(), 300LL << 20), 0);
  for (const char *rate : {"", "--rate 48000 "}) {
    SCOPED_TRACE(rate);
    const CommandResult run =
        RunShell("ulimit -f 4096; " + kVqfdec + " -q " + rate + Path("long.vqf") + " " + Path("out.wav") + " 2>&1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("more than a WAV file's 32-bit sizes can count"), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(Path("out.wav")));
    EXPECT_EQ(vqf::test::Temporaries(dir_), std::vector<std::string>{});
  }
}

// vqfinfo reads standard input, keeps UTF-8 texts in its JSON and converts
// Latin-1 ones, and fails when its standard output does.
TEST_F(DecoderCommands, InfoReadsStandardInputKeepsTextsAndReportsOutputFailure) {
  const std::string wav = Wav("in.wav", 8000, 1, 4000);
  ASSERT_EQ(RunShell(std::string(VQFENC_PATH) + " -q --copyright us --title \"Gr\xc3\xbc\xc3\x9f\xe2\x82\xac\" " + wav +
                     " " + Path("utf8.vqf")).status, 0);
  // The same file with the title in Latin-1, "Gr\xfc\xdf", a C0 and a C1
  // control character and a quote, in a NAME chunk of the same length.
  std::FILE *in = std::fopen(Path("utf8.vqf").c_str(), "rb");
  std::vector<unsigned char> bytes(65536);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  ASSERT_EQ(std::string(bytes.begin() + 40, bytes.begin() + 44), "NAME");
  const unsigned char latin[] = {'G', 'r', 0xfc, 0xdf, 0x01, 0x96, '"', 'x', 'y'};
  std::copy(latin, latin + 9, bytes.begin() + 48);
  std::FILE *out = std::fopen(Path("latin.vqf").c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);

  struct Case {
    const char *file;
    const char *expected;
  } cases[] = {
      {"utf8.vqf", "\"NAME\": \"Gr\xc3\xbc\xc3\x9f\xe2\x82\xac\""},
      {"latin.vqf", "\"NAME\": \"Gr\xc3\xbc\xc3\x9f\\u0001\\u0096\\\"xy\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const CommandResult run = RunShell(kVqfinfo + " --json - < " + Path(c.file));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
  EXPECT_EQ(RunShell(kVqfinfo + " " + Path("utf8.vqf") + " > /dev/full 2>/dev/null").status, 1);
  EXPECT_EQ(RunShell(kVqfinfo + " " + Path("utf8.vqf") + " >&- 2>/dev/null").status, 1);
  const CommandResult zero = RunShell(kVqfinfo + " /dev/zero 2>&1");
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.output.find("bad magic at byte 0"), std::string::npos) << zero.output;
}
