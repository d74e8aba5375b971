// The program scope's argument patterns on long arguments: how long one check of a 1 MiB and a
// 16 MiB argument takes for a few patterns, matched and refused.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/api/programs.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const char* patterns[] = {"[a-z]+", "(a|aa)+", "(a*)*b", "[a-z.+-]+/[a-z.+-]+"};
  for (const std::size_t size : {std::size_t(1) << 20, std::size_t(16) << 20}) {
    for (const char* pattern : patterns) {
      const std::vector<shell::ProgramPermission> scope = {
          {"/bin/echo", shell::ProgramPermission::Arguments::Listed, {{pattern, true}}}};
      for (const char* tail : {"", "!"}) {
        const std::vector<std::string> args = {std::string(size, 'a') + tail};
        const auto start = Clock::now();
        const bool allowed = shell::check_program(scope, "/bin/echo", args).ok();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("%-22s %3zu MiB argument%-2s %-8s %8.2f ms\n", pattern, size >> 20, tail,
                    allowed ? "allowed" : "refused", ms);
      }
    }
  }
}
