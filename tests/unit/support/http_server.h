// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. Each connection gets a thread and
// one scripted answer, then is closed. The handler sees every request (also the absolute-form
// target a client sends to a proxy) and may block, for instance to hold answers back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// Only the request line and the headers are kept; a request body is never read.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Gives the first header with this name; the name must be given in lower case, as the names are
  // stored.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this many bytes of a fixed pattern instead, made while sending.
  std::optional<uint64_t> pattern_size;
  // Without a length the body ends when the connection closes.
  bool send_length = true;
  // A wait before answering; when the server is destroyed the wait ends early and nothing is sent.
  std::chrono::milliseconds delay{0};
};

// The byte at `offset` of a pattern body.
inline char pattern_byte(uint64_t offset) {
  // An offset of 27 gives 'b', because 27 % 26 is 1.
  return static_cast<char>('a' + offset % 26);
}

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 256) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, so every member it uses is already set up.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Shutting down the open connections unblocks their recv and send, notify_all ends any delay,
  // and shutting down the listener unblocks accept4. A handler that blocks inside handler_ itself
  // still holds up the final joins.
  ~HttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined before connections_ is swapped out, so no thread can be added after
    // the swap.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        // EINTR and ECONNABORTED only affect one attempt, so accepting goes on; any other error,
        // or stopping, ends the loop.
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      open_fds_.push_back(fd);
      // The thread is started under the lock, so the destructor sees it in connections_ and joins
      // it.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<HttpRequest> read_request(int fd) {
    std::string head;
    char buffer[4096];
    // Reading goes on until the blank line that ends the head; a peer that closes earlier gives
    // nullopt, and no response is sent.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      head.append(buffer, static_cast<size_t>(n));
    }
    HttpRequest request;
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The target lies between the first and last space, so "GET /a HTTP/1.1" gives "/a"; a line
    // with only one space is rejected.
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      line_end = head.find("\r\n", pos);
      // An empty line, or a head cut short, ends the headers.
      if (line_end == pos || line_end == std::string::npos) break;
      const std::string line = head.substr(pos, line_end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        // Only leading spaces are removed, so trailing spaces stay in the value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(std::move(name), std::move(value));
      }
      pos = line_end + 2;
    }
    return request;
  }

  void serve(int fd) {
    if (auto request = read_request(fd)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      // handler_ runs without the lock, so it can block without stalling other connections or
      // requests().
      const HttpResponse response = handler_(*request);
      bool go_on = true;
      if (response.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // wait_for returns true when stopping_ became true, so go_on is false and no answer is
        // sent.
        go_on = !wake_.wait_for(lock, response.delay, [this] { return stopping_; });
      }
      if (go_on) send_response(fd, response);
    }
    std::lock_guard lock(mutex_);
    // The descriptor leaves open_fds_ under the lock before it is closed, so the destructor never
    // shuts down a number that is already closed or has been reused.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  }

  static void send_response(int fd, const HttpResponse& r) {
    const uint64_t size = r.pattern_size ? *r.pattern_size : r.body.size();
    std::string head =
        "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nConnection: close\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    // Without Content-Length, the Connection: close sent above makes the body end when the socket
    // closes.
    if (r.send_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head.data(), head.size())) return;
    if (!r.pattern_size) {
      send_all(fd, r.body.data(), r.body.size());
      return;
    }
    // 26 * 40330 bytes: a whole number of pattern periods, so every chunk starts at 'a'.
    std::string chunk(26 * 40330, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(i);
    for (uint64_t sent = 0; sent < size;) {
      // The last chunk is cut short: for a size of 1,100,000, the first chunk is 1,048,580 bytes
      // and the second is 51,420.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
      if (!send_all(fd, chunk.data(), n)) return;
      sent += n;
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::vector<HttpRequest> requests_;
};

}  // namespace testing_support
