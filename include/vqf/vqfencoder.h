/* VQF encoder objects: 16-bit or float PCM in, a complete VQF file out.
 *
 * An encoder object codes one stream from creation to VqfEncoderFinish.
 * Any number may encode at once, each on its own thread; one object must
 * not be used by two threads at once. Objects share only what never
 * changes: the tables of a database and mode are built once per process,
 * by the first object that needs them, and freed with the last
 * (thread-safe), and a frame's scratch is the thread's that codes it; the
 * bytes are those of an object alone. The exported functions of vqfenc.h are a layer over one
 * process-wide object of this kind; they are unaffected by objects created
 * here, and objects by them.
 *
 * Lifecycle:
 *
 *   VqfEncoderSettings s;
 *   VqfEncoderSettingsInit(&s);             defaults: see the struct below
 *   s.rateCode = 44; s.channels = 2; s.bitrate = 96;
 *   s.title = "Song"; s.copyright = "(c) us";
 *   VqfEncoder *e;
 *   if (VqfEncoderCreateFd(&s, fd, &e) < 0)    or VqfEncoderCreateCallback
 *     fprintf(stderr, "%s\n", VqfEncoderMessage(e));
 *   else {
 *     VqfEncoderWriteShort(e, pcm, frames);   any number of calls, any counts
 *     VqfEncoderFinish(e);                    the file is complete
 *   }
 *   VqfEncoderDestroy(e);                   always, also after a failure
 *
 * Every function that can fail returns 0 (or a count) on success and a
 * negative VQF_ERR_ code of vqfenc.h on failure; VqfEncoderMessage() then
 * holds a readable text. After a failed creation, a failure to code or to
 * write, or VqfEncoderFinish, the object takes no more samples: writes and
 * Finish return VQF_ERR_NOT_STARTED, and the message of the failure stays
 * (a refused argument, such as NULL samples, leaves the object usable). A
 * sample frame is one value per channel; samples are interleaved (left,
 * right for stereo). Counts are in sample frames and float samples are
 * full scale at +-1.0, in the decoder's interface (vqfdec.h) too, whose
 * VQFDEC_ERR_ codes are distinct from these.
 */
#ifndef VQF_VQFENCODER_H
#define VQF_VQFENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "vqf/vqfenc.h"
#include "vqf/vqfversion.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the settings that only objects have (the other codes are
 * those of vqfenc.h, with their meanings there). */
#define VQF_ERR_EFFORT (-116) /* effort is not within VQF_EFFORT_MIN .. VQF_EFFORT_MAX */
#define VQF_ERR_SEED (-117)   /* seed is neither VQF_SEED_CLOCK nor within 0 .. 4294967295 */
/* A write or finish call on an encoder from inside one of that encoder's
 * own callbacks (while it hands over bytes): refused, nothing is taken or
 * written, and the call that runs the callback goes on. */
#define VQF_ERR_REENTERED (-118)

/* The range of effort: the candidates the codebook search keeps per
 * codebook. */
#define VQF_EFFORT_MIN 1
#define VQF_EFFORT_MAX 32

/* The seed value that asks for the wall clock's seconds, as the exported
 * functions use. */
#define VQF_SEED_CLOCK (-1LL)

typedef struct VqfEncoder VqfEncoder;

