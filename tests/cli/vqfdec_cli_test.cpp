// vqfdec and vqfinfo as users run them, on files that vqfenc makes here.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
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
// samples of the decoder that the widest kernels give. A value that names
// no cap caps nothing, and each tool that runs kernels says so rather than
// run the widest in silence.
TEST_F(DecoderCommands, EveryKernelChoiceGivesTheSameBytes) {
  const std::string wav = Wav("in.wav", 44100, 2, 20000);
  const struct {
    const char *setting;
    const char *kernels;  // what --version must print, or nullptr: the processor's own
    bool warned;          // the value names no cap
  } choices[] = {{"", nullptr, false},     {"portable", "kernels: portable\n", false}, {"sse2", nullptr, false},
                 {"avx2", nullptr, false}, {"portabel", nullptr, true},               {"AVX2", nullptr, true}};
  const std::string widest = RunShell(std::string("env -u VQF_SIMD ") + VQFENC_PATH + " --version").output;
  std::string first[3];
  for (const auto &choice : choices) {
    SCOPED_TRACE(choice.setting);
    const std::string env = std::string("VQF_SIMD=") + choice.setting + " ";
    for (const std::string &tool : {std::string(VQFENC_PATH), kVqfdec}) {
      const CommandResult version = RunShell(env + tool + " --version 2>/dev/null");
      EXPECT_NE(version.output.find("\nkernels: "), std::string::npos) << version.output;
      if (choice.kernels != nullptr) {
        EXPECT_NE(version.output.find(choice.kernels), std::string::npos) << version.output;
      }
      if (choice.warned && tool == VQFENC_PATH) {
        EXPECT_EQ(version.output, widest);
      }
    }
    const std::string warning = std::string("warning: VQF_SIMD=\"") + choice.setting + "\" is none of";
    for (const std::string &tool : {std::string(VQFENC_PATH), kVqfdec, std::string(VQFTRAIN_PATH)}) {
      const CommandResult said = RunShell(env + tool + " --version 2>&1 >/dev/null");
      EXPECT_EQ(said.output.find(warning) != std::string::npos, choice.warned) << tool << ": " << said.output;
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

// A data size field that disagrees with the file is warned about: one
// too small for any finished file (DSIZ 1) is taken for damage and every
// frame is decoded; bytes after the frames it announces are left out.
TEST_F(DecoderCommands, ADataSizeThatDisagreesWithTheFileIsWarnedAbout) {
  const std::string vqf = Encode(Wav("in.wav", 8000, 1, 16000), Path("in.vqf"));
  ASSERT_EQ(RunShell(kVqfdec + " -q " + vqf + " " + Path("whole.wav")).status, 0);
  const std::string good = vqf::test::FileBytes(vqf);
  const std::size_t value = good.find("DSIZ") + 8;
  struct Case {
    const char *name;
    std::string bytes;
    const char *warning;
  } cases[] = {
      {"DSIZ 1", good.substr(0, value) + std::string("\0\0\0\1", 4) + good.substr(value + 4),
       "announces less than one block; decoded the"},
      {"bytes after the frames", good + std::string(100, '\x55'), "the rest is left out"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vqf::test::WriteBytes(Path("odd.vqf"), c.bytes);
    const CommandResult run = RunShell(kVqfdec + " -q " + Path("odd.vqf") + " " + Path("out.wav") + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.warning), std::string::npos) << run.output;
    EXPECT_TRUE(vqf::test::FileBytes(Path("out.wav")) == vqf::test::FileBytes(Path("whole.wav")));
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

// The samples of a WAV file.
std::vector<short> ReadSamples(const std::string &path) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
  samples.resize(static_cast<std::size_t>(sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()))));
  sf_close(file);
  return samples;
}

double SnrDb(const std::vector<short> &reference, const std::vector<short> &decoded) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < std::min(reference.size(), decoded.size()); ++i) {
    signal += static_cast<double>(reference[i]) * reference[i];
    noise += (static_cast<double>(reference[i]) - decoded[i]) * (reference[i] - decoded[i]);
  }
  return 10 * std::log10((signal + 1e-9) / (noise + 1e-9));
}

