// Download figures: many slow downloads at once, and one large body against the curl tool.
//   1. 64 downloads started together from a local server that answers each after one second
//      (goal: all saved in under 2 s, on a pool of 4 workers).
//   2. A 2 GiB body on loopback, saved by download_file and by `curl -o` in the same run: time
//      ratio (goal <= 1.5) and the peak memory above what the process held before (goal <= 64
//      MiB: the body streams to disk), with and without a Content-Length.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/unit/support/fake_backend.h"
#include "../tests/unit/support/http_server.h"
#include "app/downloads/download.h"
#include "shell/task_pool.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

constexpr uint64_t kBigBody = uint64_t{2} << 30;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory since the last reset, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class Waiter {
 public:
  orsel::CommandDone done() {
    return [this](shell::Status s) {
      std::lock_guard lock(mutex_);
      ++answers_;
      if (!s) failures_.push_back(s.error().message);
      changed_.notify_all();
    };
  }
  // Runs the main loop meanwhile: a download reads the window's cookies there.
  void wait_for(int n, fakes::Loop& loop) {
    while (!loop.run_until([&] {
      std::lock_guard lock(mutex_);
      return answers_ >= n;
    })) {
    }
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  std::vector<std::string> failures_;
};

double run_curl(const std::string& url, const fs::path& out) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/orsel-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  const fs::path downloads = root / "Downloads";
  fs::create_directory(downloads);
  setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);

  HttpServer server([](const HttpRequest& r) {
    HttpResponse response;
    if (r.target == "/slow") {
      response.body = "slow answer";
      response.delay = std::chrono::seconds(1);
    } else {
      response.pattern_size = kBigBody;
      response.send_length = r.target != "/big-unsized";
    }
    return response;
  });

  shell::TaskPool pool(4);
  {
    auto core = std::make_shared<fakes::FakeBackend>();
    core->add_window("wevo");
    const shell::AppHandle app(core);

    // 1. Many slow downloads at once.
    constexpr int kCount = 64;
    Waiter waiter;
    const auto start = Clock::now();
    for (int i = 0; i < kCount; ++i)
      pool.spawn([&, i] {
        orsel::download_file(app, {server.url("/slow"), "slow-" + std::to_string(i) + ".txt"},
                             waiter.done());
      });
    waiter.wait_for(kCount, core->loop());
    std::printf(
        "concurrent: %d downloads answered after 1 s each, 4 workers: %.3f s in all "
        "(goal < 2 s), %zu failed\n",
        kCount, seconds_since(start), waiter.failures().size());

    // 2. One big body, two rounds each, best time.
    for (const char* path : {"/big", "/big-unsized"}) {
      double best_ours = 1e9, best_curl = 1e9, worst_peak = 0;
      for (int round = 0; round < 2; ++round) {
        fs::remove_all(downloads);
        fs::create_directory(downloads);
        reset_peak();
        const double before = peak_mib();
        Waiter one;
        const auto t0 = Clock::now();
        orsel::download_file(app, {server.url(path), "big.bin"}, one.done());
        one.wait_for(1, core->loop());
        best_ours = std::min(best_ours, seconds_since(t0));
        worst_peak = std::max(worst_peak, peak_mib() - before);
        if (!one.failures().empty() || fs::file_size(downloads / "big.bin") != kBigBody)
          std::printf("  download failed: %s\n",
                      one.failures().empty() ? "wrong size" : one.failures()[0].c_str());
        fs::remove(root / "curl.bin");
        best_curl = std::min(best_curl, run_curl(server.url(path), root / "curl.bin"));
      }
      const double body_mib = static_cast<double>(kBigBody) / (1 << 20);
      std::printf(
          "%s %.0f MiB%s: ours %.3f s, curl -o %.3f s, ratio %.2f (goal <= 1.5); peak "
          "extra memory %.1f MiB (goal <= 64 MiB)\n",
          path, body_mib, std::string(path) == "/big" ? " with Content-Length" : " without length",
          best_ours, best_curl, best_ours / best_curl, worst_peak);
    }
  }
  pool.shutdown();
  fs::remove_all(root);
  return 0;
}
