// The GStreamer plugin through real pipelines: decoding in every mode and
// after a seek against libvqfdec, encoding against the encoder objects,
// what gst-discoverer-1.0 and gst-play-1.0 make of a file, damaged files.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/test_support.h"
#include "vqf/vqfdec.h"
#include "vqf/vqfencoder.h"

// Under AddressSanitizer, no leak check in this program: GLib's library
// constructor keeps a 16 KiB buffer for the life of the process, which
// LeakSanitizer reports as lost when the registry is scanned in-process,
// and GLib's missing frame pointers leave no stack to suppress it by.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

struct Mode {
  int rate;
  int channels;
  int per_channel;  // kbit/s
};

std::string ModeName(const Mode &m) {
  return std::to_string(m.rate) + "Hz_" + std::to_string(m.channels) + "ch_" + std::to_string(m.per_channel);
}

const Mode kAllModes[] = {{8000, 1, 8},   {8000, 2, 8},   {11025, 1, 8},  {11025, 2, 8},  {11025, 1, 10},
                          {11025, 2, 10}, {16000, 1, 16}, {16000, 2, 16}, {22050, 1, 20}, {22050, 2, 20},
                          {22050, 1, 24}, {22050, 2, 24}, {22050, 1, 32}, {22050, 2, 32}, {44100, 1, 40},
                          {44100, 2, 40}, {44100, 1, 48}, {44100, 2, 48}};

// In a directory of this process's own (ctest runs the tests of this
// program side by side), removed with what it holds at exit.
std::string Scratch(const std::string &name) {
  static const vqf::test::TempDirectory dir;
  return dir.path() + name;
}

// Tones with vibrato, sharp plucks every 0.41 s (which bring short and
// medium frames) and a little seeded noise; the channels differ.
std::vector<short> Music(int rate, int channels, double seconds) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 150.0);
  const int frames = static_cast<int>(seconds * rate);
  std::vector<short> out(static_cast<std::size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double since = std::fmod(t, 0.41);
    const double pluck = since < 0.002 ? 0.0 : std::exp(-30.0 * since);
    double tone = 0;
    for (int h = 1; h <= 4; ++h) tone += (4000.0 / h) * std::sin(2 * M_PI * 220.0 * h * t + std::sin(2 * M_PI * 5 * t));
    for (int c = 0; c < channels; ++c) {
      const double v = tone * (c == 0 ? 1.0 : 0.6) + 14000.0 * pluck * std::sin(2 * M_PI * (700.0 + 90 * c) * t) +
                       noise(rng);
      out[static_cast<std::size_t>(i) * channels + c] = static_cast<short>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
  }
  return out;
}

int RateCode(int rate) { return rate == 11025 ? 11 : rate == 22050 ? 22 : rate == 44100 ? 44 : rate / 1000; }

VqfEncoderSettings Settings(const Mode &m, const char *title, const char *copyright) {
  VqfEncoderSettings s;
  VqfEncoderSettingsInit(&s);
  s.rateCode = RateCode(m.rate);
  s.channels = m.channels;
  s.bitrate = m.per_channel * m.channels;
  s.seed = 7;
  s.title = title;
  s.copyright = copyright;
  return s;
}

// What the command line records as the file name of the output at path:
// its base name without the extension.
std::string FileNameChunkOf(const std::string &path) {
  const std::string base = path.substr(path.find_last_of('/') + 1);
  return base.substr(0, base.find_last_of('.'));
}

// Encodes samples with the object API into path.
void EncodeFile(const std::string &path, const VqfEncoderSettings &settings, const std::vector<short> &samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  VqfEncoder *encoder = nullptr;
  ASSERT_GT(VqfEncoderCreateFd(&settings, fd, &encoder), 0) << VqfEncoderMessage(encoder);
  ASSERT_EQ(VqfEncoderWriteShort(encoder, samples.data(), samples.size() / settings.channels), 0);
  ASSERT_EQ(VqfEncoderFinish(encoder), 0) << VqfEncoderMessage(encoder);
  VqfEncoderDestroy(encoder);
  ::close(fd);
}

std::string MakeFile(const Mode &m, double seconds) {
  const std::string path = Scratch(ModeName(m) + ".vqf");
  EncodeFile(path, Settings(m, "Tune", "Us"), Music(m.rate, m.channels, seconds));
  return path;
}

