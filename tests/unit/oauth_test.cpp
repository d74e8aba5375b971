/*
 * Drives the oauth plugin through fakes: each command goes in through plugin_->command with a
 * PageCall, and the RecordingReplier pushes its parsed answer into an Inbox that call() waits on.
 * "start" answers with the port of a loopback listener, and the raw socket helper request() talks
 * to that listener. The first request answered 200 reaches the page as a script evaluated on
 * ScriptWindow, whose Inbox the test reads, and after that the port is closed. "cancel" stops a
 * listener by its port and checks its arguments.
 */
#include "shell/plugins/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_backend.h"

namespace shell::oauth {
namespace {

using namespace std::chrono_literals;

// Collects what reaches it from other threads; wait() gives up after a generous bound so a
// broken plugin fails the test instead of hanging it.
template <class T>
class Inbox {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    ready_.notify_all();
  }
  // Takes items in the order put() stored them; on a 10-second timeout it returns nullopt rather
  // than blocking.
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, 10s, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.erase(items_.begin());
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<T> items_;
};

struct Reply {
  bool success;
  nlohmann::json value;
};

class RecordingReplier : public detail::Replier {
 public:
  explicit RecordingReplier(Inbox<Reply>& inbox) : inbox_(inbox) {}
  void reply(bool success, std::string json_value) override {
    // nlohmann::json::parse throws on text that is not JSON, so a reply with such text fails the
    // test with an exception.
    inbox_.put({success, nlohmann::json::parse(json_value)});
  }

 private:
  Inbox<Reply>& inbox_;
};

class ScriptWindow : public fakes::FakeWindow {
 public:
  ScriptWindow() : FakeWindow("wevo") {}
  Status eval_script(std::string script) override {
    scripts.put(std::move(script));
    return {};
  }
  Inbox<std::string> scripts;
};

class OAuthPluginTest : public testing::Test {
 protected:
  // The command text is both the plugin command and the suffix of the "plugin:oauth|" call name.
  // When no reply comes, it records a failure and returns {false, nullptr}, so the caller's checks
  // fail instead of touching an empty optional.
  Reply call(std::string_view command, std::string args = "{}") {
    plugin_->command(command, PageCall("plugin:oauth|" + std::string(command), "orsel://localhost/",
                                       std::move(args), window_, app_,
                                       std::make_unique<RecordingReplier>(replies_)));
    auto reply = replies_.wait();
    EXPECT_TRUE(reply.has_value()) << command << " was never answered";
    return reply.value_or(Reply{false, nullptr});
  }

  // Sends one request to the listener; the status line of the answer, or empty.
  static std::string request(uint16_t port, std::string_view text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // When connect fails, answer stays empty and "" is returned; the tests use this to show that a
    // port is closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      char buffer[512];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    }
    ::close(fd);
    // Without "\r\n", find gives npos and substr keeps the whole answer.
    return answer.substr(0, answer.find("\r\n"));
  }

  std::unique_ptr<Plugin> plugin_ = plugin();
  std::shared_ptr<fakes::FakeBackend> core_ = std::make_shared<fakes::FakeBackend>();
  // Members are built in declaration order, so core_ must stay declared before app_, which is
  // built from it.
  AppHandle app_{core_};
  std::shared_ptr<ScriptWindow> window_ = std::make_shared<ScriptWindow>();
  Inbox<Reply> replies_;
};

TEST_F(OAuthPluginTest, HandsTheFirstRedirectToThePageAndStops) {
  EXPECT_EQ(plugin_->name(), "oauth");
  const Reply started = call("start");
  ASSERT_TRUE(started.success) << started.value;
  const auto port = started.value.get<uint16_t>();

  // Something that is no HTTP request is refused and the listener waits on.
  EXPECT_EQ(request(port, "hello\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(request(port, "GET /cb?code=a%20b&state=\"x\" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            "HTTP/1.1 200 OK");
  auto script = window_->scripts.wait();
  ASSERT_TRUE(script.has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cb?code=a%20b&state=\"x\"";
  // dump() gives the URL as a JSON string literal, escaping its inner quotes, so the script stays
  // valid JavaScript.
  EXPECT_EQ(*script, "window.dispatchEvent(new CustomEvent('oauth://url', {detail: " +
                         nlohmann::json(url).dump() + "}))");

  // Served once: the port is closed and there is nothing left to cancel.
  EXPECT_EQ(request(port, "GET / HTTP/1.1\r\n\r\n"), "");
  // Cancelling a listener that has already served its redirect is refused with the port named.
  const Reply cancelled = call("cancel", R"({"port":)" + std::to_string(port) + "}");
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.value, "no listener on port " + std::to_string(port));
}

TEST_F(OAuthPluginTest, CancelStopsAListenerAndChecksItsArguments) {
  const auto port = call("start").value.get<uint16_t>();
  const Reply cancelled = call("cancel", R"({"port":)" + std::to_string(port) + "}");
  EXPECT_TRUE(cancelled.success);
  EXPECT_EQ(cancelled.value, nullptr);
  EXPECT_EQ(request(port, "GET /cb HTTP/1.1\r\n\r\n"), "");

  // Refused arguments: a missing port, a port given as text, 70000 (above 65535), text that is not
  // JSON, and -1.
  for (const char* args : {"{}", R"({"port":"80"})", R"({"port":70000})", "[", R"({"port":-1})"}) {
    const Reply r = call("cancel", args);
    EXPECT_FALSE(r.success) << args;
    EXPECT_EQ(r.value, "invalid args: port must be a port number") << args;
  }
  const Reply unknown = call("stop");
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.value, "unknown plugin command stop");
}

}  // namespace
}  // namespace shell::oauth
