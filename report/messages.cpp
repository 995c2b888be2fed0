/*
 * Keeps a session's error text and flag, and passes diagnostic lines to an optional sink. Report
 * and ReportText replace the text, if given one, and raise the flag; SetMessage and AppendMessage
 * change the text alone; ResetStatus clears both. New text reaches LastMessage through
 * CopyBounded, which keeps it terminated.
 */
#include "report/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vqf {
namespace {

// English is the only language shipped; the table is indexed by Message.
const char *const kMessageTable[] = {
    "Files required by the encoder were not found. (cdbk2)\nPlease un-install and then re-install.\n",
    "%s: Codebook name error.\n",
    "File write error.\n",
    "Codebook table %s is damaged: %s. (cdbk2)\nPlease un-install and then re-install.\n",
};

// Formatted messages are built in a 1024-byte buffer first, as the texts
// of this library are far shorter; the copy into LastMessage is bounded.
constexpr std::size_t kFormatBufferSize = 1024;

// size must be at least 1, since size - 1 would wrap at 0; text must not overlap destination, as
// memcpy requires.
void CopyBounded(char *destination, std::size_t size, const char *text) {
  std::size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(destination, text, length);
  destination[length] = '\0';
}

}  // namespace

const char *MessageText(Message entry) { return kMessageTable[static_cast<int>(entry)]; }

void Report(Status &status, const char *format, ...) {
  if (format != nullptr) {
    char buffer[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    // Cuts at 1023 characters, before LastMessage's own limit. LastMessage is written only
    // afterwards, so an argument may point into it.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    CopyBounded(status.LastMessage, sizeof status.LastMessage, buffer);
  }
  status.ErrorFlag = 1;
}

void ReportText(Status &status, const char *text) {
  if (text != nullptr) CopyBounded(status.LastMessage, sizeof status.LastMessage, text);
  status.ErrorFlag = 1;
}

void SetMessage(Status &status, const char *text) {
  CopyBounded(status.LastMessage, sizeof status.LastMessage, text);
}

void AppendMessage(Status &status, const char *text) {
  std::size_t used = std::strlen(status.LastMessage);
  // With 2047 characters already in place the size passed is 1, and only the terminator is written
  // again.
  CopyBounded(status.LastMessage + used, sizeof status.LastMessage - used, text);
}

void Trace(const Status &status, const char *format, ...) {
  if (status.trace == nullptr) return;
  char buffer[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  status.trace(status.trace_context, buffer);
}

// The trace sink and its context stay set; one zero byte is enough to empty the text.
void ResetStatus(Status &status) {
  status.ErrorFlag = 0;
  status.LastMessage[0] = '\0';
}

}  // namespace vqf
