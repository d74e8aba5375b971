// How long a page call with a large argument holds the main loop. A page from the asset origin
// sends "download_file_by_binary"-shaped arguments whose `binary` is 16 MiB of bytes as JSON
// integers (about 60 MB of text), several times; meanwhile a ticker thread posts a closure to the
// main loop every 10 ms, and the lateness of each closure is how long the loop was held.
// Then two calls that are refused: a 200 MB argument (past the host's limit on one call's text)
// and a 50 MB text where the command table wants bytes, whose refusal describes the found text.
//
// Needs an X display: xvfb-run -a build-bridge/bench/bridge_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "main/commands.h"
#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr int kRounds = 3;

constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
  const api = window.__ORSEL__;
  (async () => {
    const binary = new Array(16 * 1024 * 1024);
    for (let i = 0; i < binary.length; i++) binary[i] = (i * 31) & 255;
    // The same span of time without a call: what the machine itself costs the loop.
    await api.invoke('start', {});
    await new Promise((resolve) => setTimeout(resolve, 4000));
    await api.invoke('idle', {});
    for (let round = 0; round < ROUNDS; round++) {
      await api.invoke('start', {});
      const t0 = performance.now();
      await api.invoke('big', { params: { filename: 'bench.bin', binary } });
      await api.invoke('page', { ms: performance.now() - t0 });
    }
    const refusedCall = async (what, command, args) => {
      await api.invoke('start', {});
      const t0 = performance.now();
      const reply = await api.invoke(command, args).then(() => 'accepted', (e) => String(e));
      await api.invoke('refused', { what, ms: performance.now() - t0, length: reply.length,
                                    text: reply.slice(0, 90) });
    };
    await refusedCall('200 MB argument', 'big', { params: 'x'.repeat(200 * 1000 * 1000) });
    await refusedCall('50 MB found text', 'download_file_by_binary',
                      { params: { filename: 'bench.bin', binary: 'y'.repeat(50 * 1000 * 1000) } });
    await api.invoke('end', {});
  })();
</script></body></html>)";

// Worst and total lateness of the ticks that ran since the last reset.
struct Lateness {
  std::mutex mutex;
  double worst_ms = 0;
  double total_ms = 0;
  int ticks = 0;

  void add(double ms) {
    std::lock_guard lock(mutex);
    worst_ms = std::max(worst_ms, ms);
    total_ms += ms;
    ++ticks;
  }
  void reset() {
    std::lock_guard lock(mutex);
    worst_ms = total_ms = 0;
    ticks = 0;
  }
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
  std::string page(kPage);
  page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
  const shell::Asset assets[] = {
      {"/index.html", "text/html",
       std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size())}};

  shell::Context context;
  context.package = {"OrselBridgeBench", "1.0.0", "", ""};
  context.bundle_identifier = "com.orsel.bridge-bench";
  context.assets = assets;

  Lateness lateness;
  std::atomic<bool> ticking{true};
  std::thread ticker;
  Clock::time_point call_started;
  int round = 0;

  shell::Builder builder;
  builder.setup([&](const shell::AppHandle& app) -> shell::Status {
    // Each tick is posted when due; its lateness is how long it waited for the main loop.
    ticker = std::thread([&, app] {
      auto next = Clock::now();
      while (ticking) {
        next += kTick;
        std::this_thread::sleep_until(next);
        const auto posted = Clock::now();
        if (!app.post([&lateness, posted] { lateness.add(ms_since(posted)); })) return;
      }
    });
    auto window = shell::WindowBuilder(app, "bench", "index.html").title("bridge bench").build();
    if (!window) return window.error();
    return {};
  });
  builder.on_page_command([&](shell::PageCall call) {
    const std::string& name = call.command();
    if (name == "start") {
      lateness.reset();
      call_started = Clock::now();
    } else if (name == "big") {
      const double arrived_ms = ms_since(call_started);
      std::lock_guard lock(lateness.mutex);
      std::printf(
          "round %d: %.1f MB of argument text arrived after %.0f ms; main loop: worst "
          "lateness %.1f ms, mean %.2f ms over %d ticks\n",
          ++round, call.args_json().size() / 1e6, arrived_ms, lateness.worst_ms,
          lateness.ticks ? lateness.total_ms / lateness.ticks : 0.0, lateness.ticks);
    } else if (name == "idle") {
      std::lock_guard lock(lateness.mutex);
      std::printf(
          "no call, %.0f ms: main loop: worst lateness %.1f ms, mean %.2f ms over %d ticks\n",
          ms_since(call_started), lateness.worst_ms,
          lateness.ticks ? lateness.total_ms / lateness.ticks : 0.0, lateness.ticks);
    } else if (name == "refused") {
      const auto args = nlohmann::json::parse(call.args_json());
      std::lock_guard lock(lateness.mutex);
      std::printf(
          "%s: refused after %.0f ms with a %d-character reply \"%s...\"; main loop: worst "
          "lateness %.1f ms, mean %.2f ms over %d ticks\n",
          args.value("what", "").c_str(), args.value("ms", 0.0), args.value("length", 0),
          args.value("text", "").c_str(), lateness.worst_ms,
          lateness.ticks ? lateness.total_ms / lateness.ticks : 0.0, lateness.ticks);
    } else if (name == "download_file_by_binary") {
      // The application's own command table: its refusal describes what it found.
      return orsel::dispatch_page_command(std::move(call));
    } else if (name == "page") {
      const double ms = nlohmann::json::parse(call.args_json()).value("ms", 0.0);
      std::printf("round %d: the page's call took %.0f ms from invoke to reply\n", round, ms);
    } else if (name == "end") {
      std::fflush(stdout);
      ticking = false;
      ticker.join();
      call.app().exit_process(0);
    }
    // Answered from a worker, the way the application's commands answer.
    const shell::AppHandle app = call.app();
    auto held = std::make_shared<shell::PageCall>(std::move(call));
    app.spawn([held] { held->resolve(nullptr); });
  });
  const shell::Status status = builder.run(std::move(context));
  std::fprintf(stderr, "bridge_bench: %s\n", status ? "ended" : status.error().message.c_str());
  ticking = false;
  if (ticker.joinable()) ticker.join();
  return 1;
}
