#include "tools/audio_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "input/sample_conversion.h"

namespace vqf::tools {
namespace {

constexpr sf_count_t kReadFrames = 4096;
// libsndfile's log holds a few kilobytes; what it cuts off is lost to us too.
constexpr int kLogBytes = 16384;

// The text fields of a RIFF INFO list that the encoder takes over.
constexpr struct {
  int which;
  char tag[5];
} kTextFields[] = {{SF_STR_TITLE, "INAM"},   {SF_STR_ARTIST, "IART"}, {SF_STR_COPYRIGHT, "ICOP"},
                   {SF_STR_COMMENT, "ICMT"}, {SF_STR_ALBUM, "IPRD"}};  // the album, as libsndfile maps it

int TextFieldOfTag(const std::string &tag) {
  for (const auto &field : kTextFields)
    if (tag == field.tag) return field.which;
  return 0;
}

const char *TagOfTextField(int which) {
  for (const auto &field : kTextFields)
    if (which == field.which) return field.tag;
  return nullptr;
}

// The data sizes that writers to a pipe put in before they know the
// length: the 32-bit field's largest values (sox writes 0x7FFFF000, others
// 0xFFFFFFFF). A stream that announces 2 GiB less 64 KiB or more is taken
// to have used one.
constexpr long long kPlaceholderDataBytes = 0x7FFF0000;

}  // namespace

bool AudioSource::Open(const std::string &path, const RawFormat &raw, std::string &error) {
  if (!bytes_.Open(path, error) || (raw.rate <= 0 && !bytes_.CheckLayout(error))) return false;
  if (raw.rate > 0) {
    info_.samplerate = raw.rate;
    info_.channels = raw.channels;
    info_.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16;
  }
  SF_VIRTUAL_IO io = InputBytes::Callbacks();
  SNDFILE *file = sf_open_virtual(&io, SFM_READ, &info_, &bytes_);
  if (file == nullptr) {
    error = sf_strerror(nullptr);
    return false;
  }
  file_.reset(file);
  ReadLog();
  return true;
}

// libsndfile tells only in its log that a chunk says more than the file
// holds ("data : 16000 (should be 9957)", SSND for AIFF) or that a text is
// too long for it ("*** ICMT : 3002 (too big)").
void AudioSource::ReadLog() {
  std::string log(kLogBytes, '\0');
  sf_command(file_.get(), SFC_GET_LOG_INFO, log.data(), kLogBytes);
  // One line at a time, up to each '\n'.
  for (const char *start = log.c_str(); *start != '\0';) {
    const char *end = std::strchr(start, '\n');
    const std::string line = end != nullptr ? std::string(start, end) : std::string(start);
    start = end != nullptr ? end + 1 : start + line.size();
    char tag[5] = {};
    long long declared = 0, present = 0;
    if (std::sscanf(line.c_str(), " data : %lld", &declared) == 1 && bytes_.is_stream() &&
        declared >= kPlaceholderDataBytes)
      placeholder_size_ = true;
    if ((std::sscanf(line.c_str(), " data : %lld (should be %lld)", &declared, &present) == 2 ||
         std::sscanf(line.c_str(), " SSND : %lld (should be %lld)", &declared, &present) == 2) &&
        present < declared) {
      announced_bytes_ = declared;
      present_bytes_ = present;
    } else if (std::sscanf(line.c_str(), " *** %4c : %lld (too big)", tag, &declared) == 2 &&
               line.find("(too big)") != std::string::npos && TextFieldOfTag(tag) != 0 && !ReadWhole(tag)) {
      unread_texts_.push_back({TextFieldOfTag(tag), tag, declared});
    }
  }
}

bool AudioSource::ReadWhole(const char *tag) const {
  const InputBytes::Text *text = bytes_.FindText(tag);
  return text != nullptr && text->bytes <= InputBytes::kMaxTextBytes;
}

std::string AudioSource::Text(int which) const {
  // The file's own text where it was read whole: libsndfile's leaves out a
  // long one.
  if (const char *tag = TagOfTextField(which); tag != nullptr && ReadWhole(tag)) return bytes_.FindText(tag)->text;
  const char *text = sf_get_string(file_.get(), which);
  return text != nullptr ? text : "";
}

bool AudioSource::Configure(int output_channels, int output_rate, std::string &error) {
  output_channels_ = output_channels;
  direct_ = output_channels == info_.channels && output_rate == info_.samplerate &&
            (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  // Reads shrink with the conversion's ratio, so that one read never gives
  // more than about kReadFrames frames of output: an input at a few Hz
  // taken up to 44100 Hz would otherwise make gigabytes from one read.
  const long long scaled = static_cast<long long>(kReadFrames) * info_.samplerate / std::max(output_rate, 1);
  read_frames_ = static_cast<int>(std::clamp<long long>(scaled, 1, kReadFrames));
  resampler_ = std::make_unique<Resampler>(info_.samplerate, output_rate, output_channels);
  error = resampler_->error();
  return error.empty();
}

bool AudioSource::Refill() {
  const int in_channels = info_.channels;
  input_.resize(static_cast<std::size_t>(read_frames_) * in_channels);
  const sf_count_t got = ReadFloat(input_.data(), read_frames_);
  if (got <= 0) {
    drained_input_ = true;
    if (drained_) return false;
    drained_ = true;
    return resampler_->Process(nullptr, 0, pending_) && pending_.size() > pending_start_;
  }
  consumed_ += got;
  mixed_.assign(static_cast<std::size_t>(got) * output_channels_, 0.f);
  for (sf_count_t i = 0; i < got; ++i) {
    const float *frame = input_.data() + i * in_channels;
    float *out = mixed_.data() + i * output_channels_;
    if (output_channels_ == 1) {
      float sum = 0.f;
      for (int c = 0; c < in_channels; ++c) sum += frame[c];
      out[0] = sum / in_channels;
    } else if (in_channels == 1) {
      out[0] = out[1] = frame[0];
    } else {
      const int left_count = (in_channels + 1) / 2, right_count = in_channels / 2;
      for (int c = 0; c < in_channels; ++c) out[c % 2] += frame[c] / (c % 2 == 0 ? left_count : right_count);
    }
  }
  return resampler_->Process(mixed_.data(), static_cast<std::size_t>(got), pending_);
}

long long AudioSource::ReadFloat(float *out, long long frames) {
  const long long got = sf_readf_float(file_.get(), out, frames);
  // Before the downmix and the converter, which would spread a NaN over
  // its neighbours: as the encoder library takes one, silence.
  for (long long i = 0; i < got * info_.channels; ++i)
    if (std::isnan(out[i])) out[i] = 0.f;
  return got;
}

long long AudioSource::ReadDirect(short *out, long long frames) {
  long long delivered = 0;
  while (delivered < frames) {
    short *at = out + delivered * output_channels_;
    const long long got = sf_readf_short(file_.get(), at, frames - delivered);
    if (got <= 0) {
      drained_input_ = true;
      break;
    }
    delivered += got;
  }
  consumed_ += delivered;
  return delivered;
}

long long AudioSource::Read(short *out, long long frames) {
  if (direct_) return ReadDirect(out, frames);
  long long delivered = 0;
  while (delivered < frames) {
    if (pending_start_ >= pending_.size()) {
      pending_.clear();
      pending_start_ = 0;
      if (!Refill()) break;
      continue;
    }
    const long long available = static_cast<long long>((pending_.size() - pending_start_) / output_channels_);
    const long long take = std::min(available, frames - delivered);
    for (long long i = 0; i < take * output_channels_; ++i)
      out[delivered * output_channels_ + i] = SampleFromFloat(pending_[pending_start_ + static_cast<std::size_t>(i)]);
    pending_start_ += static_cast<std::size_t>(take * output_channels_);
    delivered += take;
  }
  return delivered;
}

}  // namespace vqf::tools
