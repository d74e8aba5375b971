// The OAuth redirect plugin. "start" opens a listener on 127.0.0.1 at a free port and answers
// with the port; the first HTTP request it receives is answered with a short page and its full
// address goes to the calling window as the page event "oauth://url". "cancel" with {"port": N}
// stops a listener that has not been reached yet.
#include "shell/plugins/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "shell/sys/unique_fd.h"

namespace shell::oauth {
namespace {

using nlohmann::json;

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><p>You can close this window now.</p>";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The request target of an HTTP request head ("GET /cb?code=1 HTTP/1.1"), if it has one.
std::optional<std::string> request_target(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  const std::string_view target = line.substr(first + 1, last - first - 1);
  if (target.empty() || target[0] != '/') return std::nullopt;
  return std::string(target);
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads a request head (up to 16 KiB) from one connection; the target, if it is a request.
std::optional<std::string> read_target(int fd) {
  std::string head;
  char buffer[2048];
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return request_target(head);
}

class Listeners : public std::enable_shared_from_this<Listeners> {
 public:
  // A listening socket on 127.0.0.1, or an error text.
  Result<uint16_t> open(std::function<void(std::string url)> on_redirect) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Result<uint16_t>::fail("cannot open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 8) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return Result<uint16_t>::fail("cannot listen on 127.0.0.1");
    const uint16_t port = ntohs(address.sin_port);
    const int fd = socket.get();
    {
      std::lock_guard lock(mutex_);
      open_[port] = fd;
    }
    std::thread([self = shared_from_this(), port, socket = std::move(socket),
                 on_redirect = std::move(on_redirect)]() mutable {
      auto target = serve(socket.get());
      {
        // Gone from the table and closed before the page hears of it, so nothing can cancel
        // or reach a listener that has done its work.
        std::lock_guard lock(self->mutex_);
        self->open_.erase(port);
        UniqueFd closing(std::move(socket));
      }
      if (target) on_redirect("http://127.0.0.1:" + std::to_string(port) + *target);
    }).detach();
    return port;
  }

  bool cancel(uint16_t port) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(port);
    if (it == open_.end()) return false;
    // Wakes the blocked accept(); the listener's thread then closes the socket.
    ::shutdown(it->second, SHUT_RDWR);
    open_.erase(it);
    return true;
  }

 private:
  // Answers requests until one names a target; none when the listener is shut down.
  static std::optional<std::string> serve(int listen_fd) {
    for (;;) {
      UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) return std::nullopt;
      timeval timeout{5, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      auto target = read_target(connection.get());
      send_all(connection.get(), target ? kReply : kBadRequest);
      if (target) return target;
    }
  }

  std::mutex mutex_;
  std::map<uint16_t, int> open_;
};

class OAuthPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "oauth"; }

  void command(std::string_view command, PageCall call) override {
    if (command != "start" && command != "cancel") return Plugin::command(command, std::move(call));
    // Arguments are read off the main thread; the call moves into the task.
    auto held = std::make_shared<PageCall>(std::move(call));
    const AppHandle app = held->app();
    const bool start = command == "start";
    auto listeners = listeners_;
    if (!app.spawn([held, start, listeners] {
          start ? run_start(*held, *listeners) : run_cancel(*held, *listeners);
        }))
      held->reject("the application is shutting down");
  }

 private:
  static void run_start(PageCall& call, Listeners& listeners) {
    std::weak_ptr<Window> window = call.window();
    auto port = listeners.open([window](std::string url) {
      const std::string script =
          "window.dispatchEvent(new CustomEvent('oauth://url', {detail: " + json(url).dump() +
          "}))";
      if (auto w = window.lock()) (void)w->eval_script(script);
    });
    if (!port) return call.reject(port.error().message);
    call.resolve(port.value());
  }

  static void run_cancel(PageCall& call, Listeners& listeners) {
    const json args = json::parse(call.args_json(), nullptr, false);
    const json* port = args.is_object() && args.contains("port") ? &args["port"] : nullptr;
    if (!port || !port->is_number_unsigned() || port->get<uint64_t>() > 65535)
      return call.reject("invalid args: port must be a port number");
    const auto number = static_cast<uint16_t>(port->get<uint64_t>());
    if (!listeners.cancel(number))
      return call.reject("no listener on port " + std::to_string(number));
    call.resolve(nullptr);
  }

  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace

std::unique_ptr<Plugin> plugin() {
  return std::make_unique<OAuthPlugin>();
}

}  // namespace shell::oauth
