// Reading a 16 MiB byte list handed over by a page as JSON integers: throughput of the argument
// reader and the memory it needs on top of the text.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/invoke/params.h"

// Heap bytes in use and their high-water mark, kept by this program's own operator new.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

int main() {
  constexpr std::size_t kBytes = std::size_t{16} << 20;
  std::string args = R"({"params":{"filename":"big.bin","binary":[)";
  args.reserve(kBytes * 4 + 64);
  unsigned state = 12345;
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i) args += ',';
    state = state * 1103515245u + 12345u;
    args += std::to_string((state >> 16) & 0xFF);
  }
  args += "]}}";
  const double text_mb = static_cast<double>(args.size()) / 1e6;

  constexpr int kRounds = 7;
  double best = 1e9;
  std::size_t peak_extra = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const auto start = std::chrono::steady_clock::now();
    const auto result = orsel::read_download_file_by_binary_args(args);
    const auto end = std::chrono::steady_clock::now();
    if (!result || result.value().binary.size() != kBytes) {
      std::fprintf(stderr, "read failed: %s\n",
                   result ? "wrong size" : result.error().message.c_str());
      return 1;
    }
    peak_extra = std::max(peak_extra, g_peak.load() - before);
    best = std::min(best, std::chrono::duration<double>(end - start).count());
  }
  std::printf("binary argument: %.1f MB of JSON text, %zu bytes\n", text_mb, kBytes);
  std::printf("read speed: %.0f MB/s of JSON text (best of %d; goal >= 150)\n", text_mb / best,
              kRounds);
  std::printf("peak memory beside the text: %.1f MB = %.2fx the text (goal <= 2x)\n",
              static_cast<double>(peak_extra) / 1e6,
              static_cast<double>(peak_extra) / static_cast<double>(args.size()));
  return 0;
}
