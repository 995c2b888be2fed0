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
