// Reading 16 MiB of bytes handed over by a page, as a list of JSON integers and as base64 text in
// the bridge's bytes form: throughput of the argument reader and the memory it needs on top of
// the text.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/downloads/params.h"
#include "shell/sys/base64.h"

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

namespace {

constexpr std::size_t kBytes = std::size_t{16} << 20;

struct Figures {
  double seconds = 1e9;  // best of the rounds
  std::size_t peak_extra = 0;
};

// Reads `args` a few times; false when a read fails or gives the wrong length.
bool measure(const std::string& args, Figures& out) {
  constexpr int kRounds = 7;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const auto start = std::chrono::steady_clock::now();
    const auto result = orsel::read_download_file_by_binary_args(args);
    const auto end = std::chrono::steady_clock::now();
    if (!result || result.value().binary.size() != kBytes) {
      std::fprintf(stderr, "read failed: %s\n",
                   result ? "wrong size" : result.error().message.c_str());
      return false;
    }
    out.peak_extra = std::max(out.peak_extra, g_peak.load() - before);
    out.seconds = std::min(out.seconds, std::chrono::duration<double>(end - start).count());
  }
  return true;
}

}  // namespace

int main() {
  std::string bytes(kBytes, '\0');
  std::string args = R"({"params":{"filename":"big.bin","binary":[)";
  args.reserve(kBytes * 4 + 64);
  unsigned state = 12345;
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i) args += ',';
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) & 0xFF);
    args += std::to_string((state >> 16) & 0xFF);
  }
  args += "]}}";
  // The same bytes in the bridge's bytes form, as the event script sends them.
  const std::string base64_args = R"({"params":{"filename":"big.bin","binary":{"$bytes":")" +
                                  shell::base64_encode(bytes) + "\"}}}";
  bytes = {};

  Figures list;
  Figures base64;
  if (!measure(args, list) || !measure(base64_args, base64)) return 1;
  const auto report = [](const char* form, const std::string& text, const Figures& f,
                         const char* speed_goal, const char* memory_goal) {
    const double text_mb = static_cast<double>(text.size()) / 1e6;
    std::printf("binary argument as %s: %.1f MB of JSON text, %zu bytes\n", form, text_mb, kBytes);
    std::printf("read speed: %.0f MB/s of JSON text, %.1f ms (best of 7%s)\n", text_mb / f.seconds,
                f.seconds * 1e3, speed_goal);
    std::printf("peak memory beside the text: %.1f MB = %.2fx the text (%s)\n",
                static_cast<double>(f.peak_extra) / 1e6,
                static_cast<double>(f.peak_extra) / static_cast<double>(text.size()), memory_goal);
  };
  report("a list of integers", args, list, "; goal >= 150 MB/s", "goal <= 2x");
  report("base64 text", base64_args, base64, "", "the bytes themselves: 0.75x");
  return 0;
}