// The whole file decoded by libvqfdec.
std::vector<short> LibraryDecode(const std::string &path) {
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<short> out;
  if (VqfDecoderOpenFd(d, fd, nullptr) == 0) {
    const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(d));
    const int channels = VqfDecoderChannels(d);
    std::vector<short> block(frame_length * channels);
    int got;
    while ((got = VqfDecodeShort(d, block.data(), frame_length)) > 0)
      out.insert(out.end(), block.begin(), block.begin() + got * channels);
  }
  ::close(fd);
  VqfDecoderDestroy(d);
  return out;
}

// Interleaved values of one decoded block of the file at path.
std::size_t BlockValues(const std::string &path) {
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(path.c_str(), O_RDONLY);
  const int values = VqfDecoderOpenFd(d, fd, nullptr) == 0 ? VqfDecoderFrameLength(d) * VqfDecoderChannels(d) : 1;
  ::close(fd);
  VqfDecoderDestroy(d);
  return static_cast<std::size_t>(values);
}

struct PipelineResult {
  std::vector<short> samples;
  int rate = 0;
  int channels = 0;
  gint64 first_sample = -1;  // of the first buffer, from its time
  int buffers = 0;
  std::string error;    // of the bus's first error message
  std::string warning;  // of the bus's first warning message
};

// The message's text, and its debug text after a line break: decodebin
// posts the error of an element it was plugging as a general one, with
// the element's text in the debug part.
std::string ErrorText(GstMessage *message) {
  GError *e = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
    gst_message_parse_warning(message, &e, &debug);
  else
    gst_message_parse_error(message, &e, &debug);
  std::string text = e->message;
  if (debug != nullptr) text += std::string("\n") + debug;
  g_error_free(e);
  g_free(debug);
  return text;
}

// The text of the bus's error, or "" at the end of the stream; the first
// warning before either into warning (when it is still "").
std::string WaitForEnd(GstElement *pipeline, std::string &warning) {
  GstBus *bus = gst_element_get_bus(pipeline);
  const auto wanted = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
  GstMessage *message = nullptr;
  while ((message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, wanted)) != nullptr &&
         GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    if (warning.empty()) warning = ErrorText(message);
    gst_message_unref(message);
  }
  std::string error;
  if (message == nullptr)
    error = "no end of stream within a minute";
  else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    error = ErrorText(message);
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  return error;
}

// Takes every sample of the appsink "out" until the end of the stream or
// an error (an error need not bring the end of the stream to the sink).
void Drain(GstElement *pipeline, GstElement *sink, PipelineResult &r) {
  GstBus *bus = gst_element_get_bus(pipeline);
  for (;;) {
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 10);
    if (sample == nullptr) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
      GstMessage *message =
          gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
      if (message == nullptr) continue;
      const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      if (error)
        r.error = ErrorText(message);
      else if (r.warning.empty())
        r.warning = ErrorText(message);
      gst_message_unref(message);
      if (error) break;
      continue;
    }
    const GstStructure *s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "rate", &r.rate);
    gst_structure_get_int(s, "channels", &r.channels);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    ++r.buffers;
    if (r.first_sample < 0)
      r.first_sample = static_cast<gint64>(gst_util_uint64_scale_round(GST_BUFFER_PTS(buffer), r.rate, GST_SECOND));
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const auto *values = reinterpret_cast<const short *>(map.data);
    r.samples.insert(r.samples.end(), values, values + map.size / sizeof(short));
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_object_unref(bus);
}

// Runs a pipeline that ends in appsink "out" or in another sink.
// seek_to: a time to seek to after preroll, or none.
PipelineResult RunPipeline(const std::string &description, GstClockTime seek_to = GST_CLOCK_TIME_NONE) {
  PipelineResult r;
  GError *parse_error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &parse_error);
  if (parse_error != nullptr) {
    r.error = parse_error->message;
    g_error_free(parse_error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return r;
  }
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  if (GST_CLOCK_TIME_IS_VALID(seek_to)) {
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 static_cast<gint64>(seek_to)))
      r.error = "seek refused";
    // A flushing seek prerolls again: let it, before playing.
    gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (sink != nullptr) {
    Drain(pipeline, sink, r);
    gst_object_unref(sink);
  }
  if (r.error.empty()) r.error = WaitForEnd(pipeline, r.warning);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return r;
}

PipelineResult RunFile(const std::string &path, const std::string &tail, GstClockTime seek_to = GST_CLOCK_TIME_NONE) {
  return RunPipeline("filesrc location=\"" + path + "\" ! " + tail, seek_to);
}

const char *kToAppSink = "appsink name=out sync=false caps=audio/x-raw,format=S16LE";