typedef struct VqfEncoderSettings {
  /* The mode: sampling-rate code 8, 11, 16, 22 or 44 (kHz; 11, 22, 44 mean
   * 11025, 22050, 44100 Hz), 1 or 2 channels, and the total bit rate in
   * kbit/s over all channels; bitrate / channels must give one of 8/8,
   * 11/8, 11/10, 16/16, 22/20, 22/24, 22/32, 44/40, 44/48 (97 in stereo at
   * 44 kHz gives 48 per channel; the file records 96). Default 0, 0, 0:
   * the host must choose (VQF_ERR_MODE / VQF_ERR_CHANNEL_MODE otherwise). */
  int rateCode;
  int channels;
  int bitrate;
  /* Candidates of the codebook search, VQF_EFFORT_MIN .. VQF_EFFORT_MAX
   * (1 .. 32): more is slower and codes closer. Default 8. */
  int effort;
  /* VQF_CHOICES_TUNED (the default for objects; the tools use it too) or
   * VQF_CHOICES_REFERENCE (what StartEncoding runs). See vqfenc.h. */
  int choices;
  /* The seed of the candidate draw of the reference choices' codebook
   * search: with a value in 0 .. 4294967295 the generator is seeded with it
   * at every frame, so the same samples, settings and seed give the same
   * bytes on every run, on every thread. VQF_SEED_CLOCK (the default) seeds
   * it with the wall clock's seconds at every frame, as StartEncoding does:
   * files coded in different seconds may differ. The tuned choices draw
   * nothing; their files depend on samples and settings alone, whatever
   * the seed. */
  long long seed;
  /* The text chunks. NULL counts as empty. title and copyright must not be
   * empty (VQF_ERR_NO_TITLE, VQF_ERR_NO_COPYRIGHT); the others may be.
   * Bytes are written as given (no character-set conversion). The texts
   * are copied into the header at creation; the pointers need not outlive
   * the create call. Default: all NULL. (album, the ALBM chunk, is at the
   * end of the record.) */
  const char *title;
  const char *author;
  const char *copyright;
  const char *comment;
  const char *fileName;
  /* The codebook database to read, or NULL (the default) for the build's
   * default database (the newest released one, "vqf-3.cdb" today) in the
   * directory that holds this library (for a static link: the directory of
   * the executable), else in the data directory installed with it
   * (share/vqf under the prefix). Read once, at creation. The file names
   * the tables it was coded with (a digest of them, in a chunk of its
   * header), and decoders decode it only with those tables. */
  const char *codebookPath;
  /* The album (ALBM chunk), as the texts above; NULL or "" writes it empty,
   * as StartEncoding always does. Default NULL. */
  const char *album;
} VqfEncoderSettings;

/* Fills settings with the defaults named above. */
void VqfEncoderSettingsInit(VqfEncoderSettings *settings);

/* Receives the bytes of the file, in order: returns 0 when all size bytes
 * were taken, anything else for a failure (the encoder then fails with
 * VQF_ERR_HEADER_WRITE at creation or VQF_ERR_WRITE later). The bytes are
 * passed on in blocks of 1024 as the encoder's buffer fills (pieces do not
 * follow frame boundaries), the last, shorter one at the finish; so the
 * header may come only with the first frames. Called on the thread of the
 * call being made (create, write or finish). A callback may use other
 * encoders; on its own encoder, writes and the finish return
 * VQF_ERR_REENTERED, and it must not destroy it. */
typedef int (*VqfWriteFunction)(void *context, const void *data, size_t size);

/* Overwrites size bytes at offset, counted from the first byte the encoder
 * gave to write (0 for the first). Called only from VqfEncoderFinish, after
 * the last write, with the 4-byte data size of the header (its DSIZ
 * value). Returns 0 on success, anything else for a failure
 * (VQF_ERR_WRITE). */
typedef int (*VqfWriteAtFunction)(void *context, uint64_t offset, const void *data, size_t size);

typedef struct VqfEncoderCallbacks {
  VqfWriteFunction write;     /* required */
  VqfWriteAtFunction writeAt; /* NULL when the output cannot be patched: the data size stays 0, as
                                 on a pipe (decoders then read to the end of the stream) */
  void *context;              /* passed to both, untouched */
} VqfEncoderCallbacks;

