// Where a library finds its codebook databases. Two places, both found from
// the directory of the module (shared library or executable) that holds a
// given address, so that the encoder and the decoder library each find the
// databases installed with them: that directory itself, and the data
// directory that an installation puts beside it (share/vqf under the
// prefix). "TwinVQ2.cdb" beside the module is the first released database,
// which the exported functions read; later releases add databases under
// other names and never change a released one.
#pragma once

#include <climits>
#include <string>
#include <vector>

namespace vqf {

constexpr char kCodebookFileName[] = "TwinVQ2.cdb";
constexpr char kCodebookExtension[] = ".cdb";

// The file name of the database the encoder objects code with when none is
// given: the newest released one, or the builder's own (set by the build).
extern const char kEncoderCodebookName[];

// Writes the path of TwinVQ2.cdb beside the module into path (size bytes
// with the NUL). False when the module path cannot be found or the result
// does not fit.
bool CodebookPathBeside(const void *code_address, char *path, int size);

// The two directories where databases lie, each ending in '/'.
struct CodebookPlaces {
  char beside[PATH_MAX];  // the module's own directory
  char data[PATH_MAX];    // the installation's data directory for it
};
bool CodebookPlacesOf(const void *code_address, CodebookPlaces &places);

// The databases of the places: the regular files named *.cdb, those beside
// the module first, TwinVQ2.cdb first in each place and the rest by name.
// A directory that cannot be read adds none.
std::vector<std::string> DatabasesIn(const CodebookPlaces &places);

// The encoder's default database: kEncoderCodebookName beside the module,
// or else in the data directory; the one beside the module when neither
// exists (the start then refuses it, naming that path). False when the
// module cannot be found or the path does not fit.
bool EncoderCodebookPath(const void *code_address, char *path, int size);

}  // namespace vqf