class PluginTest : public ::testing::Test {
 protected:
  // The build's plugin and a registry of this process's own, scanned in
  // this process: a sanitizer build's plugin loads only where the sanitizer
  // runtime is, which GStreamer's scanner process lacks, and test processes
  // running side by side must not write one registry file at once.
  static void SetUpTestSuite() {
    g_setenv("GST_PLUGIN_PATH", VQF_GST_PLUGIN_DIR, TRUE);
    g_setenv("GST_REGISTRY", RegistryPath().c_str(), TRUE);
    g_setenv("GST_REGISTRY_FORK", "no", TRUE);
    gst_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() { std::remove(RegistryPath().c_str()); }
  static const std::string &RegistryPath() {
    static const std::string path = std::string(VQF_GST_REGISTRY) + "." + std::to_string(getpid());
    return path;
  }
};

// Typefinding and autoplugging give vqfdemux ! vqfdec, whose samples are
// the library's, one buffer per block.
TEST_F(PluginTest, EveryModeDecodesToTheLibrarySamples) {
  for (const Mode &m : kAllModes) {
    SCOPED_TRACE(ModeName(m));
    const std::string path = MakeFile(m, 4.0);
    const std::vector<short> expected = LibraryDecode(path);
    ASSERT_FALSE(expected.empty());
    const PipelineResult r = RunFile(path, std::string("decodebin ! ") + kToAppSink);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.rate, m.rate);
    EXPECT_EQ(r.channels, m.channels);
    EXPECT_EQ(r.first_sample, 0);
    ASSERT_EQ(r.samples.size(), expected.size());
    EXPECT_TRUE(r.samples == expected);
    EXPECT_EQ(static_cast<std::size_t>(r.buffers), expected.size() / BlockValues(path));
  }
}

// True when a frame of the short family lies well before the frame of
// sample, beyond the demuxer's warm-up run, so that a seek there needs it
// replayed.
bool ShortFrameLongBefore(const std::string &path, long long sample) {
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(path.c_str(), O_RDONLY);
  bool found = false;
  if (VqfDecoderOpenFd(d, fd, nullptr) == 0) {
    const long long frame = sample / VqfDecoderFrameLength(d);
    for (long long f = 0; f + 6 < frame && !found; ++f) found = VqfDecoderWindowType(d, f) == 2;
  }
  ::close(fd);
  VqfDecoderDestroy(d);
  return found;
}

// An accurate seek starts at the sample asked for, and from there every
// sample is the library's, in frames that are byte-aligned and not: with
// random access to the file (pull mode) and from a stream whose source
// seeks by bytes (push mode, through a queue).
TEST_F(PluginTest, SeekToTheMiddleGivesTheSamplesThere) {
  const Mode modes[] = {{11025, 1, 8}, {22050, 2, 32}, {44100, 2, 48}};
  for (const Mode &m : modes) {
    const std::string path = MakeFile(m, 6.0);
    const std::vector<short> expected = LibraryDecode(path);
    const gint64 total = static_cast<gint64>(expected.size()) / m.channels;
    const gint64 target = total / 2 + 37;
    ASSERT_TRUE(ShortFrameLongBefore(path, target)) << "the clip must have a short frame before the seek";
    for (const char *chain : {"decodebin ! ", "queue ! vqfdemux ! vqfdec ! "}) {
      SCOPED_TRACE(ModeName(m) + " " + chain);
      const PipelineResult r = RunFile(path, std::string(chain) + kToAppSink,
                                       gst_util_uint64_scale_ceil(static_cast<guint64>(target), GST_SECOND, m.rate));
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.first_sample, target);
      ASSERT_EQ(r.samples.size(), static_cast<std::size_t>((total - target) * m.channels));
      EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(), expected.begin() + target * m.channels));
    }
  }
}

