#include "tools/signal_cleanup.h"

#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vqf::tools {
namespace {

// Every signal whose default action ends the process, but the faults of
// the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS):
// after one of those its memory cannot be trusted, and a debugger or a
// sanitizer wants the fault as it came. SIGABRT is here: std::terminate
// raises it, with the temporaries of a run still in place. SIGKILL cannot
// be caught; SIGXFSZ is ignored instead (below). The real-time signals
// (SIGRTMIN to SIGRTMAX, which are not constants) are added to these.
constexpr int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                            SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGSTKFLT, SIGPWR, SIGABRT};
constexpr int kMaxTemporaries = 8;  // vqftrain holds three at most

// The flags apart from the names, and neither with an initialiser of its
// own: the tables are then plain zeroed memory that needs no start-up code,
// and a run touches the page of the flags and of the names it holds only
// (slots of flag and name side by side made a start-up loop write one
// flag in each of eight pages).
std::atomic<bool> g_held[kMaxTemporaries];
char g_temporary_paths[kMaxTemporaries][PATH_MAX];
std::atomic<pid_t> g_workers[kMaxWorkers];  // 0: free

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler reads these tables");

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// Async-signal-safe calls only: unlink, kill, waitpid, signal, raise.
void OnSignal(int sig) {
  for (int i = 0; i < kMaxTemporaries; ++i)
    if (g_held[i].load()) ::unlink(g_temporary_paths[i]);
  for (std::atomic<pid_t> &worker : g_workers)
    if (const pid_t pid = worker.load(); pid > 0) ::kill(pid, sig);
  for (std::atomic<pid_t> &worker : g_workers)
    if (const pid_t pid = worker.load(); pid > 0)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  // Blocked while the handler runs: it ends the process once the handler
  // returns, with the default action.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ForgetInherited() {
  for (std::atomic<bool> &held : g_held) held.store(false);
  for (std::atomic<pid_t> &worker : g_workers) worker.store(0);
}

bool HoldWorker(pid_t pid) {
  SignalsHeld held;
  for (std::atomic<pid_t> &worker : g_workers)
    if (worker.load() == 0) {
      worker.store(pid);
      return true;
    }
  return false;
}

void ReleaseWorker(pid_t pid) {
  for (std::atomic<pid_t> &worker : g_workers)
    if (worker.load() == pid) worker.store(0);
}

}  // namespace

void CleanUpOnSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_mask = HandledSignals();  // one cleanup at a time
  for (int s = 1; s < NSIG; ++s) {
    // Only where the default action stands: an ignored signal stays ignored,
    // and one that something loaded before main handles (a profiler's
    // SIGPROF) stays its.
    struct sigaction previous {};
    if (!sigismember(&action.sa_mask, s) || ::sigaction(s, nullptr, &previous) != 0 ||
        (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL)
      continue;
    ::sigaction(s, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

int HoldTemporary(const char *path) {
  if (std::strlen(path) >= sizeof g_temporary_paths[0]) return -1;
  SignalsHeld held;
  for (int i = 0; i < kMaxTemporaries; ++i) {
    if (g_held[i].load()) continue;
    std::memcpy(g_temporary_paths[i], path, std::strlen(path) + 1);
    g_held[i].store(true);  // after the path: the handler never sees half a name
    return i;
  }
  return -1;
}

void ReleaseTemporary(int slot) {
  if (slot >= 0 && slot < kMaxTemporaries) g_held[slot].store(false);
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = HandledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

pid_t StartWorker(const std::function<int()> &work) {
  SignalsHeld held;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ForgetInherited();
    const sigset_t set = HandledSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const int status = work();
    std::fflush(nullptr);
    ::_exit(status);
  }
  if (pid > 0 && !HoldWorker(pid)) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    errno = EAGAIN;
    return -1;
  }
  return pid;
}

pid_t AwaitWorker(int &status) {
  siginfo_t ended{};
  int waited;
  // WNOWAIT: the child stays a zombie, its pid not reusable, until reaped below.
  while ((waited = ::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  if (waited != 0) return -1;
  SignalsHeld held;
  const pid_t pid = ::waitpid(ended.si_pid, &status, 0);
  if (pid > 0) ReleaseWorker(pid);
  return pid;
}

}  // namespace vqf::tools
