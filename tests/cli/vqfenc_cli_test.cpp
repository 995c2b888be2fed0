// The vqfenc command as users run it: real files in, exit status and
// messages out, never a partial output under the final name.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using vqf::test::CommandResult;

CommandResult RunCommand(const std::string &arguments) {
  return vqf::test::RunShell(std::string(VQFENC_PATH) + " " + arguments + " 2>&1 < /dev/null");
}

class VqfencCommand : public vqf::test::ScratchDirectory {
 protected:
  std::string Wav(const std::string &name, int rate, int channels, double seconds,
                  const std::vector<std::pair<int, const char *>> &tags = {}) const {
    return ToneWav(name, rate, channels, static_cast<int>(seconds * rate), tags);
  }
};

std::string FileText(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::string text;
  if (f == nullptr) return text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  std::fclose(f);
  return text;
}

// The COMM chunk's words: channel mode, total kbit/s, rate code.
std::vector<int> CommWords(const std::string &vqf) {
  std::vector<int> words;
  for (int i = 0; i < 3 && vqf.size() >= 36; ++i) {
    const auto *p = reinterpret_cast<const unsigned char *>(vqf.data()) + 24 + 4 * i;
    words.push_back((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
  }
  return words;
}

TEST_F(VqfencCommand, ChoosesTheModeFromTheInputAndTheOptions) {
  struct Case {
    const char *name;
    int rate, channels;
    const char *options;
    std::vector<int> comm;  // channel mode, kbit/s, rate code
  } cases[] = {
      {"best of the rate", 22050, 2, "", {1, 64, 22}},
      {"48 kHz resampled to 44.1", 48000, 2, "", {1, 96, 44}},
      {"32 kHz to the highest rate below", 32000, 1, "", {0, 32, 22}},
      {"bit rate picks the rate", 44100, 2, "-b 40", {1, 40, 22}},
      {"rate and bit rate", 44100, 1, "-r 11 -b 8", {0, 8, 11}},
      {"rate in Hz", 16000, 1, "-r 8000", {0, 8, 8}},
      {"downmix to mono", 44100, 2, "--mono", {0, 48, 44}},
      {"three channels to stereo", 8000, 3, "", {1, 16, 8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Wav("in.wav", c.rate, c.channels, 0.3);
    const CommandResult run = RunCommand("--copyright us " + std::string(c.options) + " " + in + " " + Path("o.vqf"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(CommWords(FileText(Path("o.vqf"))), c.comm);
    EXPECT_EQ(vqf::test::Temporaries(dir_), std::vector<std::string>{});
  }
}

// --reference runs the library's StartEncoding choices: a file of the same
// mode and size, coded otherwise.
TEST_F(VqfencCommand, ReferenceChoicesWriteTheSameLayout) {
  const std::string in = Wav("in.wav", 44100, 2, 0.5);
  ASSERT_EQ(RunCommand("-q --file-name x --copyright us " + in + " " + Path("tuned.vqf")).status, 0);
  const CommandResult run = RunCommand("-q --reference --file-name x --copyright us " + in + " " + Path("reference.vqf"));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string tuned = FileText(Path("tuned.vqf")), reference = FileText(Path("reference.vqf"));
  EXPECT_EQ(CommWords(reference), CommWords(tuned));
  EXPECT_EQ(reference.size(), tuned.size());
  EXPECT_NE(reference, tuned);
}

// The default effort is the mode's: 16 candidates with the tuned choices
// at 8 kHz, at 11 kHz mono 8 and stereo 20 kbit/s and at 22 kHz stereo
// 64 kbit/s, at 16 kHz 12 in mono and 10 in stereo, 8 elsewhere and with
// the reference choices.
TEST_F(VqfencCommand, DefaultEffortIsTheModes) {
  struct Case {
    const char *name;
    int rate, channels;
    const char *options;
    int effort;
  } cases[] = {
      {"22 kHz stereo 64 kbit/s", 22050, 2, "", 16},
      {"22 kHz stereo 48 kbit/s", 22050, 2, "-b 48", 8},
      {"22 kHz mono 32 kbit/s", 22050, 1, "", 8},
      {"reference at 22 kHz stereo 64 kbit/s", 22050, 2, "--reference --seed 5", 8},
      {"8 kHz mono 8 kbit/s", 8000, 1, "", 16},
      {"8 kHz stereo 16 kbit/s", 8000, 2, "", 16},
      {"11 kHz mono 10 kbit/s", 11025, 1, "", 8},
      {"11 kHz mono 8 kbit/s", 11025, 1, "-b 8", 16},
      {"11 kHz stereo 20 kbit/s", 11025, 2, "", 16},
      {"11 kHz stereo 16 kbit/s", 11025, 2, "-b 16", 8},
      {"reference at 11 kHz mono 8 kbit/s", 11025, 1, "-b 8 --reference --seed 5", 8},
      {"16 kHz mono 16 kbit/s", 16000, 1, "", 12},
      {"16 kHz stereo 32 kbit/s", 16000, 2, "", 10},
      {"reference at 8 kHz mono 8 kbit/s", 8000, 1, "--reference --seed 5", 8},
      {"reference at 16 kHz mono 16 kbit/s", 16000, 1, "--reference --seed 5", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Wav("in.wav", c.rate, c.channels, 0.5);
    const std::string common = "-q --file-name x --copyright us " + std::string(c.options) + " " + in + " ";
    ASSERT_EQ(RunCommand(common + Path("default.vqf")).status, 0);
    for (int effort : {8, 10, 12, 16}) {
      ASSERT_EQ(RunCommand("--effort " + std::to_string(effort) + " " + common + Path("given.vqf")).status, 0);
      EXPECT_EQ(FileText(Path("given.vqf")) == FileText(Path("default.vqf")), effort == c.effort) << effort;
    }
  }
}

// --seed fixes the reference choices' candidate draw: the same bytes on
// every run, other bytes for another seed; a seed out of range is refused.
TEST_F(VqfencCommand, SeedGivesTheSameBytesOnEveryRun) {
  const std::string in = Wav("in.wav", 22050, 2, 0.5);
  const std::string common = "-q --reference --file-name x --copyright us " + in + " ";
  for (const char *name : {"a.vqf", "b.vqf"}) ASSERT_EQ(RunCommand("--seed 41 " + common + Path(name)).status, 0);
  ASSERT_EQ(RunCommand("--seed 42 " + common + Path("c.vqf")).status, 0);
  const std::string a = FileText(Path("a.vqf"));
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(FileText(Path("b.vqf")), a);
  EXPECT_NE(FileText(Path("c.vqf")), a);

  const CommandResult bad = RunCommand("--seed 4294967296 " + common + Path("d.vqf"));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("--seed needs a number from 0 to 4294967295"), std::string::npos) << bad.output;
  EXPECT_FALSE(Exists(Path("d.vqf")));
}

TEST_F(VqfencCommand, RefusesWhatNoModeTakesAndLeavesNoOutput) {
  struct Case {
    const char *name;
    const char *options;
    const char *message;
  } cases[] = {
      {"bit rate", "--copyright us -b 64", "-b 10 / -b 20"},
      {"rate", "--copyright us -r 12", "no mode has the rate 12"},
      {"copyright", "", "--copyright"},
      {"missing input", "--copyright us", "No such file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = std::string(c.name) == "missing input" ? Path("nothing.wav") : Wav("in.wav", 8000, 1, 0.2);
    const CommandResult run = RunCommand(std::string(c.options) + " " + in + " " + Path("out.vqf"));
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(Path("out.vqf")));
    EXPECT_EQ(vqf::test::Temporaries(dir_), std::vector<std::string>{});
  }
}

TEST_F(VqfencCommand, RefusesNumbersAndRatesOutsideTheirRanges) {
  struct Case {
    const char *options;
    int rate;  // of the input
    const char *message;
  } cases[] = {
      {"--effort 0", 8000, "--effort needs a candidate count from 1 to 32, not 0"},
      {"--effort -3", 8000, "--effort needs a candidate count from 1 to 32, not -3"},
      {"--effort 1000000", 8000, "--effort needs a candidate count from 1 to 32, not 1000000"},
      {"--raw-rate -5", 8000, "--raw-rate needs a rate in Hz from 1000 to 768000, not -5"},
      {"--raw-rate 8000 --raw-channels 0", 8000, "--raw-channels needs a channel count from 1 to 1024, not 0"},
      {"", 4, "a sampling rate of 4 Hz is outside what vqfenc takes (1000 to 768000 Hz)"},
      {"", 1, "a sampling rate of 1 Hz is outside what vqfenc takes (1000 to 768000 Hz)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.options) + " at " + std::to_string(c.rate) + " Hz");
    const std::string in = ToneWav("in.wav", c.rate, 1, 100);
    const CommandResult run = RunCommand("--copyright us " + std::string(c.options) + " " + in + " " + Path("out.vqf"));
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(Path("out.vqf")));
  }
}

std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A copy of a 16-bit WAV file with a 44-byte header, an INFO list with the
// comment inserted before its data (libsndfile writes none this long).
std::string WithComment(const std::string &wav, const std::string &comment) {
  std::string text = comment + '\0';
  if (text.size() % 2 != 0) text += '\0';
  const std::string list = "LIST" + Le32(static_cast<uint32_t>(12 + text.size())) + "INFOICMT" +
                           Le32(static_cast<uint32_t>(comment.size() + 1)) + text;
  std::string bytes = wav.substr(0, 36) + list + wav.substr(36);
  bytes.replace(4, 4, Le32(static_cast<uint32_t>(bytes.size() - 8)));
  return bytes;
}

// Odd but encodable input: encoded, with a warning that says what is odd:
// data cut short (a file's or a stream's), a text too long to be read. A
// stream's placeholder size, put in by a writer that cannot go back to fix
// it, is no promise and gives no warning.
TEST_F(VqfencCommand, WarnsAboutCutDataAndTextsTooLongToRead) {
  const std::string cut = Wav("cut.wav", 8000, 1, 1.0);  // 44-byte header, 16000 data bytes
  ASSERT_EQ(::truncate(cut.c_str(), 10001), 0);
  // libsndfile leaves out an INFO text of some kilobytes; the tools read it
  // up to 64 KiB, from a file and from the head of a stream.
  const std::string long_comment(3000, 'c'), too_long(70000, 't');
  const std::string commented = Wav("commented.wav", 8000, 1, 0.2, {{SF_STR_COMMENT, long_comment.c_str()}});
  const std::string tone = vqf::test::FileBytes(Wav("tone.wav", 8000, 1, 0.2));
  const std::string unread = Path("unread.wav");
  vqf::test::WriteBytes(unread, WithComment(tone, too_long));
  std::string streamed = tone;
  streamed.replace(40, 4, Le32(0x7FFFF000));  // as sox writes to a pipe
  const std::string placeholder = Path("placeholder.wav");
  vqf::test::WriteBytes(placeholder, streamed);
  const std::string unread_warning =
      "warning: its ICMT text (70002 bytes) is too long to be read and is left out; give it with --comment";
  struct Case {
    std::string before;   // a pipe into standard input
    std::string input;    // with the options before it
    const char *warning;  // null: none
  } cases[] = {
      {"", cut, "cut.wav: warning: the file ends inside its audio data (16000 bytes announced, 9957 present)"},
      {"cat " + cut + " | ", "-", "-: warning: the stream ended inside its audio data (8000 frames announced, 4978 read)"},
      {"cat " + placeholder + " | ", "-", nullptr},
      {"", unread, unread_warning.c_str()},
      {"cat " + unread + " | ", "-", unread_warning.c_str()},
      {"cat " + unread + " | ", "--comment given -", nullptr},
      {"cat " + commented + " | ", "-", nullptr},
      {"", commented, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before + c.input);
    const CommandResult run = vqf::test::RunShell(c.before + VQFENC_PATH + " -q --copyright us " + c.input + " " +
                                                  Path("out.vqf") + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    if (c.warning != nullptr)
      EXPECT_NE(run.output.find(c.warning), std::string::npos) << run.output;
    else
      EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    EXPECT_TRUE(Exists(Path("out.vqf")));
  }
  EXPECT_NE(FileText(Path("out.vqf")).find(long_comment), std::string::npos);  // the last case's, read whole
}

// The peak resident memory (KiB) and the exit status of a shell command
// line, or a status of -1 when it runs for a minute (killed then).
struct BoundedRun {
  long peak_kib = -1;
  int status = -1;
};

BoundedRun RunBounded(const std::string &line) {
  BoundedRun run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (!vqf::test::WaitUntil([&] { return ::wait4(child, &status, WNOHANG, &usage) == child; })) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return run;
  }
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Layouts that kept a reader busy or filled memory: each ends at once, in
// little memory, refused with the reason or encoded. The sparse files take
// no room on disk.
TEST_F(VqfencCommand, HostileLayoutsEndAtOnceInLittleMemory) {
  const std::string tone = vqf::test::FileBytes(Wav("tone.wav", 8000, 1, 0.5));  // 44-byte header
  const std::string format = tone.substr(12, 24), data = tone.substr(36);
  constexpr uint32_t kHuge = 1500u * 1000 * 1000;
  // A LIST of 1.5 GB before the data, and as many zero bytes.
  const std::string big_list = Path("list.wav"), zeros = Path("zeros.wav");
  vqf::test::WriteBytes(big_list, "RIFF" + Le32(4 + 24 + 8 + kHuge + static_cast<uint32_t>(data.size())) + "WAVE" +
                                      format + "LIST" + Le32(kHuge) + "INFO");
  vqf::test::WriteBytes(zeros, "RIFF" + Le32(0xFFFFFFFF) + "WAVE" + format);
  for (const std::string &sparse : {big_list, zeros}) {
    std::FILE *f = std::fopen(sparse.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), (sparse == big_list ? 12 + 24 + 8 : 12 + 24) + kHuge), 0);
    std::fseek(f, 0, SEEK_END);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  const std::string short_list = Path("short.wav");
  vqf::test::WriteBytes(short_list, std::string("RIFF\264\001\000\000WAVELISTH", 17) + std::string(15, '\377') +
                                        "\357\377\377\377");
  // Data of 623 MB announced, 55 bytes present that read as chunks (a
  // fuzzer's find): through a pipe, libsndfile's look for chunks after the
  // data took them for a chunk of a gigabyte and more.
  const std::string samples_as_chunks = Path("chunks.wav");
  vqf::test::WriteBytes(samples_as_chunks, "RIFF" + Le32(0xF8) + "WAVE" + format + "data" + Le32(0x252450C8) +
                                               "&'()*+,-./0030864N97:;<=>?" + std::string("\1\0\0\0\0\0\1\x90", 8) +
                                               "HIJKLMNOPQRST" + std::string("\0\0\0@INFO", 8));
  struct Case {
    std::string before;  // a pipe into standard input
    std::string input;
    int status;
    const char *message;
  } cases[] = {
      {"", short_list, 1, "the LIST chunk at byte 12 claims 4294967112 bytes, past the end of the input"},
      {"", "- < " + short_list, 1, "the LIST chunk at byte 12 claims 4294967112 bytes, past the end of the input"},
      {"", big_list, 0, ""},
      {"", zeros, 1, "No 'data' chunk"},
      {"", samples_as_chunks, 0, "the file ends inside its audio data (623136968 bytes announced, 55 present)"},
      {"cat " + samples_as_chunks + " | ", "-", 0,
       "the stream ended inside its audio data (311568484 frames announced, 27 read)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before + c.input);
    const BoundedRun run = RunBounded(c.before + VQFENC_PATH + " -q --copyright us " + c.input + " " +
                                      Path("out.vqf") + " > " + Path("log") + " 2>&1");
    const std::string log = FileText(Path("log"));
    EXPECT_EQ(run.status, c.status) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_LT(run.peak_kib, 64 * 1024);
    EXPECT_EQ(Exists(Path("out.vqf")), c.status == 0);
    ::unlink(Path("out.vqf").c_str());
  }
}

// NaN samples of a float file are silence, through the one conversion the
// encoder library makes of a float: at the mode's rate, resampled and
// downmixed, the file encodes as the same file with zeros in their place.
TEST_F(VqfencCommand, NanSamplesAreSilence) {
  struct Case {
    int rate, channels;
    const char *options;
  } cases[] = {{8000, 1, ""}, {12000, 1, ""}, {8000, 2, "--mono "}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels " + c.options);
    const int frames = c.rate;
    std::vector<float> with_nan(static_cast<std::size_t>(frames) * c.channels), with_zeros;
    for (std::size_t i = 0; i < with_nan.size(); ++i)
      with_nan[i] = static_cast<float>(0.25 * std::sin(0.05 * static_cast<double>(i)));
    // Single samples now and then, and a run of a tenth of a second.
    for (std::size_t i = 0; i < with_nan.size(); i += 97) with_nan[i] = std::nanf("");
    for (std::size_t i = with_nan.size() / 2; i < with_nan.size() / 2 + with_nan.size() / 10; ++i)
      with_nan[i] = std::nanf("");
    with_zeros = with_nan;
    for (float &v : with_zeros)
      if (std::isnan(v)) v = 0.f;
    for (const auto &[name, samples] : {std::pair{"nan.wav", &with_nan}, std::pair{"zeros.wav", &with_zeros}}) {
      SF_INFO info{};
      info.samplerate = c.rate;
      info.channels = c.channels;
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE *file = sf_open(Path(name).c_str(), SFM_WRITE, &info);
      ASSERT_NE(file, nullptr);
      sf_writef_float(file, samples->data(), frames);
      sf_close(file);
      const CommandResult run = RunCommand("--copyright us --title t --file-name f " + std::string(c.options) + Path(name) + " " +
                                           Path(std::string(name) + ".vqf"));
      ASSERT_EQ(run.status, 0) << run.output;
    }
    EXPECT_TRUE(FileText(Path("nan.wav.vqf")) == FileText(Path("zeros.wav.vqf")));
  }
}

// Standard input that is a character device (here a terminal) is read as
// a stream, to its end, as the same bytes from a file are. The terminal
// takes its input a line at a time and ends it with its end-of-file
// character, so the bytes are printable text in short lines: as 16-bit
// samples, a loud buzz.
TEST_F(VqfencCommand, ACharacterDeviceIsReadAsAStream) {
  std::string raw;
  for (int i = 0; i < 44100; ++i) raw += i % 1000 == 999 ? '\n' : static_cast<char>('0' + i * 7 % 64);
  vqf::test::WriteBytes(Path("in.raw"), raw);
  const std::string options = " --copyright us --file-name f --raw-rate 22050 --raw-channels 1 - ";
  ASSERT_EQ(vqf::test::RunShell(VQFENC_PATH + options + Path("file.vqf") + " < " + Path("in.raw")).status, 0);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  struct termios mode {};
  ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
  mode.c_iflag = 0;
  mode.c_oflag = 0;
  mode.c_lflag = ICANON;  // lines and the end-of-file character; no echo, no signals
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &mode), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(master);
    ::dup2(terminal, STDIN_FILENO);
    const int log = ::open(Path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execl(VQFENC_PATH, VQFENC_PATH, "-q", "--copyright", "us", "--file-name", "f", "--raw-rate", "22050",
            "--raw-channels", "1", "-", Path("device.vqf").c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(terminal);
  // Written as the tool reads (the terminal holds a few kilobytes), and
  // not waited for if it stops reading.
  // The first end-of-file character hands out the last, unfinished line;
  // the second, at the start of a line, ends the input.
  const std::string input = raw + std::string(2, static_cast<char>(mode.c_cc[VEOF]));
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  std::size_t written = 0;
  EXPECT_TRUE(vqf::test::WaitUntil([&] {
    const ssize_t put = ::write(master, input.data() + written, input.size() - written);
    if (put > 0) written += static_cast<std::size_t>(put);
    return written == input.size();
  })) << written << " bytes taken\n" << FileText(Path("log"));
  int status = 0;
  const bool ended = vqf::test::Ended(child, status);
  ::close(master);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << FileText(Path("log"));
  EXPECT_TRUE(FileText(Path("device.vqf")) == FileText(Path("file.vqf"))) << FileText(Path("log"));
}

long Occurrences(const std::string &text, const std::string &part) {
  long n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Without its database (the newest released one) beside the library, the
// message says where it looked and why, on one line; a batch says it once.
TEST_F(VqfencCommand, AMissingDatabaseIsNamed) {
  const std::string library = Path(VQFENC_LIBRARY_SONAME);
  ASSERT_EQ(vqf::test::RunShell("cp " + std::string(VQFENC_LIBRARY) + " " + library).status, 0);
  const std::string wav = Wav("in.wav", 8000, 1, 0.2), other = Wav("other.wav", 8000, 1, 0.2);
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const std::string fault =
      "codebook database '" + dir_ + "/" + VQF_ENCODER_CODEBOOK_NAME + "': No such file or directory\n";
  const std::string environment = "LD_LIBRARY_PATH=" + dir_ + " " + VQFENC_PATH + " --copyright us ";
  CommandResult run = vqf::test::RunShell(environment + wav + " " + Path("out.vqf") + " 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "vqfenc: " + fault);
  EXPECT_FALSE(Exists(Path("out.vqf")));
  run = vqf::test::RunShell(environment + "-j 2 -o " + Path("out") + " " + wav + " " + other + " 2>&1");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Occurrences(run.output, fault), 1) << run.output;
  EXPECT_NE(run.output.find("2 of 2 files failed"), std::string::npos) << run.output;
}

// Inputs without a copyright holder each fail on one line; how to give
// one is said once.
TEST_F(VqfencCommand, ABatchSaysTheCopyrightHintOnce) {
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const std::string a = Wav("a.wav", 8000, 1, 0.2), b = Wav("b.wav", 8000, 1, 0.2), c = Wav("c.wav", 8000, 1, 0.2);
  const CommandResult run = RunCommand("-j 2 -o " + Path("out") + " " + a + " " + b + " " + c);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Occurrences(run.output, ": no copyright holder"), 3) << run.output;
  EXPECT_EQ(Occurrences(run.output, "give one with --copyright"), 1) << run.output;
  EXPECT_EQ(Occurrences(run.output, "\n"), 4) << run.output;  // and the batch's count
  EXPECT_EQ(vqf::test::Listing(Path("out")), std::vector<std::string>{});
}

// A header chunk as the file holds it: tag, 32-bit big-endian length, text.
std::string Chunk(const std::string &tag, const std::string &text) {
  const auto n = static_cast<uint32_t>(text.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  return tag + std::string(length, 4) + text;
}

TEST_F(VqfencCommand, MetadataOfTheInputFillsTheTextChunks) {
  const std::string in = Wav("tagged.wav", 8000, 1, 0.2,
                             {{SF_STR_TITLE, "Song"}, {SF_STR_ARTIST, "Band"}, {SF_STR_COPYRIGHT, "Label"},
                              {SF_STR_COMMENT, "Live"}, {SF_STR_ALBUM, "Record"}});
  ASSERT_EQ(RunCommand(in + " " + Path("t.vqf")).status, 0);
  const std::string vqf = FileText(Path("t.vqf"));
  for (const std::string &chunk : {Chunk("NAME", "Song"), Chunk("AUTH", "Band"), Chunk("(c) ", "Label"),
                                   Chunk("COMT", "Live"), Chunk("FILE", "t.vqf"), Chunk("ALBM", "Record")})
    EXPECT_NE(vqf.find(chunk), std::string::npos) << chunk;
  // Options win over the input's strings; the title falls back to the name.
  ASSERT_EQ(RunCommand("--author Other --album=Other --copyright x " + in + " " + Path("o.vqf")).status, 0);
  const std::string given = FileText(Path("o.vqf"));
  EXPECT_NE(given.find(Chunk("AUTH", "Other")), std::string::npos);
  EXPECT_NE(given.find(Chunk("ALBM", "Other")), std::string::npos);
  ASSERT_EQ(RunCommand("--copyright x " + Wav("plain.wav", 8000, 1, 0.2) + " " + Path("p.vqf")).status, 0);
  const std::string plain = FileText(Path("p.vqf"));
  EXPECT_NE(plain.find(Chunk("NAME", "plain")), std::string::npos);
  EXPECT_NE(plain.find(Chunk("ALBM", "")), std::string::npos);
}

// A second of a tone in the given libsndfile format, with a title, an
// album and a copyright where the format keeps them; false when this
// libsndfile cannot write the format.
bool WriteTaggedTone(const std::string &path, int format) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = format;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  sf_set_string(file, SF_STR_TITLE, "Tune");
  sf_set_string(file, SF_STR_ALBUM, "Record");
  sf_set_string(file, SF_STR_COPYRIGHT, "Us");
  std::vector<short> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(8000 * std::sin(0.3 * i));
  sf_writef_short(file, samples.data(), 16000);
  return sf_close(file) == 0;
}

// Through a pipe, every format gives the file it gives from a redirected
// file, its tags included, and through a named pipe what it gives from the
// file of that name: formats libsndfile cannot read from a pipe (FLAC lost
// sync, CAF gave no frames, MP3 lost its tags) are kept in a temporary file
// first, the others stream.
TEST_F(VqfencCommand, EveryFormatReadsThroughAPipeAsFromAFile) {
  const struct {
    const char *name;
    int format;
    bool tagged;  // the format keeps the title
  } formats[] = {
      {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},   {"in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, true},
      {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true}, {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
      {"in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},     {"in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
      {"in.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, false},      {"in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, false},
  };
  ASSERT_EQ(::mkdir(Path("tmp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("fifo").c_str(), 0755), 0);
  for (const auto &f : formats) {
    SCOPED_TRACE(f.name);
    const std::string in = Path(f.name);
    if (!WriteTaggedTone(in, f.format)) {
      ASSERT_EQ(std::string(f.name), "in.mp3") << "only MP3 may be missing from libsndfile";
      continue;
    }
    const std::string options = "TMPDIR=" + Path("tmp") + " " + VQFENC_PATH + " -q --file-name x --copyright us - ";
    const CommandResult piped = vqf::test::RunShell("cat " + in + " | " + options + Path("piped.vqf") + " 2>&1");
    const CommandResult redirected = vqf::test::RunShell(options + Path("redirected.vqf") + " < " + in + " 2>&1");
    EXPECT_EQ(piped.status, 0) << piped.output;
    EXPECT_EQ(piped.output, "");
    ASSERT_EQ(redirected.status, 0) << redirected.output;
    const std::string expected = FileText(Path("redirected.vqf"));
    EXPECT_TRUE(FileText(Path("piped.vqf")) == expected);
    EXPECT_EQ(expected.find(Chunk("NAME", "Tune")) != std::string::npos, f.tagged);

    // The same name in another directory, as a named pipe: the title falls
    // back on the same base name.
    const std::string fifo = Path("fifo/") + f.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string named = "TMPDIR=" + Path("tmp") + " " + VQFENC_PATH + " -q --file-name x --copyright us ";
    ASSERT_EQ(vqf::test::RunShell(named + in + " " + Path("file.vqf")).status, 0);
    const CommandResult through_fifo = vqf::test::RunShell("(timeout 60 cat " + in + " > " + fifo + " &); " + named +
                                                           fifo + " " + Path("fifo.vqf") + " 2>&1");
    EXPECT_EQ(through_fifo.status, 0) << through_fifo.output;
    EXPECT_TRUE(FileText(Path("fifo.vqf")) == FileText(Path("file.vqf")));
  }
  EXPECT_EQ(vqf::test::Listing(Path("tmp")), std::vector<std::string>{});  // the spool leaves nothing
}

TEST_F(VqfencCommand, BatchGoesOnPastAFailedFile) {
  const std::string a = Wav("a.wav", 8000, 1, 0.2), b = Wav("b.wav", 11025, 2, 0.2);
  std::FILE *bad = std::fopen(Path("bad.wav").c_str(), "wb");
  std::fputs("not audio", bad);
  std::fclose(bad);
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  const CommandResult run =
      RunCommand("-q -j 2 --copyright us -o " + Path("out") + " " + a + " " + Path("bad.wav") + " " + b);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("bad.wav"), std::string::npos) << run.output;
  EXPECT_TRUE(Exists(Path("out/a.vqf")));
  EXPECT_TRUE(Exists(Path("out/b.vqf")));
  EXPECT_FALSE(Exists(Path("out/bad.vqf")));
}

TEST_F(VqfencCommand, WriteFailureIsReportedAndRawInputIsRead) {
  const CommandResult full = RunCommand("--copyright us " + Wav("in.wav", 8000, 1, 1.0) + " /dev/full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.output.find("/dev/full"), std::string::npos) << full.output;

  std::FILE *raw = std::fopen(Path("in.raw").c_str(), "wb");
  const std::vector<short> samples(2 * 8000, 1000);
  std::fwrite(samples.data(), sizeof(short), samples.size(), raw);
  std::fclose(raw);
  const CommandResult run = RunCommand("--copyright us --raw-rate 8000 --raw-channels 2 " + Path("in.raw") + " - > " +
                                       Path("raw.vqf"));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(CommWords(FileText(Path("raw.vqf"))), (std::vector<int>{1, 16, 8}));
}

TEST_F(VqfencCommand, HelpAndVersion) {
  EXPECT_NE(RunCommand("--help").output.find("usage: vqfenc"), std::string::npos);
  EXPECT_NE(RunCommand("--version").output.find("vqfenc "), std::string::npos);
}

}  // namespace