std::vector<char> Bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Fed as a stream (push mode), the first block comes out as soon as the
// frame that finishes it is in: with the header and three frames given,
// and nothing more, a buffer arrives.
TEST_F(PluginTest, FirstBlockComesWithTheThirdFrame) {
  const Mode m{44100, 2, 48};
  const std::string path = MakeFile(m, 3.0);
  const std::vector<char> file = Bytes(path);
  const std::size_t data = std::string(file.begin(), file.begin() + 400).find("DATA") + 4;
  VqfDecoder *library = VqfDecoderCreate();
  ASSERT_EQ(VqfDecoderOpenMemory(library, file.data(), file.size(), nullptr), 0);
  const int frame_bits = VqfDecoderFrameBits(library);
  VqfDecoderDestroy(library);
  const std::size_t three_frames = data + (3 * static_cast<std::size_t>(frame_bits) + 7) / 8;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      (std::string("appsrc name=in caps=application/x-vqf ! vqfdemux ! vqfdec ! ") + kToAppSink).c_str(), &error);
  ASSERT_EQ(error, nullptr);
  GstElement *in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer *head = gst_buffer_new_memdup(file.data(), three_frames);
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), head), GST_FLOW_OK);
  GstSample *first = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 20 * GST_SECOND);
  EXPECT_NE(first, nullptr) << "no block from the header and three frames";
  if (first != nullptr) {
    GstBuffer *buffer = gst_sample_get_buffer(first);
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 0u);
    EXPECT_EQ(gst_buffer_get_size(buffer), 2048u * 2 * sizeof(short));
    gst_sample_unref(first);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
}

