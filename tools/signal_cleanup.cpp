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

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxTemporaries = 8;  // vqftrain holds three at most

struct TemporarySlot {
  std::atomic<bool> held{false};
  char path[PATH_MAX];
};

TemporarySlot g_temporaries[kMaxTemporaries];
std::atomic<pid_t> g_workers[kMaxWorkers];  // 0: free

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler reads these tables");

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// Async-signal-safe calls only: unlink, kill, waitpid, signal, raise.
void OnSignal(int sig) {
  for (TemporarySlot &slot : g_temporaries)
    if (slot.held.load()) ::unlink(slot.path);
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
  for (TemporarySlot &slot : g_temporaries) slot.held.store(false);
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
  for (int s : kSignals) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

int HoldTemporary(const char *path) {
  if (std::strlen(path) >= sizeof g_temporaries[0].path) return -1;
  SignalsHeld held;
  for (int i = 0; i < kMaxTemporaries; ++i) {
    TemporarySlot &slot = g_temporaries[i];
    if (slot.held.load()) continue;
    std::memcpy(slot.path, path, std::strlen(path) + 1);
    slot.held.store(true);  // after the path: the handler never sees half a name
    return i;
  }
  return -1;
}

void ReleaseTemporary(int slot) {
  if (slot >= 0 && slot < kMaxTemporaries) g_temporaries[slot].held.store(false);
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
