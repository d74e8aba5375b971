#include "app/stop.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace orsel {

void stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _exit: no atexit handlers or static destructors run while other threads (the web engine's,
  // the worker pool's) may still use what they would tear down.
  ::_exit(101);
}

}  // namespace orsel
