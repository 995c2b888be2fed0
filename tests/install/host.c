/* Encodes one second of a tone to the file named by argv[2] with an encoder
 * object (album set), the same tone to argv[1] with the exported functions,
 * then decodes argv[2] and checks its album and length. */
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>
#include <string.h>
#include <vqf/vqfdec.h>
#include <vqf/vqfenc.h>
#include <vqf/vqfencoder.h>

static short Tone(int i) { return (short)(8000 * sin(0.3 * i)); }

static int EncodeWithFunctions(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char album[1] = "";
  int block = StartEncoding(fd, 0, 8, 8, 8, "tone", "", "host", "", "tone", album);
  if (block < 0) {
    fprintf(stderr, "%s\n", EncoderLastMessage());
    return 1;
  }
  short samples[4096];
  for (int call = 0; call < 16; ++call) {
    for (int i = 0; i < block; ++i) samples[i] = Tone(call * block + i);
    if (EncodeFrame(samples, block) != block) return 1;
  }
  int result = EncodeLastFrame(0, samples, 100);
  close(fd);
  return result == 0 ? 0 : 1;
}

static int EncodeWithObject(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  VqfEncoderSettings settings;
  VqfEncoderSettingsInit(&settings);
  settings.rateCode = 8;
  settings.channels = 1;
  settings.bitrate = 8;
  settings.title = "tone";
  settings.copyright = "host";
  settings.album = "Hosted";
  VqfEncoder *encoder = NULL;
  int result = VqfEncoderCreateFd(&settings, fd, &encoder);
  short samples[8000];
  for (int i = 0; i < 8000; ++i) samples[i] = Tone(i);
  if (result > 0) result = VqfEncoderWriteShort(encoder, samples, 8000);
  if (result == 0) result = VqfEncoderFinish(encoder);
  if (result < 0) fprintf(stderr, "%s\n", VqfEncoderMessage(encoder));
  VqfEncoderDestroy(encoder);
  close(fd);
  return result == 0 ? 0 : 1;
}

/* The album as written, and at least the second of samples coded. */
static int DecodeObjectFile(const char *path) {
  int fd = open(path, O_RDONLY);
  VqfDecoder *decoder = VqfDecoderCreate();
  int result = VqfDecoderOpenFd(decoder, fd, NULL);
  close(fd);
  long samples = 0;
  short pcm[4096];
  for (int got; result >= 0 && (got = VqfDecodeShort(decoder, pcm, 4096)) > 0;) samples += got;
  int length = 0;
  const char *album = result >= 0 ? VqfDecoderText(decoder, "ALBM", &length) : NULL;
  if (result < 0) fprintf(stderr, "%s\n", VqfDecoderMessage(decoder));
  const int fine = result >= 0 && samples >= 8000 && album != NULL && length == 6 && memcmp(album, "Hosted", 6) == 0;
  VqfDecoderDestroy(decoder);
  return fine ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  /* The object first: its message names a database it cannot read. */
  return EncodeWithObject(argv[2]) || EncodeWithFunctions(argv[1]) || DecodeObjectFile(argv[2]);
}
