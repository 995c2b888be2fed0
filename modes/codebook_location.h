// Where a library finds its codebook database: "TwinVQ2.cdb" in the
// directory of the module (shared library or executable) that holds a given
// address. The encoder and the decoder library each ask with an address of
// their own code, so each finds the database beside itself.
#pragma once

namespace vqf {

constexpr char kCodebookFileName[] = "TwinVQ2.cdb";

// Writes the path into path (size bytes with the NUL). False when the module
// path cannot be found or the result does not fit.
bool CodebookPathBeside(const void *code_address, char *path, int size);

}  // namespace vqf
