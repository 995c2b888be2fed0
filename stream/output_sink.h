// Where the bytes of a file go: the host's file descriptor, or the host's
// write callbacks. The bit writer appends through it; the session patches
// the data size through it at the end, where the sink allows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vqf {

// The callbacks' contracts are those of VqfWriteFunction and
// VqfWriteAtFunction in vqf/vqfencoder.h: 0 for success.
using SinkWrite = int (*)(void *context, const void *data, std::size_t size);
using SinkWriteAt = int (*)(void *context, uint64_t offset, const void *data, std::size_t size);

struct OutputSink {
  SinkWrite write;        // null: the descriptor fd
  SinkWriteAt write_at;   // null: no patching through the callbacks
  void *context;
  int fd;
  off_t fd_start;         // offset of fd at open; -1 when fd cannot be patched
};

// A sink over fd, appending from its current offset.
OutputSink DescriptorSink(int fd);
// A sink over the host's callbacks; write_at may be null.
OutputSink CallbackSink(SinkWrite write, SinkWriteAt write_at, void *context);

// Appends count bytes. False on a failure.
bool SinkAppend(const OutputSink &sink, const void *data, std::size_t count);

// Whether bytes already appended can be overwritten.
bool SinkPatchable(const OutputSink &sink);

// Overwrites count bytes at position, counted from the sink's first
// appended byte. False on a failure or when the sink is not patchable.
bool SinkPatch(const OutputSink &sink, uint64_t position, const void *data, std::size_t count);

}  // namespace vqf
