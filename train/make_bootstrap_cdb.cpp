// Writes the bootstrap codebook database: vqf-bootstrap-cdb OUT.cdb
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "train/bootstrap_codebooks.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.cdb\n", argv[0]);
    return 2;
  }
  if (!vqf::WriteFileAtomically(argv[1], vqf::SerializeCodebookDatabase(vqf::BootstrapDatabase()))) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
