// Session status and the message reporter: the one error channel of the
// encoder's internal stages (and of the decoder's). A stage that meets a
// fault formats a text into LastMessage and raises the sticky ErrorFlag;
// the session function that called it turns the flag into its negative
// return code. It sits below every stage and includes nothing of the
// project, so the session drives the stages and no stage reaches up.
#pragma once

#include <cstddef>

namespace vqf {

constexpr std::size_t kLastMessageSize = 2048;

// Receives diagnostic trace lines (field overflows, impossible cases). They
// never change the result; by default nobody listens.
using TraceSink = void (*)(void *context, const char *line);

struct Status {
  int ErrorFlag = 0;                    // 0 or 1; once 1 it stays 1 for the session
  char LastMessage[kLastMessageSize] = {};  // always NUL-terminated
  TraceSink trace = nullptr;
  void *trace_context = nullptr;
};

enum class Message {
  kCodebookMissing,  // "... (cdbk2) ..."
  kCodebookName,     // "%s: Codebook name error.\n"
  kWriteFailure,     // "File write error.\n"
  kCodebookDamaged,  // "Codebook table %s is damaged: %s. (cdbk2) ...": the table's name, what is wrong
};

// The text of a message-table entry.
const char *MessageText(Message entry);

// Formats into LastMessage (replacing it; a text longer than the buffer is
// cut, never overflowed) and sets ErrorFlag. A null format only sets the flag.
void Report(Status &status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same with a single text used verbatim (no % processing).
void ReportText(Status &status, const char *text);

// Copies text into LastMessage without touching ErrorFlag (the texts that the
// start-up checks put in place before they test).
void SetMessage(Status &status, const char *text);
// Appends text, cut at the buffer's end.
void AppendMessage(Status &status, const char *text);

// Sends a formatted diagnostic line to the trace sink, if one listens.
void Trace(const Status &status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Clears the flag and the text at the start of a session.
void ResetStatus(Status &status);

}  // namespace vqf
