// vqfenc: encodes audio files to VQF through the encoder library.
//
//   vqfenc [options] IN OUT.vqf
//   vqfenc [options] -o DIR [-j N] IN...
//
// Any input libsndfile reads (or raw PCM) is brought to the mode's rate and
// channel count; "-" reads standard input or writes standard output.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tools/audio_source.h"
#include "tools/command_line.h"
#include "tools/decimal.h"
#include "tools/input_spool.h"
#include "tools/output_file.h"
#include "tools/signal_cleanup.h"
#include "vqf/vqfencoder.h"
#include "vqf/vqfversion.h"

namespace {

constexpr char kVersion[] = "vqfenc " VQF_VERSION_TEXT;
// Candidates of the codebook search: the quality/speed balance we default
// to, for both choice sets. With the tuned choices at 22.05 kHz stereo,
// 64 kbit/s, twice as many lift the grade past LAME's at the same rate
// (PEAQ on music, -1.77 at 8 and -1.72 at 16 against LAME's -1.74). At 8
// and 16 kHz they buy segmental SNR and spectral distance in every class
// at a small cost, as the search is a smaller part of the frame's time
// there: speech +0.09 .. +0.13 dB segmental SNR, -0.02 .. -0.06 dB log-spectral
// distance, PEAQ +0.01 .. +0.04; music +0.05 .. +0.10 dB, -0.01 .. -0.04
// dB, PEAQ -0.02 .. +0.03 (8/8 mono to 16/32 stereo); 1.13 to 1.20 times
// the encoding time. At 11 kHz mono 8 kbit/s and stereo 20 kbit/s they buy
// music +0.06 / +0.12 dB segmental SNR, -0.01 / -0.03 dB distance, voices
// +0.06 / +0.10 dB, -0.01 / -0.03 dB at the same PEAQ; at mono 10 and
// stereo 16 kbit/s the same gains came with voices 0.01 / 0.03 PEAQ down,
// so those keep 8.
// At 16 kHz 12 in mono and 10 in stereo: the rise test and the second
// search at moved gains made the frame dearer there, and 16 candidates
// took the encoder to 1.39x (mono) and 1.56x (stereo) the time of the
// encoder before them, past the 1.3x we allow (12 / 10, with the second
// search only at raised gains: 1.27x / 1.26x). Against 16: voices -0.07 /
// -0.09 dB segmental SNR, +0.01 / +0.04 dB distance, PEAQ -0.015 / -0.015;
// music -0.03 / -0.04 dB, +0.00 / +0.02 dB, PEAQ 0.00 / -0.015; against
// the encoder before them every class still gains on both.
constexpr int kDefaultEffort = 8;
constexpr int kDeepEffort = 16;
constexpr int kSixteenKilohertzMonoEffort = 12;
constexpr int kSixteenKilohertzStereoEffort = 10;
// 0 in Options::effort: the default of the mode and choices.
constexpr int kModeEffort = 0;
// libsndfile's own limit on the channels of a file.
constexpr int kMostRawChannels = 1024;

struct Options {
  std::vector<std::string> inputs;
  std::string output;      // IN OUT form
  std::string output_dir;  // -o DIR form
  int jobs = 1;
  int bitrate_total = 0;   // 0: the highest of the rate
  int rate_hz = 0;         // 0: from the input
  bool mono = false;
  int effort = kModeEffort;
  bool reference = false;  // the encoder's reference choices instead of the tuned ones
  long long seed = VQF_SEED_CLOCK;
  vqf::tools::RawFormat raw;
  const char *title = nullptr;
  const char *author = nullptr;
  const char *copyright = nullptr;
  const char *comment = nullptr;
  const char *album = nullptr;
  const char *file_name = nullptr;
  const char *codebook = nullptr;  // the database to code with; null: the library's default
  bool quiet = false;
  bool jobs_given = false;
  bool raw_channels_given = false;
};

struct Mode {
  int rate_hz;
  int rate_code;
  int kbit_per_channel;
};

const Mode kModes[] = {{8000, 8, 8},    {11025, 11, 8},  {11025, 11, 10}, {16000, 16, 16}, {22050, 22, 20},
                       {22050, 22, 24}, {22050, 22, 32}, {44100, 44, 40}, {44100, 44, 48}};

void PrintUsage(std::FILE *out) {
  std::fprintf(out,
               "usage: vqfenc [options] IN OUT.vqf\n"
               "       vqfenc [options] -o DIR [-j N] IN...\n"
               "Encodes audio to VQF. IN is any file libsndfile reads; \"-\" is standard input or output.\n"
               "Options take their value as -b 96, -b96, --bitrate 96 or --bitrate=96; short ones bundle\n"
               "(-qb 96); \"--\" ends the options.\n"
               "  -b, --bitrate KBIT   total bit rate in kbit/s over all channels (default: the highest of the rate)\n"
               "  -r, --rate RATE      sampling rate: 8, 11, 16, 22, 44 or Hz (default: from the input)\n"
               "  --mono               downmix to mono\n"
               "  --title TEXT         title (default: the input's, else its base name)\n"
               "  --author TEXT        author (default: the input's artist)\n"
               "  --copyright TEXT     copyright holder (default: the input's; required)\n"
               "  --comment TEXT       comment (default: the input's)\n"
               "  --album TEXT         album (default: the input's)\n"
               "  --file-name TEXT     file name chunk (default: the output's base name)\n"
               "  --effort N           codebook search candidates, %d..%d (default %d; tuned at 8 kHz, 11 kHz\n"
               "                       mono 8 and stereo 20, 22 kHz stereo 64 kbit/s: %d; 16 kHz: %d mono, %d stereo)\n"
               "  --reference          the encoder's reference choices (as the library's StartEncoding)\n"
               "  --seed N             seed of the reference choices' candidate draw, 0..4294967295: the same\n"
               "                       input and options give the same bytes (default: the clock's seconds;\n"
               "                       no effect without --reference)\n"
               "  --codebook FILE      code with this codebook database (default: the newest installed release);\n"
               "                       its files decode wherever a decoder has the same database at hand\n"
               "  --raw-rate HZ        read raw 16-bit little-endian PCM at this rate\n"
               "  --raw-channels N     channels of raw input (default 2)\n"
               "  -o, --output-dir DIR write OUT files into DIR, named after the inputs\n"
               "  -j, --jobs N         encode N files at once (with -o; 0: one per processor)\n"
               "  -q, --quiet          no progress or summary\n"
               "  -h, --help           this text\n"
               "  --version            the version and the SIMD kernels in use\n",
               VQF_EFFORT_MIN, VQF_EFFORT_MAX, kDefaultEffort, kDeepEffort, kSixteenKilohertzMonoEffort,
               kSixteenKilohertzStereoEffort);
}

void PrintModes(std::FILE *out) {
  std::fprintf(out, "modes (sampling rate: -b for mono / stereo):\n");
  for (const Mode &m : kModes)
    std::fprintf(out, "  %5d Hz  -b %d / -b %d\n", m.rate_hz, m.kbit_per_channel, 2 * m.kbit_per_channel);
}

bool ParseInt(const char *text, int &value) {
  long long v = 0;
  if (!vqf::tools::ParseDecimal(text, -1000000, 1000000, v)) return false;
  value = static_cast<int>(v);
  return true;
}

// A draw seed: 0 .. 2^32 - 1.
bool ParseSeed(const char *text, long long &seed) { return vqf::tools::ParseDecimal(text, 0, 4294967295LL, seed); }

// 8, 11, 16, 22, 44 or a rate in Hz.
int RateInHz(int value) {
  for (const Mode &m : kModes)
    if (value == m.rate_code || value == m.rate_hz) return m.rate_hz;
  return -1;
}

// Options without a short form: values above any character.
enum LongOnlyOption {
  kMonoOption = 256,
  kReferenceOption,
  kEffortOption,
  kSeedOption,
  kRawRateOption,
  kRawChannelsOption,
  kTitleOption,
  kAuthorOption,
  kCopyrightOption,
  kCommentOption,
  kAlbumOption,
  kFileNameOption,
  kCodebookOption,
  kVersionOption,
};

const option kLongOptions[] = {
    {"bitrate", required_argument, nullptr, 'b'},
    {"rate", required_argument, nullptr, 'r'},
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {"mono", no_argument, nullptr, kMonoOption},
    {"reference", no_argument, nullptr, kReferenceOption},
    {"effort", required_argument, nullptr, kEffortOption},
    {"seed", required_argument, nullptr, kSeedOption},
    {"raw-rate", required_argument, nullptr, kRawRateOption},
    {"raw-channels", required_argument, nullptr, kRawChannelsOption},
    {"title", required_argument, nullptr, kTitleOption},
    {"author", required_argument, nullptr, kAuthorOption},
    {"copyright", required_argument, nullptr, kCopyrightOption},
    {"comment", required_argument, nullptr, kCommentOption},
    {"album", required_argument, nullptr, kAlbumOption},
    {"file-name", required_argument, nullptr, kFileNameOption},
    {"codebook", required_argument, nullptr, kCodebookOption},
    {nullptr, 0, nullptr, 0},
};
constexpr char kShortOptions[] = ":b:r:o:j:qh";

// How a message names option c: its short form, else its long one.
std::string OptionName(int c) {
  if (c < kMonoOption) return std::string("-") + static_cast<char>(c);
  for (const option &o : kLongOptions)
    if (o.val == c) return std::string("--") + o.name;
  return "";
}

// A whole number for option c, else false after a line that says so.
bool Number(int c, const char *text, int &out) {
  if (ParseInt(text, out)) return true;
  std::fprintf(stderr, "vqfenc: %s needs a number, not \"%s\"\n", OptionName(c).c_str(), text);
  return false;
}

// A whole number from low to high for option c, else false after a line
// that says what it needs.
bool NumberInRange(int c, const char *text, int low, int high, const char *what, int &out) {
  int number = 0;
  if (!Number(c, text, number)) return false;
  if (number < low || number > high) {
    std::fprintf(stderr, "vqfenc: %s needs %s from %d to %d, not %d\n", OptionName(c).c_str(), what, low, high,
                 number);
    return false;
  }
  out = number;
  return true;
}

const char **TextOption(Options &o, int c) {
  switch (c) {
    case kTitleOption: return &o.title;
    case kAuthorOption: return &o.author;
    case kCopyrightOption: return &o.copyright;
    case kCommentOption: return &o.comment;
    case kAlbumOption: return &o.album;
    case kFileNameOption: return &o.file_name;
    case kCodebookOption: return &o.codebook;
    default: return nullptr;
  }
}

// Takes the value of option c; false after the line that refuses it.
bool TakeOption(int c, const char *value, Options &o) {
  if (const char **text = TextOption(o, c)) {
    *text = value;
    return true;
  }
  int number = 0;
  switch (c) {
    case 'q': o.quiet = true; return true;
    case kMonoOption: o.mono = true; return true;
    case kReferenceOption: o.reference = true; return true;
    case 'o': o.output_dir = value; return true;
    case 'b': return Number(c, value, o.bitrate_total);
    case 'r':
      if (!Number(c, value, number)) return false;
      o.rate_hz = RateInHz(number);
      if (o.rate_hz > 0) return true;
      std::fprintf(stderr, "vqfenc: no mode has the rate %d\n", number);
      PrintModes(stderr);
      return false;
    case kEffortOption:
      return NumberInRange(c, value, VQF_EFFORT_MIN, VQF_EFFORT_MAX, "a candidate count", o.effort);
    case kSeedOption:
      if (ParseSeed(value, o.seed)) return true;
      std::fprintf(stderr, "vqfenc: --seed needs a number from 0 to 4294967295, not \"%s\"\n", value);
      return false;
    case 'j':
      if (!NumberInRange(c, value, 0, vqf::tools::kMaxWorkers, "a job count", number))
        return false;
      o.jobs = vqf::tools::WorkersFor(number);
      o.jobs_given = true;
      return true;
    case kRawRateOption:
      if (!NumberInRange(c, value, vqf::tools::kLowestRate, vqf::tools::kHighestRate, "a rate in Hz", o.raw.rate))
        return false;
      if (o.raw.channels == 0) o.raw.channels = 2;
      return true;
    case kRawChannelsOption:
      o.raw_channels_given = true;
      return NumberInRange(c, value, 1, kMostRawChannels, "a channel count", o.raw.channels);
    default: return false;
  }
}

// Options that the rest of the command line leaves without effect.
void WarnAboutIdleOptions(const Options &o) {
  if (o.seed != VQF_SEED_CLOCK && !o.reference)
    std::fprintf(stderr, "vqfenc: warning: --seed has no effect without --reference (the tuned choices draw "
                         "nothing)\n");
  if (o.jobs_given && o.output_dir.empty())
    std::fprintf(stderr, "vqfenc: warning: -j has no effect without -o (one input is encoded by one process)\n");
  if (o.raw_channels_given && o.raw.rate == 0)
    std::fprintf(stderr, "vqfenc: warning: --raw-channels has no effect without --raw-rate\n");
}

// IN OUT.vqf, or the inputs of -o DIR; false after the line that refuses
// what was given.
bool TakePositional(char **first, char **end, Options &o) {
  const std::vector<std::string> positional(first, end);
  if (!o.output_dir.empty() && !positional.empty()) {
    o.inputs = positional;
    return true;
  }
  if (o.output_dir.empty() && positional.size() == 2) {
    o.inputs = {positional[0]};
    o.output = positional[1];
    return true;
  }
  if (!o.output_dir.empty())
    vqf::tools::UsageError("vqfenc", "-o DIR needs at least one input");
  else
    vqf::tools::UsageError("vqfenc", "IN OUT.vqf takes two names, not " + std::to_string(positional.size()) +
                                         " (-o DIR encodes several inputs)");
  return false;
}

// Returns -1 to go on, else the exit status.
int ParseArguments(int argc, char **argv, Options &o) {
  const vqf::tools::OptionTable table{"vqfenc", kShortOptions, kLongOptions, kVersionOption};
  const std::string version = std::string(kVersion) + "\nkernels: " + VqfEncoderSimdKernels() + "\n";
  const int status = vqf::tools::ReadOptions(argc, argv, table, PrintUsage, version,
                                             [&o](int c, const char *value) { return TakeOption(c, value, o); });
  if (status >= 0) return status;
  if (!TakePositional(argv + optind, argv + argc, o)) return vqf::tools::kUsageStatus;
  WarnAboutIdleOptions(o);
  return -1;
}

bool Offers(const Mode &m, int channels, int bitrate_total) {
  return bitrate_total == 0 || channels * m.kbit_per_channel == bitrate_total;
}

// The mode for the input: the asked rate, else the highest mode rate that
// needs no upsampling (the lowest when the input is slower than all), among
// the modes that offer the asked total bit rate; at that rate, the asked
// bit rate or else the highest. Null when no mode fits the request.
const Mode *ChooseMode(int input_rate, int channels, int rate_hz, int bitrate_total) {
  int rate = rate_hz;
  if (rate == 0) {
    int lowest = 0;
    for (const Mode &m : kModes) {
      if (!Offers(m, channels, bitrate_total)) continue;
      if (lowest == 0) lowest = m.rate_hz;
      if (m.rate_hz <= input_rate) rate = m.rate_hz;  // ascending: the last that fits
    }
    if (rate == 0) rate = lowest;
  }
  const Mode *best = nullptr;
  for (const Mode &m : kModes)
    if (m.rate_hz == rate && Offers(m, channels, bitrate_total)) best = &m;  // ascending bit rates
  return best;
}

std::string BaseName(const std::string &path, bool strip_extension) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (strip_extension && dot != std::string::npos && dot != 0) name = name.substr(0, dot);
  return name;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Progress on a terminal: percent, speed, time left; a few times a second.
class Progress {
 public:
  Progress(bool enabled, long long total_frames, int rate)
      : enabled_(enabled), total_(total_frames), rate_(rate), start_(enabled ? Now() : 0.0) {}
  void Update(long long done) {
    if (!enabled_) return;
    const double now = Now();
    if (now - last_ < 0.25) return;
    last_ = now;
    const double elapsed = now - start_;
    const double seconds = static_cast<double>(done) / rate_;
    const double speed = elapsed > 0 ? seconds / elapsed : 0;
    if (total_ > 0) {
      const double left = speed > 0 ? (static_cast<double>(total_ - done) / rate_) / speed : 0;
      std::fprintf(stderr, "\r%5.1f%%  %6.1fx realtime  %3d:%02d left ", 100.0 * done / total_, speed,
                   static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    } else {
      std::fprintf(stderr, "\r%8.1f s  %6.1fx realtime ", seconds, speed);
    }
  }
  void Finish() {
    if (enabled_ && last_ > 0) std::fprintf(stderr, "\r%*s\r", 48, "");
  }

 private:
  bool enabled_;
  long long total_;
  int rate_;
  double start_;
  double last_ = 0;
};

std::string TextOr(const char *given, const vqf::tools::AudioSource &source, int which) {
  return given != nullptr ? given : source.Text(which);
}

int DefaultEffort(const Options &o, const Mode &mode, int channels) {
  if (o.reference) return kDefaultEffort;
  if (mode.rate_code == 16) return channels == 1 ? kSixteenKilohertzMonoEffort : kSixteenKilohertzStereoEffort;
  const bool deep = mode.rate_code == 8 ||
                    (mode.rate_code == 11 && channels == 1 && mode.kbit_per_channel == 8) ||
                    (mode.rate_code == 11 && channels == 2 && mode.kbit_per_channel == 10) ||
                    (mode.rate_code == 22 && channels == 2 && mode.kbit_per_channel == 32);
  return deep ? kDeepEffort : kDefaultEffort;
}

int Fail(const std::string &file, const std::string &cause) {
  std::fprintf(stderr, "vqfenc: %s: %s\n", file.c_str(), cause.c_str());
  return 1;
}

void Warn(const std::string &file, const std::string &what) {
  std::fprintf(stderr, "vqfenc: %s: warning: %s\n", file.c_str(), what.c_str());
}

const char *OptionFor(int which) {
  switch (which) {
    case SF_STR_TITLE: return "--title";
    case SF_STR_ARTIST: return "--author";
    case SF_STR_COPYRIGHT: return "--copyright";
    case SF_STR_ALBUM: return "--album";
    default: return "--comment";
  }
}

const char *GivenText(const Options &o, int which) {
  switch (which) {
    case SF_STR_TITLE: return o.title;
    case SF_STR_ARTIST: return o.author;
    case SF_STR_COPYRIGHT: return o.copyright;
    case SF_STR_ALBUM: return o.album;
    default: return o.comment;
  }
}

// What is odd about the input but still encodable: texts libsndfile did not
// read (unless an option replaces them), data cut short.
void WarnAboutInput(const Options &o, const std::string &in, const vqf::tools::AudioSource &source) {
  for (const vqf::tools::UnreadText &text : source.unread_texts())
    if (GivenText(o, text.which) == nullptr)
      Warn(in, "its " + text.tag + " text (" + std::to_string(text.bytes) +
                   " bytes) is too long to be read and is left out; give it with " + OptionFor(text.which));
  if (source.announced_data_bytes() > 0)
    Warn(in, "the file ends inside its audio data (" + std::to_string(source.announced_data_bytes()) +
                 " bytes announced, " + std::to_string(source.present_data_bytes()) +
                 " present); encoding what is there");
}

// The rate libsndfile (or --raw-rate) gives, if the tools take it.
bool UsableRate(const std::string &in, int rate) {
  if (rate >= vqf::tools::kLowestRate && rate <= vqf::tools::kHighestRate) return true;
  Fail(in, "a sampling rate of " + std::to_string(rate) + " Hz is outside what vqfenc takes (" +
               std::to_string(vqf::tools::kLowestRate) + " to " + std::to_string(vqf::tools::kHighestRate) + " Hz)");
  return false;
}

// The library's message for a failed call on one line (its texts run
// over several); a failed write says what the system said.
std::string LibraryMessage(const VqfEncoder *encoder, int code) {
  const int cause = errno;
  std::string text;
  for (const char *line = VqfEncoderMessage(encoder); *line != '\0';) {
    const std::size_t length = std::strcspn(line, "\n");
    if (length > 0) text += (text.empty() ? "" : " ") + std::string(line, length);
    line += length + (line[length] == '\n' ? 1 : 0);
  }
  if ((code == VQF_ERR_WRITE || code == VQF_ERR_HEADER_WRITE) && cause != 0)
    text += std::string(" (") + std::strerror(cause) + ")";
  return text;
}

// What the files of a batch share, said once: how to give the copyright
// (the first file without one says it, the others only that they have
// none), and a database the encoder cannot read (said by the first file
// only; every file fails alike). In memory shared by the batch's worker
// processes.
struct BatchNotes {
  std::atomic<bool> copyright_hint_given{false};
  std::atomic<bool> database_fault_given{false};
};

// Notes shared with processes forked after the call; null when no such
// memory can be had (each worker then says all).
BatchNotes *SharedBatchNotes() {
  void *memory = ::mmap(nullptr, sizeof(BatchNotes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : new (memory) BatchNotes;
}

// The one line for a create call the encoder refused.
int FailToStart(const std::string &in, const std::string &out_path, const VqfEncoder *encoder, int code,
                BatchNotes &notes) {
  if (code == VQF_ERR_NO_COPYRIGHT)
    return Fail(in, notes.copyright_hint_given.exchange(true)
                        ? "no copyright holder"
                        : "no copyright holder (the input names none); give one with --copyright");
  if (code == VQF_ERR_CODEBOOK_PATH) {
    // The library's last line names the database and why it cannot be read.
    const char *message = VqfEncoderMessage(encoder);
    const char *last = std::strrchr(message, '\n');
    if (!notes.database_fault_given.exchange(true))
      std::fprintf(stderr, "vqfenc: %s\n", last != nullptr ? last + 1 : message);
    return 1;
  }
  return Fail(out_path, LibraryMessage(encoder, code));
}

// The encoder's output through callbacks that count the bytes they write:
// the summary's size, which a pipe, a FIFO or standard output cannot be
// asked for afterwards. Patched as the library patches a descriptor: from
// the offset the output had at the start, unless it appends or cannot seek.
struct CountedOutput {
  int fd;
  off_t start;
  long long bytes = 0;
};

CountedOutput CountedOutputOn(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return {fd, flags < 0 || (flags & O_APPEND) != 0 ? -1 : ::lseek(fd, 0, SEEK_CUR)};
}

int AppendCounted(void *context, const void *data, size_t size) {
  auto *out = static_cast<CountedOutput *>(context);
  if (!vqf::tools::WriteAll(out->fd, data, size)) return 1;
  out->bytes += static_cast<long long>(size);
  return 0;
}

int PatchCounted(void *context, uint64_t offset, const void *data, size_t size) {
  const auto *out = static_cast<const CountedOutput *>(context);
  const auto *at = static_cast<const unsigned char *>(data);
  auto position = static_cast<off_t>(out->start + static_cast<off_t>(offset));
  while (size > 0) {
    const ssize_t put = ::pwrite(out->fd, at, size, position);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    at += put;
    position += put;
    size -= static_cast<size_t>(put);
  }
  return 0;
}

bool IsNamedPipe(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Opens path (waiting for its writer, as any reader of a FIFO does) in the
// place of standard input.
bool TakeAsStandardInput(const std::string &path, std::string &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool taken = fd >= 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  if (!taken) error = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return taken;
}

int EncodeFile(const Options &o, const std::string &in, const std::string &out_path, bool show_progress,
               BatchNotes &notes) {
  vqf::tools::AudioSource source;
  std::string error;
  // An input that is not there is named with the system's reason, not
  // libsndfile's text for it.
  if (in != "-" && ::access(in.c_str(), R_OK) != 0) return Fail(in, std::strerror(errno));
  // A pipe, piped in or named (mkfifo, <(...)), is read as standard input:
  // streamed, or kept in a temporary file first where libsndfile needs one.
  const bool piped = in == "-" || (o.raw.rate == 0 && IsNamedPipe(in));
  if (in != "-" && piped && !TakeAsStandardInput(in, error)) return Fail(in, error);
  if (piped && o.raw.rate == 0 && !vqf::tools::SpoolStandardInputWhereNeeded(error)) return Fail(in, error);
  if (!source.Open(piped ? "-" : in, o.raw, error)) return Fail(in, error);
  if (!UsableRate(in, source.rate())) return 1;
  WarnAboutInput(o, in, source);
  int channels = o.mono ? 1 : source.channels();
  if (channels > 2) {
    std::fprintf(stderr, "vqfenc: %s: %d channels downmixed to stereo\n", in.c_str(), channels);
    channels = 2;
  }
  const Mode *mode = ChooseMode(source.rate(), channels, o.rate_hz, o.bitrate_total);
  if (mode == nullptr) {
    Fail(in, "no mode for " + std::to_string(channels == 1 ? 1 : 2) + " channel(s) at " +
                 (o.rate_hz ? std::to_string(o.rate_hz) + " Hz" : "any rate") + " and " +
                 std::to_string(o.bitrate_total) + " kbit/s");
    PrintModes(stderr);
    return 1;
  }
  if (!source.Configure(channels, mode->rate_hz, error)) return Fail(in, error);

  const std::string title = o.title != nullptr ? o.title
                            : !source.Text(SF_STR_TITLE).empty() ? source.Text(SF_STR_TITLE)
                                                                  : BaseName(in == "-" ? "stdin" : in, true);
  const std::string author = TextOr(o.author, source, SF_STR_ARTIST);
  const std::string copyright = TextOr(o.copyright, source, SF_STR_COPYRIGHT);
  const std::string comment = TextOr(o.comment, source, SF_STR_COMMENT);
  const std::string album = TextOr(o.album, source, SF_STR_ALBUM);
  const std::string file_name =
      o.file_name != nullptr ? o.file_name : BaseName(out_path == "-" ? title : out_path, true);

  vqf::tools::OutputFile output;
  std::vector<std::string> inputs{in};
  if (o.codebook != nullptr) inputs.emplace_back(o.codebook);
  if (!output.Open(out_path, inputs, error)) return Fail(out_path, error);
  const int kbit_total = channels * mode->kbit_per_channel;
  VqfEncoderSettings settings;
  VqfEncoderSettingsInit(&settings);
  settings.rateCode = mode->rate_code;
  settings.channels = channels;
  settings.bitrate = kbit_total;
  settings.effort = o.effort != kModeEffort ? o.effort : DefaultEffort(o, *mode, channels);
  settings.choices = o.reference ? VQF_CHOICES_REFERENCE : VQF_CHOICES_TUNED;
  settings.seed = o.seed;
  settings.title = title.c_str();
  settings.author = author.c_str();
  settings.copyright = copyright.c_str();
  settings.comment = comment.c_str();
  settings.fileName = file_name.c_str();
  settings.album = album.c_str();
  settings.codebookPath = o.codebook;
  // Read for the summary's speed only, which a quiet run does not print.
  const double cpu_start = o.quiet ? 0.0 : CpuSeconds();
  VqfEncoder *created = nullptr;
  CountedOutput counted = CountedOutputOn(output.fd());
  const VqfEncoderCallbacks callbacks{AppendCounted, counted.start >= 0 ? PatchCounted : nullptr, &counted};
  const int frame_length = VqfEncoderCreateCallback(&settings, &callbacks, &created);
  std::unique_ptr<VqfEncoder, void (*)(VqfEncoder *)> encoder(created, VqfEncoderDestroy);
  if (frame_length < 0) return FailToStart(in, out_path, encoder.get(), frame_length, notes);

  std::vector<short> samples(static_cast<std::size_t>(frame_length * channels));
  const long long input_frames = source.frames();
  Progress progress(show_progress, input_frames, source.rate());
  long long frames_total = 0;
  int result = 0;
  for (;;) {
    const long long got = source.Read(samples.data(), frame_length);
    frames_total += got;
    result = VqfEncoderWriteShort(encoder.get(), samples.data(), static_cast<std::size_t>(got));
    if (result < 0 || got < frame_length) break;
    progress.Update(source.consumed());
  }
  if (result == 0) result = VqfEncoderFinish(encoder.get());
  progress.Finish();
  if (result < 0) return Fail(out_path, LibraryMessage(encoder.get(), result));
  // The file is complete: the encoder's state goes before the warnings,
  // the rename and the summary.
  encoder.reset();
  if (source.ended_early())
    Warn(in, "the stream ended inside its audio data (" + std::to_string(source.frames()) + " frames announced, " +
                 std::to_string(source.consumed()) + " read)");
  const double cpu = o.quiet ? 0.0 : CpuSeconds() - cpu_start;
  if (!output.Commit(error)) return Fail(out_path, error);

  if (!o.quiet) {
    const double seconds = static_cast<double>(frames_total) / mode->rate_hz;
    std::fprintf(stderr, "vqfenc: %s: %.1f s, %d Hz %s at %d kbit/s, %lld bytes, %.1fx realtime\n",
                 out_path.c_str(), seconds, mode->rate_hz, channels == 1 ? "mono" : "stereo", kbit_total, counted.bytes,
                 cpu > 0 ? seconds / cpu : 0.0);
  }
  return 0;
}

std::string OutputFor(const std::string &dir, const std::string &input) {
  return dir + "/" + BaseName(input, true) + ".vqf";
}

// Inputs that would write the same output (a/x.wav and b/x.wav, x.wav and
// x.flac, one file given twice, out/a.vqf a link to out/b.vqf) are refused,
// all of them named, before any is encoded: numbered names would depend on
// the order of the arguments and leave scripts guessing which output holds
// which input. Outputs are compared as the files they write, not as names;
// so is an output that is another input of the batch.
bool OutputsCollide(const Options &o) {
  std::map<vqf::tools::OutputTarget, const std::string *> first_input;
  std::vector<std::pair<struct stat, const std::string *>> inputs;
  for (const std::string &in : o.inputs) {
    struct stat st {};
    if (in != "-" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inputs.emplace_back(st, &in);
  }
  bool collide = false;
  for (const std::string &in : o.inputs) {
    const vqf::tools::OutputTarget out = vqf::tools::TargetOf(OutputFor(o.output_dir, in));
    for (const auto &[st, other] : inputs)
      if (other != &in && out.Is(st)) {
        std::fprintf(stderr, "vqfenc: %s would be written over the input %s\n", in.c_str(), other->c_str());
        collide = true;
      }
    const auto [at, fresh] = first_input.emplace(out, &in);
    if (fresh) continue;
    std::fprintf(stderr, "vqfenc: %s and %s would both be written to %s\n", at->second->c_str(), in.c_str(),
                 out.final_name.c_str());
    collide = true;
  }
  if (collide)
    std::fprintf(stderr, "vqfenc: nothing encoded; rename the inputs or encode them into separate directories\n");
  return collide;
}

// Encodes every input into the output directory with up to jobs worker
// processes. A signal that ends the batch stops the workers, which remove
// their unfinished files (tools/signal_cleanup.h). Returns 1 when any file
// failed.
int EncodeBatch(const Options &o) {
  if (OutputsCollide(o)) return 2;
  vqf::tools::CleanUpOnSignals();
  BatchNotes unshared;
  BatchNotes *shared = SharedBatchNotes();
  BatchNotes &notes = shared != nullptr ? *shared : unshared;
  int failed = 0, running = 0;
  auto reap = [&]() {
    int status = 0;
    if (vqf::tools::AwaitWorker(status) > 0) {
      --running;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
  };
  for (const std::string &in : o.inputs) {
    if (running >= o.jobs) reap();
    const pid_t pid =
        vqf::tools::StartWorker([&]() { return EncodeFile(o, in, OutputFor(o.output_dir, in), false, notes); });
    if (pid < 0) {
      Fail(in, std::string("cannot start a worker: ") + std::strerror(errno));
      ++failed;
      continue;
    }
    ++running;
  }
  while (running > 0) reap();
  if (failed > 0) std::fprintf(stderr, "vqfenc: %d of %zu files failed\n", failed, o.inputs.size());
  return failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  vqf::tools::HoldStandardDescriptors();
  vqf::tools::WarnAboutSimdSetting("vqfenc");
  Options o;
  const int status = ParseArguments(argc, argv, o);
  if (status >= 0) return status;
  if (!o.output_dir.empty()) return EncodeBatch(o);
  BatchNotes notes;
  return EncodeFile(o, o.inputs[0], o.output, !o.quiet && ::isatty(STDERR_FILENO), notes);
}