void WriteBytes(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 16-bit WAV file of samples.
void WriteWav(const std::string &path, const std::vector<short> &samples, int rate, int channels) {
  std::vector<char> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put(36 + data, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4), put(1, 2), put(channels, 2), put(rate, 4), put(rate * channels * 2, 4), put(channels * 2, 2), put(16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(data, 4);
  for (short s : samples) put(static_cast<uint16_t>(s), 2);
  WriteBytes(path, out);
}

// Through the element, a file holds what an encoder object writes for the
// same samples and settings: the same bytes, the data size included.
TEST_F(PluginTest, EncoderElementWritesTheObjectsFile) {
  const Mode m{44100, 2, 48};
  const std::vector<short> samples = Music(m.rate, m.channels, 2.5);
  const std::string wav = Scratch("input.wav"), through = Scratch("through_element.vqf"),
                    direct = Scratch("through_object.vqf");
  WriteWav(wav, samples, m.rate, m.channels);
  VqfEncoderSettings settings = Settings(m, "Title", "Holder");
  const std::string file_name = FileNameChunkOf(through);  // the sink's, as the command line names its output
  settings.fileName = file_name.c_str();
  EncodeFile(direct, settings, samples);
  const PipelineResult r =
      RunFile(wav, "wavparse ! vqfenc bitrate=96000 seed=7 title=Title copyright=Holder ! filesink location=\"" + through + "\"");
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(Bytes(through) == Bytes(direct));
}

// A stream that ends before its first samples still makes the file that
// an encoder object makes of no samples, from a source that sends no
// segment and from a WAV file of no data.
TEST_F(PluginTest, EncoderElementWritesAFileOfNoSamples) {
  const Mode m{8000, 1, 8};
  const std::string wav = Scratch("empty.wav"), through = Scratch("empty_element.vqf"),
                    direct = Scratch("empty_object.vqf");
  WriteWav(wav, {}, m.rate, m.channels);
  VqfEncoderSettings settings = Settings(m, "Title", "Holder");
  const std::string file_name = FileNameChunkOf(through);
  settings.fileName = file_name.c_str();
  EncodeFile(direct, settings, {});
  const std::string encoder = "vqfenc seed=7 title=Title copyright=Holder ! filesink location=\"" + through + "\"";
  const std::string sources[] = {"audiotestsrc num-buffers=0 ! audio/x-raw,rate=8000,channels=1 ! ",
                                 "filesrc location=\"" + wav + "\" ! wavparse ! "};
  for (const std::string &source : sources) {
    SCOPED_TRACE(source);
    std::remove(through.c_str());
    ASSERT_EQ(RunPipeline(source + encoder).error, "");
    EXPECT_TRUE(Bytes(through) == Bytes(direct)) << Bytes(through).size() << " bytes";
  }
}

std::string ChunkText(const std::string &path, const char *tag) {
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::string text = "(not opened)";
  if (VqfDecoderOpenFd(d, fd, nullptr) == 0) {
    const char *t = VqfDecoderText(d, tag, nullptr);
    text = t != nullptr ? t : "(absent)";
  }
  ::close(fd);
  VqfDecoderDestroy(d);
  return text;
}

// Upstream tags fill the text fields the properties leave unset; the file
// name is the sink's, else the title; without a copyright holder the stream
// is refused with how to give one, as the command line refuses it.
TEST_F(PluginTest, EncoderTakesTextsFromTagsUnlessSet) {
  const std::string tagged = Scratch("tagged.vqf"), plain = Scratch("plain.vqf");
  const std::string source = "audiotestsrc num-buffers=30 ! audio/x-raw,rate=22050,channels=1 ! ";
  ASSERT_EQ(RunPipeline(source + "taginject tags=\"title=Tagged,artist=Someone,copyright=Them,album=Record\" ! "
                        "vqfenc author=Me ! filesink location=\"" + tagged + "\"")
                .error,
            "");
  EXPECT_EQ(ChunkText(tagged, "NAME"), "Tagged");
  EXPECT_EQ(ChunkText(tagged, "AUTH"), "Me");
  EXPECT_EQ(ChunkText(tagged, "(c) "), "Them");
  EXPECT_EQ(ChunkText(tagged, "ALBM"), "Record");
  EXPECT_EQ(ChunkText(tagged, "FILE"), FileNameChunkOf(tagged) + ".vqf");
  const PipelineResult refused = RunPipeline(source + "vqfenc ! filesink location=\"" + plain + "\"");
  EXPECT_NE(refused.error.find("no copyright holder: set the copyright property"), std::string::npos)
      << refused.error;
  ASSERT_EQ(RunPipeline(source + "vqfenc copyright=Us album=Given file-name=named ! filesink location=\"" + plain +
                        "\"")
                .error,
            "");
  EXPECT_EQ(ChunkText(plain, "NAME"), "Untitled");
  EXPECT_EQ(ChunkText(plain, "ALBM"), "Given");
  EXPECT_EQ(ChunkText(plain, "FILE"), "named.vqf");
  // The highest bit rate of 22050 Hz mono.
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(plain.c_str(), O_RDONLY);
  ASSERT_EQ(VqfDecoderOpenFd(d, fd, nullptr), 0);
  EXPECT_EQ(VqfDecoderBitrate(d), 32);
  ::close(fd);
  VqfDecoderDestroy(d);
}

// The mode of a VQF file: rate, channels, total kbit/s ("" when it does
// not open).
std::string ModeOfFile(const std::string &path) {
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::string mode;
  if (VqfDecoderOpenFd(d, fd, nullptr) == 0)
    mode = std::to_string(VqfDecoderSampleRate(d)) + " Hz " + std::to_string(VqfDecoderChannels(d)) + " ch " +
           std::to_string(VqfDecoderBitrate(d)) + " kbit/s";
  ::close(fd);
  VqfDecoderDestroy(d);
  return mode;
}

// Behind a converter and a resampler, the encoder element takes the mode
// the command line takes for the input: the input's channels up to stereo,
// the mode rate nearest the input's, the highest bit rate there; or the
// mode of the bitrate property (bit/s). A bit rate of no mode is refused
// with the legal values named, also one in kbit/s.
TEST_F(PluginTest, EncoderPicksTheModeOfTheInputAsTheCommandLine) {
  const std::string out = Scratch("picked.vqf");
  const struct {
    const char *input;
    const char *property;
    const char *mode;  // or the start of the error
  } cases[] = {
      {"rate=48000,channels=2", "", "44100 Hz 2 ch 96 kbit/s"},
      {"rate=32000,channels=2", "", "22050 Hz 2 ch 64 kbit/s"},
      {"rate=44100,channels=1", "", "44100 Hz 1 ch 48 kbit/s"},
      {"rate=48000,channels=6", "", "44100 Hz 2 ch 96 kbit/s"},
      {"rate=8000,channels=1", "", "8000 Hz 1 ch 8 kbit/s"},
      {"rate=48000,channels=2", "bitrate=64000", "22050 Hz 2 ch 64 kbit/s"},
      {"rate=48000,channels=2", "bitrate=80000", "44100 Hz 2 ch 80 kbit/s"},
      {"rate=48000,channels=2", "bitrate=33000", "bitrate 33000 bit/s is not a mode of 44100 Hz stereo: the legal "
                                                 "values there are 80000, 96000"},
      {"rate=48000,channels=2", "bitrate=96", "bitrate 96 bit/s is not a mode"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.property);
    std::remove(out.c_str());
    const PipelineResult r = RunPipeline(std::string("audiotestsrc num-buffers=10 ! audio/x-raw,") + c.input +
                                         " ! audioconvert ! audioresample ! vqfenc copyright=Us " + c.property +
                                         " ! filesink location=\"" + out + "\"");
    if (std::string(c.mode).find("bitrate") == 0) {
      EXPECT_NE(r.error.find(c.mode), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("8000, 10000, 16000, 20000, 24000, 32000, 40000, 48000, 64000, 80000, 96000"),
                std::string::npos)
          << r.error;
    } else {
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(ModeOfFile(out), c.mode);
    }
  }
}

// The seed makes the reference choices' bytes (the same seed the same
// bytes, another seed others); the tuned choices, the default, draw
// nothing and give the same bytes whatever the seed.
TEST_F(PluginTest, SeedStepsOnlyTheReferenceChoices) {
  const Mode m{22050, 1, 32};
  const std::string wav = Scratch("seeded.wav");
  WriteWav(wav, Music(m.rate, m.channels, 1.0), m.rate, m.channels);
  auto encode = [&](const std::string &settings) {
    const std::string out = Scratch("seeded.vqf");
    EXPECT_EQ(RunFile(wav, "wavparse ! vqfenc copyright=Us " + settings + " ! filesink location=\"" + out + "\"").error,
              "");
    return Bytes(out);
  };
  EXPECT_TRUE(encode("choices=reference seed=7") == encode("choices=reference seed=7"));
  EXPECT_FALSE(encode("choices=reference seed=7") == encode("choices=reference seed=8"));
  EXPECT_TRUE(encode("seed=7") == encode("seed=8"));
  EXPECT_FALSE(encode("seed=7") == encode("choices=reference seed=7"));
}

// Tags an application sets on the element (GstTagSetter) fill the text
// fields, merged with upstream's by the setter's merge mode: by default
// upstream's replace the application's, with KEEP the application's stay.
TEST_F(PluginTest, TagSetterTagsFillTheTexts) {
  const std::string out = Scratch("set_tags.vqf");
  for (const auto &c : {std::pair<GstTagMergeMode, const char *>{GST_TAG_MERGE_REPLACE, "Upstream"},
                        std::pair<GstTagMergeMode, const char *>{GST_TAG_MERGE_KEEP, "Set"}}) {
    SCOPED_TRACE(c.second);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        ("audiotestsrc num-buffers=10 ! audio/x-raw,rate=8000,channels=1 ! taginject tags=\"title=Upstream\" ! "
         "vqfenc name=enc ! filesink location=\"" + out + "\"")
            .c_str(),
        &error);
    ASSERT_EQ(error, nullptr);
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    ASSERT_TRUE(GST_IS_TAG_SETTER(encoder));
    gst_tag_setter_set_tag_merge_mode(GST_TAG_SETTER(encoder), c.first);
    gst_tag_setter_add_tags(GST_TAG_SETTER(encoder), GST_TAG_MERGE_REPLACE, GST_TAG_TITLE, "Set", GST_TAG_ALBUM,
                            "Set album", GST_TAG_COPYRIGHT, "Set holder", nullptr);
    gst_object_unref(encoder);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::string warning;
    EXPECT_EQ(WaitForEnd(pipeline, warning), "");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    EXPECT_EQ(ChunkText(out, "NAME"), c.second);
    EXPECT_EQ(ChunkText(out, "ALBM"), "Set album");
    EXPECT_EQ(ChunkText(out, "(c) "), "Set holder");
  }
}

// Typefinding claims a file from its fixed head and its COMM chunk:
// certain for the version this decoder reads, likely for another; magic and
// digits alone, or a COMM chunk missing, short or past the header, are not
// VQF (whatever else may claim them).
TEST_F(PluginTest, TypefindingNeedsTheHeadAndTheCommChunk) {
  const std::vector<char> good = Bytes(MakeFile({8000, 1, 8}, 0.5));
  auto changed = [&good](std::size_t at, const std::string &bytes) {
    std::vector<char> out = good;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(at));
    return out;
  };
  const std::string text = "TWIN12345678hello world";
  const struct {
    const char *name;
    std::vector<char> bytes;
    GstTypeFindProbability claimed;  // GST_TYPE_FIND_NONE: not as VQF
  } cases[] = {
      {"a file of ours", good, GST_TYPE_FIND_MAXIMUM},
      {"another version", changed(4, "98012000"), GST_TYPE_FIND_LIKELY},
      {"magic and digits, then text", std::vector<char>(text.begin(), text.end()), GST_TYPE_FIND_NONE},
      {"no COMM chunk", changed(16, "NAME"), GST_TYPE_FIND_NONE},
      {"COMM shorter than its words", changed(20, std::string("\0\0\0\x08", 4)), GST_TYPE_FIND_NONE},
      {"COMM past the header", changed(12, std::string("\0\0\0\x10", 4)), GST_TYPE_FIND_NONE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
    GstCaps *caps = gst_type_find_helper_for_data(nullptr, reinterpret_cast<const guint8 *>(c.bytes.data()),
                                                  c.bytes.size(), &probability);
    const bool vqf = caps != nullptr && gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-vqf");
    if (caps != nullptr) gst_caps_unref(caps);
    EXPECT_EQ(vqf, c.claimed != GST_TYPE_FIND_NONE);
    if (vqf) {
      EXPECT_EQ(probability, c.claimed);
    }
  }
}

// A damaged header ends the pipeline with its message; a file cut inside
// a frame, or a frame of a window type no frame has, plays up to it (the
// samples the library gives before it stops there) and then ends with a
// warning, from a file (pull mode) and from a stream (push mode, through
// a queue).
TEST_F(PluginTest, DamagedFilesPlayToTheDamageOrEndWithAnError) {
  const Mode m{11025, 1, 8};
  const std::vector<char> good = Bytes(MakeFile(m, 2.0));
  // The frames start after the DSIZ chunk (12 bytes) and the DATA tag.
  const std::size_t kDataOffset = std::string(good.begin(), good.begin() + 200).find("DSIZ") + 16;
  struct Damage {
    const char *name;
    std::vector<char> bytes;
    const char *message_part;
    bool plays;  // to the damage, then a warning; else an error
  };
  std::vector<char> huge_header = good;
  huge_header[12] = 0x7f;
  std::vector<char> cut = good;
  cut.resize(kDataOffset + 371 * 20 / 8 + 10);  // inside frame 20 of 371-bit frames
  std::vector<char> bad_window = good;
  bad_window[kDataOffset + 371 * 10 / 8] |= 0x03;  // frame 10 starts at bit 6 of its byte: type 15
  bad_window[kDataOffset + 371 * 10 / 8 + 1] |= static_cast<char>(0xc0);
  std::vector<char> bad_mode = good;
  bad_mode[31] = 99;  // the COMM bit rate
  std::vector<char> short_header(good.begin(), good.begin() + 60);
  const Damage damages[] = {
      {"huge header size", huge_header, "header size", false},
      {"cut inside a frame", cut, "frame 20", true},
      {"window type 15", bad_window, "window type 15", true},
      {"no such mode", bad_mode, "99", false},
      {"cut inside the header", short_header, "header", false},
  };
  for (const Damage &d : damages) {
    const std::string path = Scratch("damaged.vqf");
    WriteBytes(path, d.bytes);
    const std::vector<short> expected = LibraryDecode(path);
    for (const char *mode : {"", "queue ! "}) {
      SCOPED_TRACE(std::string(d.name) + (mode[0] ? " (push)" : " (pull)"));
      const PipelineResult r = RunFile(path, std::string(mode) + "vqfdemux ! vqfdec ! " + kToAppSink);
      if (d.plays) {
        EXPECT_EQ(r.error, "");
        EXPECT_NE(r.warning.find(d.message_part), std::string::npos) << r.warning;
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(r.samples == expected) << r.samples.size() << " samples, the library " << expected.size();
      } else {
        EXPECT_NE(r.error.find(d.message_part), std::string::npos) << r.error;
      }
    }
  }
}

// A file decodes only with the tables it was coded with, in every element:
// one coded with a database that is not installed is refused through
// decodebin with the tables named, and decodes when both decoding elements
// are given the database; a database given for a file of other tables is
// refused. No sample comes out of a refused file. The encoder element
// codes with the database it is given, as the objects do.
TEST_F(PluginTest, EachFileDecodesOnlyWithTheTablesItWasCodedWith) {
  const Mode m{22050, 1, 24};
  const std::vector<short> samples = Music(m.rate, m.channels, 2.0);
  VqfEncoderSettings own = Settings(m, "Own", "Us");
  own.codebookPath = VQF_OTHER_CODEBOOK;
  own.fileName = "own_tables";
  const std::string coded_own = Scratch("own_tables.vqf"), installed = MakeFile(m, 2.0);
  EncodeFile(coded_own, own, samples);

  VqfDecoder *library = VqfDecoderCreate();
  const int fd = ::open(coded_own.c_str(), O_RDONLY);
  ASSERT_EQ(VqfDecoderOpenFd(library, fd, VQF_OTHER_CODEBOOK), 0) << VqfDecoderMessage(library);
  ::close(fd);
  const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(library));
  std::vector<short> expected, block(frame_length * static_cast<std::size_t>(m.channels));
  for (int got; (got = VqfDecodeShort(library, block.data(), frame_length)) > 0;)
    expected.insert(expected.end(), block.begin(), block.begin() + got * m.channels);
  VqfDecoderDestroy(library);

  const std::string given = std::string(" codebook=\"") + VQF_OTHER_CODEBOOK + "\" ";
  struct Case {
    const char *name;
    const std::string &file;
    std::string pipeline;
    const char *error_part;  // "" for a decoding
  } cases[] = {
      {"not installed, through decodebin", coded_own, "decodebin ! ",
       "no codebook database at hand holds the tables this file was coded with ("},
      {"given to both elements", coded_own, "vqfdemux" + given + "! vqfdec" + given + "! ", ""},
      {"given to the demuxer only", coded_own, "vqfdemux" + given + "! vqfdec ! ", "no codebook database at hand"},
      {"given for a file of other tables", installed, "vqfdemux ! vqfdec" + given + "! ", "it is not used"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const PipelineResult r = RunFile(c.file, c.pipeline + kToAppSink);
    if (c.error_part[0] == '\0') {
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.samples == expected);
    } else {
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error << " | warning: " << r.warning;
      EXPECT_TRUE(r.samples.empty());
    }
  }

  const std::string wav = Scratch("own_input.wav"), through = Scratch("own_through_element.vqf");
  WriteWav(wav, samples, m.rate, m.channels);
  const PipelineResult r = RunFile(
      wav, "wavparse ! vqfenc bitrate=24000 seed=7 title=Own copyright=Us file-name=own_tables" + given +
               "! filesink location=\"" + through + "\"");
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(Bytes(through) == Bytes(coded_own));
}

