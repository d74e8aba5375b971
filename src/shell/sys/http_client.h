// HTTP over libcurl, handing the body over as it arrives. A request carries `accept: */*` and
// only the headers and cookies its caller passes: no user agent, .netrc or other credentials.
// Redirects are followed up to 9 times, only to http and https, each target first passed to the
// request's redirect check. No time limits unless the request sets one.
//
// Proxies, chosen again for every address of a redirect chain: http_proxy / https_proxy /
// all_proxy, each in lower or upper case, first, as command-line programs do; else what the
// client's proxy finder answers (the desktop's settings). no_proxy / NO_PROXY exempts its hosts
// from either.
//
// One network thread drives every transfer of a client, so a request never holds a worker while
// it waits for the server, however many run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/result.h"
#include "shell/shell.h"

namespace shell {

// Reads an address the way browsers do (WHATWG URL rules) and gives it in the form that is sent.
// Errors: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4
// address", "invalid IPv6 address", "invalid domain character"; any scheme other than http and
// https gives a text beginning "Network Error: ".
Result<std::string> parse_fetch_url(std::string_view text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The final answer's head: status line and header fields as they came, names as the server
// spelled them, values without surrounding blanks.
struct FetchAnswer {
  long status = 0;
  std::string status_text;  // the reason phrase; empty when the protocol has none (HTTP/2)
  std::string url;          // the address that answered, after redirects
  HeaderList headers;
};

// What one transfer hands over, on the network thread, in this order: begin() once for the
// final answer (redirects are followed, not handed over), its body in pieces, then finish() once.
// A failure from begin() or write() ends the transfer, and finish() gets that failure. Dropped
// without finish() when the client stops first.
class FetchReceiver {
 public:
  virtual ~FetchReceiver() = default;
  virtual Status begin(const FetchAnswer& answer) = 0;
  virtual Status write(std::span<const char> data) = 0;
  // Success when the whole body has been written; else the failure, network failures as
  // "Network Error: " and libcurl's description.
  virtual void finish(Status outcome) = 0;
};

struct FetchRequest {
  std::string url;  // what parse_fetch_url gave
  // Sent to every address of the chain they apply to, by the usual domain, path and secure rules.
  std::vector<Cookie> cookies;
  // Upper case, one of GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS.
  std::string method = "GET";
  // Sent as given; the caller has refused names and values that would break the header block.
  HeaderList headers;
  std::optional<std::string> body;
  // The whole chain's time limit in milliseconds; 0 for none.
  long timeout_ms = 0;
  // Asked on the network thread for each redirect target (in parse_fetch_url's form) before it is
  // followed; a failure ends the transfer with that failure.
  std::function<Status(const std::string& url)> check_redirect;
};

using TransferId = uint64_t;

// Gives the proxy for an address as a libcurl proxy text ("http://host:port",
// "socks5://host:port"), or "" for a direct connection. Called on a thread of the client's own,
// never the main thread; it may block.
using ProxyFinder = std::function<std::string(const std::string& url)>;

class HttpClient {
 public:
  // Fails with "Network Error: " and curl's description.
  static Result<std::shared_ptr<HttpClient>> create(ProxyFinder find_proxy = nullptr);
  // Stops the network thread; transfers still running are dropped with their receivers, whose
  // finish() never runs.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any thread; returns at once with the transfer's id.
  TransferId send(FetchRequest request, std::unique_ptr<FetchReceiver> receiver);
  // Any thread; returns at once. Stops the transfer if it is still running: nothing more is sent
  // or read for it, and its receiver's finish() gets `reason` as the failure.
  void cancel(TransferId id, std::string reason);

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
  std::thread thread_;
};

// Any thread. The application's one client, made on first use with the desktop's proxy settings as
// its proxy finder: every request of the program (downloads, the page API) goes through its
// network thread. Fails with the client's failure to start.
Result<std::shared_ptr<HttpClient>> shared_http_client(const AppHandle& app);

}  // namespace shell