/* Creates an encoder for settings and writes the file's header. The
 * settings are checked in this order: choices (VQF_ERR_CHOICES), effort
 * (VQF_ERR_EFFORT), seed (VQF_ERR_SEED), then those of StartEncoding with
 * their codes and texts: title, copyright, channels (VQF_ERR_CHANNEL_MODE),
 * mode (VQF_ERR_MODE), codebook path (VQF_ERR_CODEBOOK_PATH), the
 * database's tables (VQF_ERR_LSP_CODEBOOK, VQF_ERR_STAGE_INIT), and the
 * header write (VQF_ERR_HEADER_WRITE).
 *
 * *encoder receives the new object in every case but one: when memory for
 * it cannot be had, *encoder is NULL and the code is VQF_ERR_NO_WRITER. On
 * any other failure the object exists, holds the message, takes no samples
 * and must still be destroyed. A NULL settings, encoder or callbacks
 * pointer, or a NULL callbacks->write, gives VQF_ERR_NULL_POINTER (with an
 * object, when encoder is not NULL).
 *
 * Returns the frame length, the sample frames per channel that each coded
 * frame holds (512, 1024 or 2048, by mode), or a negative code. */

/* Output to fd, a POSIX file descriptor open for writing: bytes are
 * appended with write() from its current offset; it is never closed here.
 * When it can seek and is not in append mode, the data size is filled in at
 * the finish with pwrite(); otherwise (a pipe, a socket) it stays 0. */
int VqfEncoderCreateFd(const VqfEncoderSettings *settings, int fd, VqfEncoder **encoder);
/* Output to the host's callbacks (memory, a socket, its own container). */
int VqfEncoderCreateCallback(const VqfEncoderSettings *settings, const VqfEncoderCallbacks *callbacks,
                             VqfEncoder **encoder);

/* Takes frames sample frames of interleaved values (frames * channels
 * values; any count, 0 included). The object gathers them into blocks of
 * the frame length and codes each block once the next sample arrives (or at
 * the finish), so output lags the input by up to two frames. Float samples
 * are full scale at +-1.0: each value is multiplied by 32768, rounded to
 * the nearest integer and clipped to -32768 .. 32767 (NaN counts as 0).
 * Returns 0, or a negative code: VQF_ERR_NOT_STARTED (failed earlier or
 * finished), VQF_ERR_NULL_POINTER (samples NULL with frames > 0; nothing is
 * taken and the object stays usable), VQF_ERR_BAD_BLOCK (frames * channels
 * does not fit in a size_t; likewise), VQF_ERR_INPUT / VQF_ERR_ANALYSIS /
 * VQF_ERR_WRITE (the object is then failed, and keeps that message),
 * VQF_ERR_REENTERED (from the object's own callback; nothing is taken). */
int VqfEncoderWriteShort(VqfEncoder *encoder, const int16_t *samples, size_t frames);
int VqfEncoderWriteFloat(VqfEncoder *encoder, const float *samples, size_t frames);

/* Codes what is still gathered, zero-padded to a whole block, and the two
 * frames of silence that carry the last samples through the coder's delay;
 * writes the last bytes and patches the data size (see the create
 * functions). Returns 0 or a negative code (VQF_ERR_NOT_STARTED when it
 * failed earlier or was already finished; VQF_ERR_WRITE; VQF_ERR_REENTERED
 * from the object's own callback, which changes nothing). */
int VqfEncoderFinish(VqfEncoder *encoder);

/* The frame length of a created encoder (as the create functions return
 * it), or VQF_ERR_NOT_STARTED when its creation failed. */
int VqfEncoderFrameLength(const VqfEncoder *encoder);

/* The text of the last failure ("" when there was none); valid until the
 * next call on the object. NULL gives a fixed text about a missing object. */
const char *VqfEncoderMessage(const VqfEncoder *encoder);

/* VQF_VERSION of the library (see vqfversion.h). */
int VqfEncoderVersion(void);

/* The SIMD kernels this process codes with, widest set first ("avx512
 * avx2 fma sse2", or "portable" where none runs or the environment
 * variable VQF_SIMD=portable turns them off). Every set gives the same
 * bytes; only the speed differs. */
const char *VqfEncoderSimdKernels(void);

/* Frees the object (NULL is allowed). The output is neither flushed nor
 * closed: destroying an encoder that was not finished leaves an incomplete
 * file, which the host discards. */
void VqfEncoderDestroy(VqfEncoder *encoder);

#ifdef __cplusplus
}
#endif

#endif