// A database of one's own (a short training by vqftrain) beside the
// installed one: each file decodes with the tables it was coded with, and
// a file whose tables are not at hand, or a database given for a file of
// other tables, is refused with both identities named and no output left.
TEST_F(DecoderCommands, EachFileDecodesWithTheTablesItWasCodedWith) {
  const std::string wav = Wav("in.wav", 8000, 1, 16000);
  const std::string own = Path("own.cdb");
  const CommandResult trained =
      RunShell(std::string(VQFTRAIN_PATH) + " -q --mode 8/8 --iterations 1 --hold-out 0 -o " + own + " " + wav + " 2>&1");
  ASSERT_EQ(trained.status, 0) << trained.output;
  std::FILE *record = std::fopen((own + ".txt").c_str(), "r");
  ASSERT_NE(record, nullptr);
  char line[256], own_identity[17] = "";
  while (std::fgets(line, sizeof line, record) != nullptr) std::sscanf(line, "  8/8 %16s", own_identity);
  std::fclose(record);
  const std::string first_identity = "58a05518634d172d";  // of the first released database at 8/8
  ASSERT_EQ(std::string(own_identity).size(), 16u);
  ASSERT_NE(own_identity, first_identity);

  const std::string today = Encode(wav, Path("today.vqf"));
  const CommandResult coded =
      RunShell(std::string(VQFENC_PATH) + " -q --copyright us --codebook " + own + " " + wav + " " + Path("own.vqf") + " 2>&1");
  ASSERT_EQ(coded.status, 0) << coded.output;
  const std::string with_own = " --codebook " + own + " ";
  struct Case {
    const char *name;
    std::string command;  // writes out.wav
    int status;
    std::string message;  // on refusal
  } cases[] = {
      {"the installed tables", kVqfdec + " -q " + today + " " + Path("out.wav"), 0, ""},
      {"the own tables given", kVqfdec + " -q" + with_own + Path("own.vqf") + " " + Path("out.wav"), 0, ""},
      {"the own tables not at hand", kVqfdec + " -q " + Path("own.vqf") + " " + Path("out.wav"), 1,
       std::string("no codebook database at hand holds the tables this file was coded with (") + own_identity +
           " for 8 kHz at 8 kbit/s per channel): looked in "},
      {"other tables given", kVqfdec + " -q" + with_own + today + " " + Path("out.wav"), 1,
       "'" + own + "': its tables for 8 kHz at 8 kbit/s per channel are " + own_identity + ", not the " +
           first_identity + " this file was coded with; it is not used"},
      {"other tables given to standard output", kVqfdec + " -q" + with_own + today + " - > " + Path("out.wav"), 1,
       "it is not used"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Path("out.wav").c_str());
    const CommandResult run = RunShell(c.command + " 2>" + Path("err.txt") + "; cat " + Path("err.txt"));
    if (c.status == 0) {
      EXPECT_EQ(run.output, "");
      EXPECT_GT(SnrDb(ReadSamples(wav), ReadSamples(Path("out.wav"))), 10.0);
    } else {
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      std::vector<short> left = ReadSamples(Path("out.wav"));
      EXPECT_TRUE(left.empty());
    }
    EXPECT_EQ(vqf::test::Temporaries(dir_), std::vector<std::string>{});
  }

  // vqfinfo names each file's tables and the database that holds them.
  CommandResult run = RunShell(kVqfinfo + " " + today + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("tables: " + first_identity + " (named in the file), in /"), std::string::npos)
      << run.output;
  run = RunShell(kVqfinfo + " --json" + with_own + Path("own.vqf") + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string("\"tables\": \"") + own_identity + "\", \"tables_named\": true, \"codebook\": \"" +
                            own + "\""),
            std::string::npos)
      << run.output;
  run = RunShell(kVqfinfo + " " + Path("own.vqf") + " 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find(own_identity), std::string::npos) << run.output;
}

