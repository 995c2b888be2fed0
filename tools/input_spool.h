// Standard input for libsndfile when it is a pipe. libsndfile reads some
// formats from a pipe as from a file (WAV, AIFF, AU, W64, Ogg) and not
// others: FLAC loses sync, CAF gives no frames, MP3 loses its ID3 tags.
// For those, and any format not known to stream, the pipe is copied to an
// unnamed temporary file that then stands as standard input; the streaming
// formats are read as they come, in bounded memory.
#pragma once

#include <string>

namespace vqf::tools {

// Looks at the first bytes waiting in standard input without taking them
// (tee(2)), when it is a pipe, and spools it as above when its format needs
// it. Any other standard input is left alone. False, with the reason in
// error, when the temporary file cannot be made or written.
bool SpoolStandardInputWhereNeeded(std::string &error);

}  // namespace vqf::tools
