// Whole-body HTTP GET over libcurl, for page downloads. Requests carry `accept: */*` and nothing of
// the user's: no user agent, cookies, .netrc or other credentials. Redirects are followed up to 9
// times, only to http and https. Proxies come from http_proxy / https_proxy / all_proxy / no_proxy,
// each in lower or upper case, chosen again for every address of a redirect chain. No time limits.
//
// One network thread drives every transfer of a client, so a download never holds a worker while
// it waits for the server, however many run at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/result.h"

namespace orsel {

// A response body kept whole in memory as a list of blocks: collecting it never copies or
// reallocates what has already arrived, so memory stays close to the body's size.
class Body {
 public:
  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  // May throw std::bad_alloc.
  void append(std::span<const char> data);
  std::size_t size() const { return size_; }
  // The bytes in order, as consecutive spans.
  std::vector<std::span<const char>> blocks() const;
  std::string to_string() const;

 private:
  struct Unmap {
    std::size_t size = 0;
    void operator()(char* p) const;
  };
  struct Block {
    std::unique_ptr<char, Unmap> data;
    std::size_t used = 0;
    std::size_t capacity() const { return data.get_deleter().size; }
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// Reads an address the way browsers do (WHATWG URL rules) and gives it in the form that is sent.
// Errors: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4
// address", "invalid IPv6 address", "invalid domain character"; any scheme other than http and
// https gives a text beginning "Network Error: ".
shell::Result<std::string> parse_fetch_url(std::string_view text);

// Called once with the whole body (whatever the HTTP status) or with a "Network Error: " text.
using FetchDone = std::function<void(shell::Result<Body>)>;

class HttpClient {
 public:
  // Fails with "Network Error: " and curl's description.
  static shell::Result<std::shared_ptr<HttpClient>> create();
  // Stops the network thread; transfers still running are dropped and their callbacks never run.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any thread; returns at once. `url` is what parse_fetch_url gave. `done` runs on the network
  // thread and should hand longer work elsewhere.
  void get(std::string url, FetchDone done);

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
  std::thread thread_;
};

}  // namespace orsel
