// Interrupts (Ctrl+C, SIGTERM): noted, and passed to the waiting loop.

#include "host/container/container.h"
#include "host/container/container_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {
// Interrupts (Ctrl+C, SIGTERM) reach the waiting loop through a pipe.
int g_interruptPipe[2] = {-1, -1};
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int sig) {
  g_interrupted = sig;
  // A second interrupt ends the process at once.
  signal(sig, SIG_DFL);
  const char c = 1;
  if (g_interruptPipe[1] >= 0) (void)!write(g_interruptPipe[1], &c, 1);
}
}  // namespace

void InstallInterruptHandler() {
  if (g_interruptPipe[0] >= 0 || pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int InterruptDescriptor() { return g_interruptPipe[0]; }

bool Interrupted() { return g_interrupted != 0; }

int InterruptSignal() { return g_interrupted; }
