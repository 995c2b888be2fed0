// libFuzzer target of the codebook database: any bytes as TwinVQ2.cdb.
// A mode picked from the bytes is started on the encoder's side (its
// loaders, the 16-bit copies of the shape books, the stage tables), a few
// blocks of a fixed signal are coded with it, and the result is decoded
// with the same database through the decoder's C interface. Whatever the
// tables hold, the start fails with a code or every conversion stays
// defined (UBSan) and every read in bounds (ASan).
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modes/mode_params.h"
#include "session/session.h"
#include "tests/fuzz/fuzz_support.h"
#include "vqf/vqfdec.h"

namespace {

// A chord with an attack halfway, so that long and short windows both run.
std::vector<short> Signal(int rate, int channels, int frames) {
  std::vector<short> samples(static_cast<std::size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = i < frames / 2 ? 3000.0 : 20000.0;
    const double v = level * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 1375 * t));
    for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i) * channels + c] = static_cast<short>(v * (c ? -0.7 : 0.9));
  }
  return samples;
}

// The encoder's output with this database, empty when the start refused it.
std::vector<uint8_t> Encode(const char *database, const vqf::ModeRecord &mode, int channel_mode, bool tuned) {
  static auto state = std::make_unique<vqf::EncoderState>();
  vqf::fuzz::MemoryFile out(nullptr, 0);
  VqfEncoderSettings settings = vqf::DefaultSettings();
  settings.rateCode = mode.SamplingRateCode, settings.channels = channel_mode + 1;
  settings.bitrate = (channel_mode + 1) * mode.BitratePerChannel;
  settings.choices = tuned ? VQF_CHOICES_TUNED : VQF_CHOICES_REFERENCE;
  settings.title = "t", settings.author = "a", settings.copyright = "c", settings.fileName = "f";
  settings.codebookPath = database;
  // The file names the tables, so that the decoder takes them.
  const int block = vqf::StartSession(*state, settings, vqf::DescriptorSink(out.fd()), true);
  if (block <= 0) return {};
  const int channels = channel_mode + 1;
  const std::vector<short> signal = Signal(static_cast<int>(mode.SamplingFrequency), channels, 4 * block / channels);
  for (int b = 0; b < 4; ++b)
    if (vqf::EncodeBlock(*state, signal.data() + b * block, block) < 0) return {};
  vqf::FinishSession(*state, nullptr, 0);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(::lseek(out.fd(), 0, SEEK_END)));
  if (::pread(out.fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
  return bytes;
}

void Decode(const std::vector<uint8_t> &file, const char *database) {
  VqfDecoder *d = VqfDecoderCreate();
  if (VqfDecoderOpenMemory(d, file.data(), file.size(), database) == 0) {
    const auto frame_length = static_cast<std::size_t>(VqfDecoderFrameLength(d));
    std::vector<float> pcm(frame_length * static_cast<std::size_t>(VqfDecoderChannels(d)));
    while (VqfDecodeFloat(d, pcm.data(), frame_length) > 0) {
    }
  }
  VqfDecoderDestroy(d);
}

// The mode of the directory's first entry when it is one, so that a seed
// holding one mode keeps being started in it; else one the bytes pick.
const vqf::ModeRecord &ModeOf(const uint8_t *data, size_t size, uint32_t pick) {
  constexpr std::size_t kFirstEntry = 16;
  if (size >= kFirstEntry + 4) {
    const vqf::ModeRecord *first =
        vqf::FindModeRecord(data[kFirstEntry] | data[kFirstEntry + 1] << 8, data[kFirstEntry + 2] | data[kFirstEntry + 3] << 8);
    if (first != nullptr) return *first;
  }
  return vqf::ModeRecordAt(static_cast<int>(pick % vqf::kModeCount));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint32_t pick = vqf::fuzz::Hash(data, size);
  const vqf::ModeRecord &mode = ModeOf(data, size, pick);
  vqf::fuzz::MemoryFile database(data, size);
  const std::vector<uint8_t> file = Encode(database.path(), mode, static_cast<int>((pick >> 8) & 1), (pick >> 9) & 1);
  if (!file.empty()) Decode(file, database.path());
  return 0;
}