// The released databases beside the tools: vqfenc codes with the newest
// (the build's default) unless told otherwise, a file coded with the first
// release's tables (at a mode the newest retrained) still decodes with no
// database given, and vqfinfo names the database each file's tables come
// from.
TEST_F(DecoderCommands, TheNewestTablesByDefaultAndTheFirstReleasesFilesStillDecode) {
  const std::string wav = Wav("in.wav", 22050, 1, 22050);
  const std::string first = std::string(VQF_LIBRARY_DIR) + "/TwinVQ2.cdb";
  const std::string newest = std::string(VQF_LIBRARY_DIR) + "/" + VQF_ENCODER_CODEBOOK_NAME;
  const std::string coded[] = {Path("newest.vqf"), Path("first.vqf")};
  const std::string options[] = {"", " --codebook " + first};
  for (int i = 0; i < 2; ++i) {
    const CommandResult run = RunShell(std::string(VQFENC_PATH) + " -q --copyright us -b 24" + options[i] + " " + wav +
                                       " " + coded[i] + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
  }
  std::string tables[2];
  const std::string databases[] = {newest, first};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(coded[i]);
    const CommandResult info = RunShell(kVqfinfo + " " + coded[i] + " 2>&1");
    ASSERT_EQ(info.status, 0) << info.output;
    const size_t at = info.output.find("tables: ");
    ASSERT_NE(at, std::string::npos) << info.output;
    tables[i] = info.output.substr(at + 8, 16);
    EXPECT_NE(info.output.find("(named in the file), in " + databases[i]), std::string::npos) << info.output;
    const CommandResult decoded = RunShell(kVqfdec + " -q " + coded[i] + " " + Path("out.wav") + " 2>&1");
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_GT(SnrDb(ReadSamples(wav), ReadSamples(Path("out.wav"))), 10.0);
  }
  EXPECT_NE(tables[0], tables[1]);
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

namespace {

// A copy of the file at from, changed by edit, at to.
void EditedCopy(const std::string &from, const std::string &to, const std::function<void(std::string &)> &edit) {
  std::string bytes = vqf::test::FileBytes(from);
  edit(bytes);
  vqf::test::WriteBytes(to, bytes);
}

void SetDataSize(std::string &bytes, uint32_t value) {
  const std::size_t at = bytes.find("DSIZ") + 8;
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>(value >> (24 - 8 * b));
}

}  // namespace

// vqfinfo shows what it found in a cut or damaged file, then says what is
// wrong on standard error and exits 1; stray bytes past the last frame
// lose nothing and pass.
TEST_F(DecoderCommands, InfoFailsOnACutOrDamagedFile) {
  const std::string whole = Encode(Wav("in.wav", 8000, 1, 40000), Path("whole.vqf"));
  const std::size_t size = vqf::test::FileBytes(whole).size();
  EditedCopy(whole, Path("half.vqf"), [&](std::string &b) { b.resize(size / 2); });
  EditedCopy(whole, Path("last.vqf"), [&](std::string &b) { b.resize(size - 20); });
  EditedCopy(whole, Path("dsiz1.vqf"), [](std::string &b) { SetDataSize(b, 1); });
  EditedCopy(whole, Path("stray.vqf"), [](std::string &b) { b += "xxxxxxxx"; });
  // Written to a pipe (DSIZ 0), then cut inside its last frame.
  EditedCopy(whole, Path("piped.vqf"), [&](std::string &b) {
    SetDataSize(b, 0);
    b.resize(size - 20);
  });
  struct Case {
    std::string line;
    int status;
    const char *fault;  // on standard error; null: none
  } cases[] = {
      {kVqfinfo + " " + whole, 0, nullptr},
      {kVqfinfo + " " + Path("stray.vqf"), 0, nullptr},
      {kVqfinfo + " " + Path("half.vqf"), 1, "half.vqf: cut short: "},
      {kVqfinfo + " --json " + Path("half.vqf"), 1, "half.vqf: cut short: "},
      {"head -c " + std::to_string(size / 2) + " " + whole + " | " + kVqfinfo + " -", 1, "-: cut short: "},
      {kVqfinfo + " " + Path("last.vqf"), 1, "last.vqf: cut short: "},
      {kVqfinfo + " " + Path("dsiz1.vqf"), 1, "dsiz1.vqf: damaged: "},
      {kVqfinfo + " " + Path("piped.vqf"), 1, "piped.vqf: cut short: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const CommandResult run = RunShell(c.line + " 2>" + Path("errors"));
    const std::string errors = vqf::test::FileBytes(Path("errors"));
    EXPECT_EQ(run.status, c.status) << errors;
    EXPECT_NE(run.output.find("frames"), std::string::npos) << run.output;  // what was found, shown first
    if (c.fault != nullptr) {
      EXPECT_NE(errors.find(c.fault), std::string::npos) << errors;
    } else {
      EXPECT_EQ(errors, "");
    }
    if (c.line.find("--json") != std::string::npos) {
      EXPECT_NE(run.output.find("\"fault\": \"cut short: "), std::string::npos) << run.output;
    }
  }
}
