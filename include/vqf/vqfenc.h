/* VQF encoder library: 16-bit PCM in, a TwinVQ bitstream in a VQF file out.
 *
 * One encoding session exists per process. A host opens the output file,
 * calls StartEncoding once, EncodeFrame once per block and EncodeLastFrame
 * once at the end; then it closes the file itself. All calls must come from
 * one thread. Every function returns a non-negative value on success and a
 * negative code on failure; EncoderLastMessage() then holds a readable text.
 *
 * The codebook database "TwinVQ2.cdb" is read from the directory that holds
 * this library (for a static link: the directory of the executable). It is
 * the first released database, which stays there unchanged: the files of
 * these functions name no tables, and decoders decode them with its tables.
 *
 * For several encodings at once (on several threads), samples of any count,
 * float input, output to callbacks or a fixed seed: the encoder objects of
 * vqfencoder.h, which these functions are a layer over.
 */
#ifndef VQF_VQFENC_H
#define VQF_VQFENC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define VQF_ERR_NOT_STARTED (-1)       /* no successful StartEncoding, or the file is complete */
#define VQF_ERR_CODEBOOK_PATH (-102)   /* TwinVQ2.cdb missing, unreadable or path too long */
#define VQF_ERR_NULL_POINTER (-103)    /* a text argument is NULL */
#define VQF_ERR_MODE (-111)            /* (rate, bitrate per channel) is not a supported mode */
#define VQF_ERR_CHANNEL_MODE (-112)    /* channelMode is not 0 or 1 */
#define VQF_ERR_NO_TITLE (-113)        /* title is empty */
#define VQF_ERR_NO_COPYRIGHT (-114)    /* copyright is empty */
#define VQF_ERR_CHOICES (-115)         /* choices is not one of the VQF_CHOICES_ values */
#define VQF_ERR_NO_WRITER (-201)       /* no memory for an encoder object (vqfencoder.h) */
#define VQF_ERR_MODE_CONSTANT (-202)   /* a derived mode constant is out of range */
#define VQF_ERR_LSP_CODEBOOK (-203)    /* the LSP tables could not be read */
#define VQF_ERR_STAGE_INIT (-204)      /* another codebook or a stage failed to initialise */
#define VQF_ERR_HEADER_WRITE (-311)    /* writing the header failed */
#define VQF_ERR_INPUT (-411)           /* input conditioning failed */
#define VQF_ERR_ANALYSIS (-412)        /* analysis or quantization failed */
#define VQF_ERR_WRITE (-413)           /* packing or writing a frame failed */
#define VQF_ERR_BAD_BLOCK (-414)       /* count < 0, count > block length, or samples NULL with count > 0;
                                          nothing is written and the session stays usable */

/* Starts a session writing to outputHandle, a POSIX file descriptor open for
 * writing; bytes are appended from its current offset with write(), and the
 * library never closes it. channelMode: 0 mono, 1 stereo. samplingRate: kHz
 * code 8, 11, 16, 22 or 44 (11, 22, 44 mean 11025, 22050, 44100 Hz).
 * bitrate: kbit/s over all channels; bitrate / (channelMode + 1) must give
 * one of 8/8, 11/8, 11/10, 16/16, 22/20, 22/24, 22/32, 44/40, 44/48.
 * candidateCount: pre-selection candidates of the codebook search.
 * title and copyright must be non-empty; no text pointer may be NULL.
 * album is a writable buffer that is emptied (its first byte set to 0).
 * Returns the block length: the number of interleaved 16-bit values (all
 * channels) that each EncodeFrame call takes. */
int StartEncoding(int outputHandle, int channelMode, int samplingRate, int bitrate, int candidateCount,
                  const char *title, const char *author, const char *copyright, const char *comment,
                  const char *fileName, char *album);

/* What the encoder chooses within the format (every choice writes files of
 * the same layout, which any decoder reads):
 *   VQF_CHOICES_REFERENCE  the encoder as first built, which StartEncoding runs;
 *   VQF_CHOICES_TUNED      a full codebook search, quantizer weights from a
 *                          masking threshold and fewer block switches (at 11,
 *                          22 and 44 kHz): better sound, measured with PEAQ,
 *                          about a fifth more time at the same candidateCount. */
#define VQF_CHOICES_REFERENCE 0
#define VQF_CHOICES_TUNED 1

/* StartEncoding with the given choices; the checks, codes and texts are
 * those of StartEncoding, and VQF_ERR_CHOICES (checked first) for a choices
 * value that is neither. */
int StartEncodingWithChoices(int choices, int outputHandle, int channelMode, int samplingRate, int bitrate,
                             int candidateCount, const char *title, const char *author, const char *copyright,
                             const char *comment, const char *fileName, char *album);

/* Codes one block of count interleaved values (left, right for stereo);
 * a short block is padded with silence. Returns the values consumed
 * (count rounded down to whole sample frames). */
int EncodeFrame(const short *samples, int count);

/* Codes the final block (count may be 0), flushes the coder's delay and
 * completes the file. reserved is ignored. Returns 0. */
int EncodeLastFrame(int reserved, const short *samples, int count);

/* The text of the last failure of this session. A successful StartEncoding
 * leaves "\nFile write error." in place, the text that a later write
 * failure gives, as the encoder always has; the objects of vqfencoder.h
 * hold "" until a failure. */
const char *EncoderLastMessage(void);

#ifdef __cplusplus
}
#endif

#endif
