/* VQF decoder library: a TwinVQ bitstream in a VQF file back to PCM.
 *
 * A decoder object decodes one stream at a time; objects share nothing, so
 * several may decode at once, each on its own thread (one object must not
 * be used by two threads at once). The codebook database "TwinVQ2.cdb" is
 * read from the directory that holds this library (for a static link: the
 * directory of the executable) unless a path is given.
 *
 * Functions that can fail return a negative code; VqfDecoderMessage() then
 * holds a text naming what is wrong and where (byte offset, chunk tag,
 * frame number).
 */
#ifndef VQF_VQFDEC_H
#define VQF_VQFDEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define VQFDEC_ERR_ARGUMENT (-1)   /* a NULL pointer, or a buffer shorter than one block */
#define VQFDEC_ERR_NOT_OPEN (-2)   /* no stream was opened successfully */
#define VQFDEC_ERR_READ (-3)       /* reading the file descriptor failed */
#define VQFDEC_ERR_MEMORY (-4)     /* out of memory */
#define VQFDEC_ERR_HEADER (-10)    /* malformed header, or a mode this decoder does not know */
#define VQFDEC_ERR_CODEBOOK (-11)  /* codebook database missing, unreadable or without the mode's tables */
#define VQFDEC_ERR_FRAME (-20)     /* a frame's window type is above 8 */
#define VQFDEC_ERR_TRUNCATED (-21) /* the file ends inside a frame */

typedef struct VqfDecoder VqfDecoder;

/* A new decoder with no stream; NULL when out of memory. */
VqfDecoder *VqfDecoderCreate(void);
/* Frees the decoder and everything it holds (NULL is allowed). */
void VqfDecoderDestroy(VqfDecoder *decoder);

/* Opens a stream on fd, or on a copy of size bytes of data. codebookPath:
 * the database to use, NULL for the one beside the library. Reads the
 * header and loads the codebooks of its mode. Returns 0 or a negative code.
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
int VqfDecoderBlockLength(const VqfDecoder *decoder); /* interleaved values of one decoded block */
/* Frames in the stream: from the DSIZ chunk, or when that is 0 or absent,
 * the frames that start in the file. The output has 2 blocks fewer (the
 * codec delay): frames - 2 blocks, the input and at most one block of
 * padding. */
long long VqfDecoderFrameCount(const VqfDecoder *decoder);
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

/* Decodes the next block into pcm (capacity values, at least the block
 * length): interleaved samples, left then right in stereo. The first
 * value of the first block is the first sample the encoder was given.
 * Returns the values written (the block length), 0 at the end of the
 * stream, or a negative code. At a truncated or malformed frame decoding
 * stops: the blocks before it were delivered, and every later call returns
 * the same code. Float samples keep the 16-bit scale (full scale 32768),
 * unrounded and unclipped; 16-bit samples are rounded and saturated. */
int VqfDecodeShort(VqfDecoder *decoder, short *pcm, int capacity);
int VqfDecodeFloat(VqfDecoder *decoder, float *pcm, int capacity);

#ifdef __cplusplus
}
#endif

#endif
