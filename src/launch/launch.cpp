// The program's first instructions. Loading the engine's libraries takes the dynamic loader from
// tens to hundreds of milliseconds before any code of the program itself runs, and an exit signal
// in that time would end the program by that signal. This small program, linked statically so
// that it runs at once, blocks the exit signals and starts the program itself in its place: the
// blocked mask, and a signal that came meanwhile, carry over the exec, and the program takes them
// once its handler is in place (shell::handle_exit_signals).
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef ORSEL_PROGRAM_FROM_LAUNCHER
#error "ORSEL_PROGRAM_FROM_LAUNCHER names the program, relative to this launcher's folder"
#endif

int main(int, char** argv) {
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGTERM);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &exit_signals, nullptr);

  char program[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", program, sizeof program);
  const char* slash =
      n > 0 ? static_cast<const char*>(memrchr(program, '/', static_cast<std::size_t>(n)))
            : nullptr;
  const std::size_t folder = slash ? static_cast<std::size_t>(slash - program) + 1 : 0;
  const char* relative = ORSEL_PROGRAM_FROM_LAUNCHER;
  if (folder == 0 || folder + std::strlen(relative) >= sizeof program) {
    std::fprintf(stderr, "Failed to start the program: cannot find the launcher's folder\n");
    return 101;
  }
  std::strcpy(program + folder, relative);
  // The name it was started by stays, so that it shows in process lists as it was run.
  execv(program, argv);
  std::fprintf(stderr, "Failed to start %s: %s\n", program, std::strerror(errno));
  return 101;
}
