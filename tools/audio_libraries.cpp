// The libsndfile and libsoxr functions that vqfenc and vqfdec call, bound
// on first use: most runs read or write plain 16-bit WAV at the mode's rate
// (tools/wav_file.h) and never call them, and loading the two libraries
// (with the FLAC, Vorbis, Opus, MPEG and OpenMP libraries behind them)
// costs every process about 2.4 MiB of resident memory and a few
// milliseconds of start-up. The names are the libraries' own, so the
// callers stay as they are; the tools that always need the libraries (the
// trainer, the tests) link them directly instead.
#include <dlfcn.h>
#include <sndfile.h>
#include <soxr.h>

namespace {

// The runtime names of the libraries the build compiled against (their
// Debian sonames).
constexpr char kSndfileLibrary[] = "libsndfile.so.1";
constexpr char kSoxrLibrary[] = "libsoxr.so.0";
constexpr char kSndfileMissing[] = "libsndfile.so.1 cannot be loaded";
constexpr char kSoxrMissing[] = "libsoxr.so.0 cannot be loaded";

template <typename Function>
void Bind(void *library, const char *name, Function *&function) {
  function = library != nullptr ? reinterpret_cast<Function *>(dlsym(library, name)) : nullptr;
}

struct Sndfile {
  Sndfile() {
    void *library = dlopen(kSndfileLibrary, RTLD_NOW | RTLD_LOCAL);
    Bind(library, "sf_open", open);
    Bind(library, "sf_open_fd", open_fd);
    Bind(library, "sf_open_virtual", open_virtual);
    Bind(library, "sf_close", close);
    Bind(library, "sf_command", command);
    Bind(library, "sf_get_string", get_string);
    Bind(library, "sf_strerror", strerror);
    Bind(library, "sf_readf_short", readf_short);
    Bind(library, "sf_readf_float", readf_float);
    Bind(library, "sf_writef_short", writef_short);
    Bind(library, "sf_writef_float", writef_float);
    // Only a library with every function opens files.
    if (!(close && command && get_string && strerror && readf_short && readf_float && writef_short && writef_float))
      open = nullptr, open_fd = nullptr, open_virtual = nullptr;
  }
  decltype(::sf_open) *open;
  decltype(::sf_open_fd) *open_fd;
  decltype(::sf_open_virtual) *open_virtual;
  decltype(::sf_close) *close;
  decltype(::sf_command) *command;
  decltype(::sf_get_string) *get_string;
  decltype(::sf_strerror) *strerror;
  decltype(::sf_readf_short) *readf_short;
  decltype(::sf_readf_float) *readf_float;
  decltype(::sf_writef_short) *writef_short;
  decltype(::sf_writef_float) *writef_float;
};

struct Soxr {
  Soxr() {
    void *library = dlopen(kSoxrLibrary, RTLD_NOW | RTLD_LOCAL);
    Bind(library, "soxr_create", create);
    Bind(library, "soxr_process", process);
    Bind(library, "soxr_delete", destroy);
    Bind(library, "soxr_quality_spec", quality_spec);
    if (!(process && destroy && quality_spec)) create = nullptr;
  }
  decltype(::soxr_create) *create;
  decltype(::soxr_process) *process;
  decltype(::soxr_delete) *destroy;
  decltype(::soxr_quality_spec) *quality_spec;
};

const Sndfile &SndfileLibrary() {
  static const Sndfile library;
  return library;
}

const Soxr &SoxrLibrary() {
  static const Soxr library;
  return library;
}

}  // namespace

// A file is only ever opened through these; without the library none
// opens, so the other functions never see a file they could not serve.
SNDFILE *sf_open(const char *path, int mode, SF_INFO *info) {
  const auto f = SndfileLibrary().open;
  return f != nullptr ? f(path, mode, info) : nullptr;
}

SNDFILE *sf_open_fd(int fd, int mode, SF_INFO *info, int close_desc) {
  const auto f = SndfileLibrary().open_fd;
  return f != nullptr ? f(fd, mode, info, close_desc) : nullptr;
}

SNDFILE *sf_open_virtual(SF_VIRTUAL_IO *io, int mode, SF_INFO *info, void *user_data) {
  const auto f = SndfileLibrary().open_virtual;
  return f != nullptr ? f(io, mode, info, user_data) : nullptr;
}

const char *sf_strerror(SNDFILE *file) {
  const auto f = SndfileLibrary().strerror;
  return f != nullptr ? f(file) : kSndfileMissing;
}

int sf_close(SNDFILE *file) { return SndfileLibrary().close(file); }

int sf_command(SNDFILE *file, int command, void *data, int size) {
  return SndfileLibrary().command(file, command, data, size);
}

const char *sf_get_string(SNDFILE *file, int which) { return SndfileLibrary().get_string(file, which); }

sf_count_t sf_readf_short(SNDFILE *file, short *out, sf_count_t frames) {
  return SndfileLibrary().readf_short(file, out, frames);
}

sf_count_t sf_readf_float(SNDFILE *file, float *out, sf_count_t frames) {
  return SndfileLibrary().readf_float(file, out, frames);
}

sf_count_t sf_writef_short(SNDFILE *file, const short *samples, sf_count_t frames) {
  return SndfileLibrary().writef_short(file, samples, frames);
}

sf_count_t sf_writef_float(SNDFILE *file, const float *samples, sf_count_t frames) {
  return SndfileLibrary().writef_float(file, samples, frames);
}

// As with the files: a converter exists only when the library loaded.
soxr_t soxr_create(double input_rate, double output_rate, unsigned channels, soxr_error_t *error,
                   const soxr_io_spec_t *io, const soxr_quality_spec_t *quality, const soxr_runtime_spec_t *runtime) {
  const auto f = SoxrLibrary().create;
  if (f != nullptr) return f(input_rate, output_rate, channels, error, io, quality, runtime);
  if (error != nullptr) *error = kSoxrMissing;
  return nullptr;
}

soxr_error_t soxr_process(soxr_t converter, soxr_in_t input, size_t input_frames, size_t *input_done,
                          soxr_out_t output, size_t output_frames, size_t *output_done) {
  return SoxrLibrary().process(converter, input, input_frames, input_done, output, output_frames, output_done);
}

void soxr_delete(soxr_t converter) { SoxrLibrary().destroy(converter); }

soxr_quality_spec_t soxr_quality_spec(unsigned long recipe, unsigned long flags) {
  const auto f = SoxrLibrary().quality_spec;
  return f != nullptr ? f(recipe, flags) : soxr_quality_spec_t{};
}
