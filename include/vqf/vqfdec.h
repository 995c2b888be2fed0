/* VQF decoder library: a TwinVQ bitstream in a VQF file back to PCM.
 *
 * A decoder object decodes one stream at a time; several may decode at
 * once, each on its own thread (one object must not be used by two threads
 * at once). Objects share only what never changes: the tables of a database
 * and mode are built once per process, by the first decoder that needs
 * them, and freed with the last (thread-safe); a frame's scratch is the
 * thread's that decodes it. Each further decoder so holds some 25 KiB.
 *
 * A file decodes only with the codebook tables it was coded with. The file
 * names them by an identity (a digest of its mode's tables); a file that
 * names none (the exported functions of vqfenc.h write none) was coded
 * with the first released database, "TwinVQ2.cdb". Unless a database is
 * given, the decoder looks for one whose tables have that identity among
 * the databases (*.cdb) in the directory that holds this library (for a
 * static link: the directory of the executable), then in the data
 * directory installed with it (share/vqf under the installation prefix).
 * A file whose tables are not at hand, or a given database that holds
 * other tables, is refused (VQFDEC_ERR_CODEBOOK) with a message naming the
 * identity and where the decoder looked; other tables are never used.
 *
 * Functions that can fail return a negative code; VqfDecoderMessage() then
 * holds a text naming what is wrong and where (byte offset, chunk tag,
 * frame number). The codes are distinct from the encoder's VQF_ERR_ codes.
 *
 * As in vqfencoder.h: samples are counted in sample frames (one value per
 * channel; the values are interleaved, left then right in stereo), and
 * float samples are full scale at +-1.0.
 */
#ifndef VQF_VQFDEC_H
#define VQF_VQFDEC_H

#include <stddef.h>
#include <stdint.h>

#include "vqf/vqfversion.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes, -501 .. -599 (the encoder's lie above -500). */
#define VQFDEC_ERR_ARGUMENT (-501)   /* a NULL pointer, or a buffer shorter than one block */
#define VQFDEC_ERR_NOT_OPEN (-502)   /* no stream was opened successfully */
#define VQFDEC_ERR_READ (-503)       /* reading the file descriptor failed */
#define VQFDEC_ERR_MEMORY (-504)     /* out of memory */
#define VQFDEC_ERR_HEADER (-510)     /* malformed header, or a mode this decoder does not know */
#define VQFDEC_ERR_CODEBOOK (-511)   /* no codebook database with the tables the file was coded with */
#define VQFDEC_ERR_FRAME (-520)      /* a frame's window type is above 8 */
#define VQFDEC_ERR_TRUNCATED (-521)  /* the file ends inside a frame */

typedef struct VqfDecoder VqfDecoder;

/* VQF_VERSION of the library (see vqfversion.h). */
int VqfDecoderVersion(void);

/* A new decoder with no stream; NULL when out of memory. */
VqfDecoder *VqfDecoderCreate(void);
/* Frees the decoder and everything it holds (NULL is allowed). */
void VqfDecoderDestroy(VqfDecoder *decoder);

/* Opens a stream on fd, or on a copy of size bytes of data. codebookPath:
 * the database to use, NULL to look for the file's among those installed
 * with the library (see above). Reads the header and loads the codebooks of
 * its mode. Returns 0 or a negative code.
 * A decoder may be opened again; the previous stream is dropped.
 *
 * The decoder reads fd as it decodes, through a duplicate of it that it
 * closes when it is destroyed or opened again (the caller may close fd at
 * once). Whatever the input's length it holds a window of it, not all of
 * it: a regular file is read at any offset (pread; the descriptor's file
 * offset is left as it was), anything else (a pipe, a terminal, a device)
 * forward only, and an input that is not VQF is refused after its first 16
 * bytes. A header (through the DATA tag) of more than 1 MiB is refused. */
int VqfDecoderOpenFd(VqfDecoder *decoder, int fd, const char *codebookPath);
int VqfDecoderOpenMemory(VqfDecoder *decoder, const void *data, size_t size, const char *codebookPath);

/* The post-filter: on (nonzero, the default of a new decoder) or off (0).
 * On, every frame's spectrum is reshaped towards its decoded envelope
 * before the inverse transform, which lowers the audible noise between
 * formants and harmonics at the same block energy. Off, the output is the
 * exact rebuild of what the encoder coded (what its analysis-by-synthesis
 * assumed). The setting is kept across opens and applies from the next
 * decoded frame. Returns 0, or VQFDEC_ERR_ARGUMENT for a NULL decoder. */
