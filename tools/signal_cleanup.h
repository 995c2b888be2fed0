// What a command-line tool undoes when a signal ends it (any whose default
// action ends a process: SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT,
// SIGALRM, SIGUSR1, ... and SIGABRT, but a fault of the program's own):
// its unfinished temporary files are removed and its worker processes are
// sent the same signal and awaited; then the signal is raised again with
// its default action, so the tool ends as killed by it (a shell reports
// 128 + the signal number). A signal that was ignored when the tool started
// (nohup, a background job of a non-interactive shell) stays ignored, and
// one that already had a handler keeps it.
//
// SIGXFSZ is ignored as well, so that a file-size limit makes the write
// fail with EFBIG and the tool cleans up and reports it like a full disk.
//
// The tables behind these calls are fixed arrays that the handler reads
// without locks; each call changes them with the signals blocked.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>

namespace vqf::tools {

// Installs the handlers; later calls do nothing.
void CleanUpOnSignals();

// Temporary files removed on a signal. HoldTemporary returns a slot for
// ReleaseTemporary, or -1 when the table (8 files) is full or the path is
// longer than PATH_MAX.
int HoldTemporary(const char *path);
void ReleaseTemporary(int slot);

// Worker processes stopped on a signal, at most this many at a time.
constexpr int kMaxWorkers = 256;

// Blocks those signals on this thread while alive: a signal that comes
// between creating a file (or a process) and holding it waits until the
// table knows it.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t saved_;
};

// Starts a worker process that runs work and exits with its result; the
// worker forgets the parent's workers and temporaries. Returns its pid
// (held until AwaitWorker reaps it), or -1 with errno set.
pid_t StartWorker(const std::function<int()> &work);

// Waits for any child to end, reaps it and releases it, with the signals
// held between the two so that the handler never signals a pid that is
// gone (and may be another process's by then). Returns its pid and raw
// wait status, or -1 when there is no child.
pid_t AwaitWorker(int &status);

}  // namespace vqf::tools
