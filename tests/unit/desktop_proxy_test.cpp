// The desktop's proxy settings, as GNOME keeps them, reach downloads. GIO reads those settings
// once per process, so this program holds this one test alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/downloads/download.h"
#include "support/fake_backend.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

TEST(DesktopProxy, ServesDownloadsWhenTheEnvironmentNamesNone) {
  testing_support::TempDir temp("orsel-desktop-proxy");
  testing_support::HttpServer proxy([](const testing_support::HttpRequest& request) {
    return testing_support::HttpResponse{.body = "via proxy " + request.target};
  });
  const fs::path config = temp.path() / "config", downloads = temp.path() / "Downloads";
  fs::create_directories(config / "glib-2.0" / "settings");
  std::ofstream(config / "glib-2.0" / "settings" / "keyfile")
      << "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport="
      << proxy.port() << "\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);

  auto backend = std::make_shared<fakes::FakeBackend>();
  const shell::AppHandle app(backend);
  auto fetch = [&](const std::string& url, const std::string& name) {
    backend->add_window("wevo");
    auto promise = std::make_shared<std::promise<shell::Status>>();
    auto answer = promise->get_future();
    download_file(app, {url, name}, [promise](shell::Status s) { promise->set_value(s); });
    if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
      return shell::Status::fail("no answer");
    return answer.get();
  };

  // The host does not resolve: only the proxy can answer, and it sees the absolute address.
  const std::string target = "http://no-such-host.invalid/file.txt";
  const shell::Status status = fetch(target, "desktop.txt");
  ASSERT_TRUE(status.ok()) << status.error().message;
  std::ifstream saved(downloads / "desktop.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "via proxy " + target);

  // The environment goes first; NO_PROXY exempts its hosts from the desktop's proxy too.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(fetch(target, "environment.txt").ok());
  unsetenv("http_proxy");
  setenv("NO_PROXY", "no-such-host.invalid", 1);
  EXPECT_FALSE(fetch(target, "exempt.txt").ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(backend->loop().settle());
}

}  // namespace
}  // namespace orsel