int VqfDecoderSetPostFilter(VqfDecoder *decoder, int on);

/* The text of the last failure ("" when there was none); valid until the
 * next call on the decoder. */
const char *VqfDecoderMessage(const VqfDecoder *decoder);

/* The SIMD kernels this process decodes with, as VqfEncoderSimdKernels
 * names them; every set gives the same samples. */
const char *VqfDecoderSimdKernels(void);

/* The open stream's properties; negative (VQFDEC_ERR_NOT_OPEN) when none is open. */
int VqfDecoderChannels(const VqfDecoder *decoder);    /* 1 or 2 */
int VqfDecoderSampleRate(const VqfDecoder *decoder);  /* Hz: 8000, 11025, 16000, 22050, 44100 */
int VqfDecoderBitrate(const VqfDecoder *decoder);     /* kbit/s over all channels */
int VqfDecoderFrameLength(const VqfDecoder *decoder); /* sample frames of one decoded block */
/* Frames in the stream: from the DSIZ chunk, or when that is 0 or absent,
 * the frames that start in the file. The output has 2 blocks fewer (the
 * codec delay): frames - 2 blocks, the input and at most one block of
 * padding. A DSIZ of fewer than 3 frames, which no finished file holds, is
 * taken for damage and counts as 0. */
long long VqfDecoderFrameCount(const VqfDecoder *decoder);
/* 1 when VqfDecoderFrameCount is final: the input's length is known, or
 * DSIZ gives the count; 0 while a stream read forward may hold more. */
int VqfDecoderFrameCountKnown(const VqfDecoder *decoder);
/* The DSIZ value (one more than the whole bytes of frame data; 0 when the
 * encoder could not seek), or -1 when the header has no DSIZ chunk. */
long long VqfDecoderDataSizeField(const VqfDecoder *decoder);
/* The bytes after the DATA tag in the file. */
long long VqfDecoderDataBytes(const VqfDecoder *decoder);
/* 1 when the input's length is known: memory, a regular file, or a stream
 * read forward to its end. 0 while a stream read forward (a pipe) has bytes
 * not read yet: VqfDecoderDataBytes then counts the bytes read so far, and
 * VqfDecoderFrameCount, unless a nonzero DSIZ gives it, the frames that
 * start in them; both grow as decoding (or VqfDecoderWindowType) reads on. */
int VqfDecoderLengthKnown(const VqfDecoder *decoder);
/* Bits of every frame. */
int VqfDecoderFrameBits(const VqfDecoder *decoder);

/* The identity of the tables the open stream was coded with, into
 * *identity (may be NULL): returns 1 when the file records it, 0 when it
 * records none (then *identity is that of the first released tables), or
 * VQFDEC_ERR_NOT_OPEN. */
int VqfDecoderTablesIdentity(const VqfDecoder *decoder, unsigned long long *identity);
/* The path of the codebook database the open stream decodes with (given,
 * or found), or NULL when no stream is open. */
const char *VqfDecoderCodebookPath(const VqfDecoder *decoder);

/* Header chunks in file order, index 0 .. count - 1: tag (4 bytes and a
 * NUL), byte offset of the tag in the file, length of the contents.
 * Returns 0, or a negative code for an index out of range. */
int VqfDecoderChunkCount(const VqfDecoder *decoder);
int VqfDecoderChunk(const VqfDecoder *decoder, int index, char tag[5], long long *offset, long long *length);
/* Contents of the first chunk with this tag ("NAME", "COMT", "(c) ",
 * "FILE", "AUTH", "ALBM", ...) and their length in *length (may be NULL).
 * The bytes are followed by a NUL; NULL when the chunk is absent. */
const char *VqfDecoderText(const VqfDecoder *decoder, const char *tag, int *length);

/* The window type (0 .. 8) of a frame, read without decoding, or a
 * negative code (VQFDEC_ERR_TRUNCATED past the file's end). On a stream
 * read forward this reads on to the frame, and a frame behind the ones the
 * decoder still holds (one it skipped past) gives VQFDEC_ERR_READ; frames
 * skipped this way cannot be decoded afterwards. */
int VqfDecoderWindowType(const VqfDecoder *decoder, long long frame);

