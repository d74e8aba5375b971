// HTTP GET over libcurl for page downloads, handing the body over as it arrives. Requests carry
// `accept: */*` and nothing else of the user's but the cookies the caller passes: no user agent,
// .netrc or other credentials. Redirects are followed up to 9 times, only to http and https. No
// time limits.
//
// Proxies, chosen again for every address of a redirect chain: http_proxy / https_proxy /
// all_proxy, each in lower or upper case, first, as command-line programs do; else what the
// client's proxy finder answers (the desktop's settings). no_proxy / NO_PROXY exempts its hosts
// from either.
//
// One network thread drives every transfer of a client, so a download never holds a worker while
// it waits for the server, however many run at once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/result.h"
#include "shell/shell.h"

namespace orsel {

// Reads an address the way browsers do (WHATWG URL rules) and gives it in the form that is sent.
// Errors: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4
// address", "invalid IPv6 address", "invalid domain character"; any scheme other than http and
// https gives a text beginning "Network Error: ".
shell::Result<std::string> parse_fetch_url(std::string_view text);

// What one transfer hands over, on the network thread, in this order: begin() once for the
// final answer (redirects are followed, not handed over), its body in pieces, then finish() once.
// A failure from begin() or write() ends the transfer, and finish() gets that failure. Dropped
// without finish() when the client stops first.
class FetchReceiver {
 public:
  virtual ~FetchReceiver() = default;
  virtual shell::Status begin(long status) = 0;
  virtual shell::Status write(std::span<const char> data) = 0;
  // Success when the whole body has been written; else the failure, network failures as
  // "Network Error: " and libcurl's description.
  virtual void finish(shell::Status outcome) = 0;
};

struct FetchRequest {
  std::string url;  // what parse_fetch_url gave
  // Sent to every address of the chain they apply to, by the usual domain, path and secure rules.
  std::vector<shell::Cookie> cookies;
};

// Gives the proxy for an address as a libcurl proxy text ("http://host:port",
// "socks5://host:port"), or "" for a direct connection. Called on a thread of the client's own,
// never the main thread; it may block.
using ProxyFinder = std::function<std::string(const std::string& url)>;

class HttpClient {
 public:
  // Fails with "Network Error: " and curl's description.
  static shell::Result<std::shared_ptr<HttpClient>> create(ProxyFinder find_proxy = nullptr);
  // Stops the network thread; transfers still running are dropped with their receivers, whose
  // finish() never runs.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any thread; returns at once.
  void get(FetchRequest request, std::unique_ptr<FetchReceiver> receiver);

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
  std::thread thread_;
};

}  // namespace orsel
