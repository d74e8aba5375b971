/*
 * Reads and raises the soft open-file limit with getrlimit and setrlimit, and divides a quarter of
 * it by the number of descriptors each item holds.
 */
#include "shell/sys/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace shell {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptor_share(std::size_t per_item, std::size_t least, std::size_t most) {
  // With a limit of 4096 and per_item 2, this gives 4096/4/2 = 512 before clamping to least and
  // most; a per_item of 0 counts as 1.
  return std::clamp(open_file_limit() / 4 / std::max<std::size_t>(per_item, 1), least, most);
}

}  // namespace shell
