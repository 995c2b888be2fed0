// Writes the bootstrap codebook database: vqf-bootstrap-cdb OUT.cdb
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include "tools/command_line.h"
#include "train/bootstrap_codebooks.h"

namespace {

// getopt_long finds the end of the table by the all-zero entry.
const option kLongOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

}  // namespace

int main(int argc, char **argv) {
  // Silences getopt's own messages, leaving the report to RefusedOption.
  opterr = 0;
  // The leading colon makes getopt return ':' instead of '?' for a missing argument.
  for (int c; (c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    if (c != 'h') return vqf::tools::RefusedOption("vqf-bootstrap-cdb", c, argv, kLongOptions);
    std::printf("usage: vqf-bootstrap-cdb OUT.cdb\nWrites the bootstrap codebook database to OUT.cdb.\n");
    return 0;
  }
  // After the loop, optind is the index of the first operand, so the difference counts the
  // operands.
  if (argc - optind != 1)
    return vqf::tools::UsageError("vqf-bootstrap-cdb", "one OUT.cdb is needed, not " + std::to_string(argc - optind));
  const char *out = argv[optind];
  if (!vqf::WriteFileAtomically(out, vqf::SerializeCodebookDatabase(vqf::BootstrapDatabase()))) {
    std::fprintf(stderr, "vqf-bootstrap-cdb: cannot write %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  return 0;
}