/* Decodes the next block into pcm (room for capacity sample frames, at
 * least the frame length): interleaved samples, left then right in stereo.
 * The first sample frame of the first block is the first the encoder was
 * given. Returns the sample frames written (the frame length), 0 at the
 * end of the stream, or a negative code. At a truncated or malformed frame
 * decoding stops: the blocks before it were delivered, and every later
 * call returns the same code. Float samples are full scale at +-1.0 (the
 * 16-bit values over 32768), unrounded and unclipped; 16-bit samples are
 * rounded and saturated. */
int VqfDecodeShort(VqfDecoder *decoder, int16_t *pcm, size_t capacity);
int VqfDecodeFloat(VqfDecoder *decoder, float *pcm, size_t capacity);

/* ---- Frame by frame ----
 *
 * For a host that splits the file itself (a media framework's demuxer, a
 * server holding the bytes): a frame decoder takes one coded frame at a
 * time and gives the block it finishes. Frames are a fixed number of bits
 * each (VqfFrameDecoderFrameBits), back to back after the DATA tag without
 * byte alignment: frame n starts n x FrameBits bits after the byte that
 * follows the tag. Decoding frame k finishes block k - 2 (the codec delay):
 * the first two frames after an open or a reset give no block, every later
 * one exactly one of VqfFrameDecoderFrameLength sample frames, and the
 * stream's last two frames carry the end of the input through that delay.
 * Fed every frame in order from the first, the blocks are those of the
 * stream functions above, sample for sample.
 *
 * Lifecycle:
 *
 *   VqfFrameDecoder *f;
 *   if (VqfFrameDecoderOpenHeader(header, headerBytes, NULL, &f) < 0)
 *     fprintf(stderr, "%s\n", VqfFrameDecoderMessage(f));
 *   else
 *     for each frame n: VqfFrameDecodeShort(f, data, dataBytes, n * bits, pcm, capacity);
 *   VqfFrameDecoderDestroy(f);          always, also after a failure
 *
 * Like the stream decoders, frame decoders share only the tables: each on
 * its own thread, one thread at a time. */
typedef struct VqfFrameDecoder VqfFrameDecoder;

/* A frame decoder for the stream whose header (its first size bytes, from
 * the magic through the DATA tag or beyond) is given: its mode and the
 * tables it names, looked for as the stream decoder does, or those of
 * codebookPath (refused when they are other tables).
 *
 * *decoder receives the new object in every case but one: when memory for
 * it cannot be had, *decoder is NULL and the code is VQFDEC_ERR_MEMORY. On
 * any other failure the object exists, holds the message, decodes nothing
 * (VQFDEC_ERR_NOT_OPEN) and must still be destroyed. A NULL decoder, or
 * header NULL with size > 0, gives VQFDEC_ERR_ARGUMENT. Returns 0 or a
 * negative code: VQFDEC_ERR_HEADER (also for a header that does not lie
 * whole in the size bytes), VQFDEC_ERR_CODEBOOK, VQFDEC_ERR_MEMORY. */
int VqfFrameDecoderOpenHeader(const void *header, size_t size, const char *codebookPath,
                              VqfFrameDecoder **decoder);
/* The same from the mode: sampleRate in Hz (8000, 11025, 16000, 22050,
 * 44100), channels 1 or 2, bitrate in kbit/s over the channels (as the
 * header's COMM chunk and VqfDecoderBitrate give it), and the identity of
 * the tables (as VqfDecoderTablesIdentity gives it; NULL: the stream names
 * none, so the first released tables). A mode the format does not have
 * gives VQFDEC_ERR_HEADER. */
int VqfFrameDecoderOpenMode(int sampleRate, int channels, int bitrate, const unsigned long long *tablesIdentity,
                            const char *codebookPath, VqfFrameDecoder **decoder);
/* Frees the decoder (NULL is allowed). */
void VqfFrameDecoderDestroy(VqfFrameDecoder *decoder);

/* The text of the last failure ("" when there was none); valid until the
 * next call on the decoder. NULL gives a fixed text about a missing one. */
const char *VqfFrameDecoderMessage(const VqfFrameDecoder *decoder);

/* The open mode; VQFDEC_ERR_NOT_OPEN when the open failed. */
int VqfFrameDecoderChannels(const VqfFrameDecoder *decoder);    /* 1 or 2 */
int VqfFrameDecoderSampleRate(const VqfFrameDecoder *decoder);  /* Hz */
int VqfFrameDecoderBitrate(const VqfFrameDecoder *decoder);     /* kbit/s over all channels */
int VqfFrameDecoderFrameBits(const VqfFrameDecoder *decoder);   /* bits of every coded frame */
/* Sample frames (one value per channel) of the block a frame finishes:
 * 512, 1024 or 2048 by mode. */
