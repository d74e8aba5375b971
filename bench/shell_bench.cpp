// The GTK shell's own costs: start-up up to the set-up handler, building a window, and how long
// work posted from a worker waits for the main loop. Needs a display (run it under xvfb-run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print_spread(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  std::printf("%-34s median %.3f ms  p99 %.3f ms  max %.3f ms  (%zu runs)\n", what, at(0.5),
              at(0.99), samples.back(), samples.size());
}

constexpr char kPage[] = "<!doctype html><title>bench</title><p>bench</p>";

}  // namespace

int main() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::puts("shell_bench: no display; run it under xvfb-run");
    return 0;
  }
  static const shell::Asset assets[] = {
      {"/index.html", "text/html", {reinterpret_cast<const uint8_t*>(kPage), sizeof kPage - 1}}};
  shell::Context context;
  context.package.name = "Bench";
  context.assets = assets;

  const auto start = Clock::now();
  shell::Builder builder;
  builder.setup([start](const shell::AppHandle& app) -> shell::Status {
    std::printf("%-34s %.1f ms\n", "run to set-up handler", ms(Clock::now() - start));
    const auto before = Clock::now();
    auto window = shell::WindowBuilder(app, "bench", "index.html").visible(false).build();
    if (!window) return window.error();
    std::printf("%-34s %.1f ms\n", "build a window with its web view", ms(Clock::now() - before));

    // Posts from a worker, one after another, each timed until it runs on the main thread.
    std::thread([app] {
      std::vector<double> posts;
      for (int i = 0; i < 2000; ++i) {
        std::promise<Clock::time_point> ran;
        const auto sent = Clock::now();
        if (!app.post([&ran] { ran.set_value(Clock::now()); })) break;
        posts.push_back(ms(ran.get_future().get() - sent));
      }
      print_spread("post from a worker until it runs", posts);

      std::vector<double> spawns;
      for (int i = 0; i < 2000; ++i) {
        std::promise<Clock::time_point> ran;
        const auto sent = Clock::now();
        app.spawn([&ran] { ran.set_value(Clock::now()); });
        spawns.push_back(ms(ran.get_future().get() - sent));
      }
      print_spread("spawn until the task runs", spawns);
      app.post([app] { (void)app.get_window("bench")->close(); });
    }).detach();
    return {};
  });
  auto status = builder.run(std::move(context));
  std::printf("run failed: %s\n", status.error().message.c_str());
  return 1;
}