#ifdef VQF_GST_TOOLS
// The output of a command and its exit status.
std::string Command(const std::string &command, int &status) {
  std::string out;
  FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  status = ::pclose(pipe);
  return out;
}

TEST_F(PluginTest, DiscovererReportsDurationRateChannelsAndTags) {
  const Mode m{22050, 2, 24};
  const std::string path = MakeFile(m, 3.0);
  int status = 0;
  const std::string out = Command(std::string(GST_DISCOVERER) + " -v \"" + path + "\"", status);
  ASSERT_EQ(status, 0) << out;
  VqfDecoder *d = VqfDecoderCreate();
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(VqfDecoderOpenFd(d, fd, nullptr), 0);
  const long long output_frames = VqfDecoderFrameCount(d) - 2;
  const int block = VqfDecoderFrameLength(d);
  ::close(fd);
  VqfDecoderDestroy(d);
  const guint64 duration = gst_util_uint64_scale(output_frames * block, GST_SECOND, m.rate);
  char expected_duration[64];
  std::snprintf(expected_duration, sizeof expected_duration, "Duration: %" GST_TIME_FORMAT, GST_TIME_ARGS(duration));
  EXPECT_NE(out.find(expected_duration), std::string::npos) << out;
  for (const char *line : {"Sample rate: 22050", "Channels: 2", "title: Tune", "copyright: Us", "bitrate: 48000"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// The tools a user runs: gst-play-1.0 plays a file to its end, and the
// encoding pipeline of gst-launch-1.0 writes a file that vqfinfo calls ok
// and libvqfdec decodes at the length of the input.
TEST_F(PluginTest, PlayerAndLaunchLinesWork) {
  const std::string path = MakeFile({44100, 1, 40}, 2.0);
  int status = 0;
  std::string out = Command(std::string(GST_PLAY) + " --no-interactive --audiosink=fakesink \"" + path + "\"", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Reached end of play list"), std::string::npos) << out;
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  const std::string wav = Scratch("launch_input.wav"), vqf = Scratch("launch_output.vqf");
  WriteWav(wav, Music(48000, 1, 2.0), 48000, 1);
  out = Command(std::string(GST_LAUNCH) + " -q filesrc location=\"" + wav +
                    "\" ! decodebin ! audioconvert ! audioresample ! vqfenc bitrate=96000 copyright=Us ! filesink location=\"" +
                    vqf + "\"",
                status);
  ASSERT_EQ(status, 0) << out;
  out = Command(std::string(VQFINFO_PATH) + " \"" + vqf + "\"", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("data bytes: ok"), std::string::npos) << out;
  EXPECT_NE(out.find("44100 Hz stereo, 96 kbit/s"), std::string::npos) << out;
  const std::vector<short> decoded = LibraryDecode(vqf);
  // 2 s at 44100 Hz, and at most one block of padding.
  EXPECT_GE(decoded.size(), 2u * (88200u - 100u));
  EXPECT_LE(decoded.size(), 2u * (88200u + 2048u));
}
#endif

}  // namespace
