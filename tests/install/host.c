/* Encodes one second of a tone to the file named by argv[1]. */
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>
#include <vqf/vqfenc.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char album[1] = "";
  int block = StartEncoding(fd, 0, 8, 8, 8, "tone", "", "host", "", "tone", album);
  if (block < 0) {
    fprintf(stderr, "%s\n", EncoderLastMessage());
    return 1;
  }
  short samples[4096];
  for (int call = 0; call < 16; ++call) {
    for (int i = 0; i < block; ++i) samples[i] = (short)(8000 * sin(0.3 * (call * block + i)));
    if (EncodeFrame(samples, block) != block) return 1;
  }
  int result = EncodeLastFrame(0, samples, 100);
  close(fd);
  return result == 0 ? 0 : 1;
}
