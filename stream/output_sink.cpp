/*
 * Routes appends and patches to either the descriptor or the callbacks; a null write pointer
 * selects the descriptor.
 */
#include "stream/output_sink.h"

#include "stream/fd_output.h"

namespace vqf {

// The start offset is taken here, so the sink must be made before anything is appended, or patches
// would land too far on.
OutputSink DescriptorSink(int fd) { return OutputSink{nullptr, nullptr, nullptr, fd, PatchableOffset(fd)}; }

OutputSink CallbackSink(SinkWrite write, SinkWriteAt write_at, void *context) {
  return OutputSink{write, write_at, context, -1, -1};
}

bool SinkAppend(const OutputSink &sink, const void *data, std::size_t count) {
  if (sink.write == nullptr) return WriteAll(sink.fd, data, count);
  return sink.write(sink.context, data, count) == 0;
}

bool SinkPatchable(const OutputSink &sink) {
  return sink.write == nullptr ? sink.fd_start >= 0 : sink.write_at != nullptr;
}

bool SinkPatch(const OutputSink &sink, uint64_t position, const void *data, std::size_t count) {
  if (!SinkPatchable(sink)) return false;
  // Positions count from the sink's first byte: with fd_start 100, position 50 is written at file
  // offset 150.
  if (sink.write == nullptr) return WriteAllAt(sink.fd, data, count, sink.fd_start + static_cast<off_t>(position));
  return sink.write_at(sink.context, position, data, count) == 0;
}

}  // namespace vqf