int VqfFrameDecoderFrameLength(const VqfFrameDecoder *decoder);
/* The identity of the tables it decodes with (may be NULL), and the path
 * of their database (NULL when the open failed). */
int VqfFrameDecoderTablesIdentity(const VqfFrameDecoder *decoder, unsigned long long *identity);
const char *VqfFrameDecoderCodebookPath(const VqfFrameDecoder *decoder);

/* The post-filter, as VqfDecoderSetPostFilter: on by default. Returns 0,
 * or VQFDEC_ERR_ARGUMENT for a NULL decoder. */
int VqfFrameDecoderSetPostFilter(VqfFrameDecoder *decoder, int on);

/* Decodes the frame that starts bitOffset bits into data (MSB first: bit
 * 0 is the top bit of the first byte; any offset, so a host may pass the
 * whole of a stream's frame data and n x FrameBits), of which size bytes
 * are readable; nothing outside them is read. The block the frame
 * finishes goes to pcm (capacity sample frames, at least the frame length;
 * pcm may be NULL to drop it, as for the frames of a preroll):
 * interleaved, left then right in stereo; 16-bit samples are rounded and
 * saturated, float samples are full scale at +-1.0 (the 16-bit values over
 * 32768), unrounded and unclipped.
 * Returns the sample frames written (the frame length), 0 when the frame
 * finishes no block (the codec delay), or a negative code:
 * VQFDEC_ERR_TRUNCATED when the frame's bits do not all lie within the
 * size bytes, VQFDEC_ERR_FRAME for a window type above 8 (a damaged
 * frame), VQFDEC_ERR_ARGUMENT (data NULL, or pcm given with too small a
 * capacity), VQFDEC_ERR_NOT_OPEN. A refused frame changes nothing: the
 * decoder may go on with the next (its histories then miss the refused
 * one, which a host would follow with a reset and a preroll). */
int VqfFrameDecodeShort(VqfFrameDecoder *decoder, const void *data, size_t size, uint64_t bitOffset, int16_t *pcm,
                        size_t capacity);
int VqfFrameDecodeFloat(VqfFrameDecoder *decoder, const void *data, size_t size, uint64_t bitOffset, float *pcm,
                        size_t capacity);

/* Back to the histories of a stream's start (the tables stay): for frames
 * that do not follow the last one decoded, as after a seek. The next two
 * frames then give no block. To decode from frame n on with the samples of
 * a decoding from the start, decode after the reset the frames that
 * VqfFramePreroll names, dropping their blocks, then n, n + 1, ...: the
 * blocks from n on are then exact. Returns 0 or VQFDEC_ERR_ARGUMENT /
 * VQFDEC_ERR_NOT_OPEN. */
int VqfFrameDecoderReset(VqfFrameDecoder *decoder);

/* The window type (0 .. 8 in a sound frame, 9 .. 15 in a damaged one) of
 * the frame that starts bitOffset bits into data (its first 4 bits), or
 * VQFDEC_ERR_TRUNCATED when they are not within the size bytes. */
int VqfFrameWindowType(const void *data, size_t size, uint64_t bitOffset);

/* The most frames a preroll holds. */
#define VQF_PREROLL_MAX 7

/* A frame's window type, for VqfFramePreroll: from VqfFrameWindowType (or
 * VqfDecoderWindowType); negative when it cannot be had. */
typedef int (*VqfWindowTypeFunction)(void *context, long long frame);

/* The frames to decode (blocks dropped) after VqfFrameDecoderReset before
 * frame target: the latest frame of each window family before the last
 * four frames before target, then those four (fewer near the start), in
 * ascending order into frames (room for VQF_PREROLL_MAX). The decoder's
 * predictors reach back no further. windowType is asked for frames before
 * target, latest first; the look back stops at a negative answer or when
 * every family was found. Returns the count (0 for target 0), or
 * VQFDEC_ERR_ARGUMENT for a NULL windowType or frames, or a negative
 * target. */
int VqfFramePreroll(long long target, VqfWindowTypeFunction windowType, void *context,
                    long long frames[VQF_PREROLL_MAX]);

#ifdef __cplusplus
}
#endif

#endif
