#include "shell/sys/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "shell/sys/hex.h"

namespace shell {
namespace {

constexpr std::string_view kNetworkError = "Network Error: ";
constexpr int kMaxRedirects = 9;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Keeps libcurl's process-wide set-up alive for as long as a client uses it.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

std::string network_error(std::string_view what) {
  std::string text(kNetworkError);
  text += what;
  return text;
}

// --- address reading -----------------------------------------------------------------------------

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent-encodes what a browser would not send raw in a path or query.
std::string encode_for_request(std::string_view s, std::string_view also) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || also.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > UINT32_MAX) value = uint64_t{UINT32_MAX} + 1;  // too big either way
  }
  return value;
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address in browsers, in any of the old numeric
// forms (0x7f.1, 2130706433, ...).
bool ends_in_number(std::string_view host) {
  const std::string_view last = split_labels(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         lower(last[1]) == 'x';
}

Result<std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_labels(host);
  if (parts.size() > 4) return Error{"invalid IPv4 address"};
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Error{"invalid IPv4 address"};
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error{"invalid IPv4 address"};
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error{"invalid IPv4 address"};
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return Error{"invalid IPv6 address"};
    std::string inner(text.substr(1, text.size() - 2));
    in6_addr address;
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return Error{"invalid IPv6 address"};
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    return "[" + std::string(buffer) + "]";
  }
  std::string host = percent_decode(text);
  if (host.empty()) return Error{"empty host"};
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string::npos)
      return Error{"invalid domain character"};
    c = lower(c);
  }
  // Names outside ASCII are left to libcurl, which converts them with IDNA when it connects.
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// Makes sure libcurl reads the address the same way before anything is sent.
Status check_with_curl(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle) return Status::fail(network_error("out of memory"));
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  switch (rc) {
    case CURLUE_OK:
      return {};
    case CURLUE_BAD_PORT_NUMBER:
      return Status::fail("invalid port number");
    case CURLUE_NO_HOST:
      return Status::fail("empty host");
    case CURLUE_BAD_IPV6:
      return Status::fail("invalid IPv6 address");
    case CURLUE_BAD_HOSTNAME:
      return Status::fail("invalid domain character");
    default:
      return Status::fail(curl_url_strerror(rc));
  }
}

}  // namespace

Result<std::string> parse_fetch_url(std::string_view text) {
  // Browsers drop surrounding controls and spaces, and tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  size_t colon = 0;
  if (!input.empty() && is_alpha(input[0])) {
    colon = 1;
    while (colon < input.size() &&
           (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.'))
      ++colon;
  }
  if (colon == 0 || colon >= input.size() || input[colon] != ':')
    return Error{"relative URL without a base"};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme += lower(input[i]);
  if (scheme != "http" && scheme != "https")
    return Error{network_error("URL scheme \"" + scheme + "\" is not supported")};

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view userinfo;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  const size_t port_colon =
      authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  if (host_text.empty()) return Error{"empty host"};
  unsigned long port = 0;
  if (has_port && !port_text.empty()) {
    for (char c : port_text) {
      if (!is_digit(c)) return Error{"invalid port number"};
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return Error{"invalid port number"};
    }
  }
  auto host = parse_host(host_text);
  if (!host) return host.error();

  // The fragment stays in the page; the query and path are sent.
  std::string_view path = rest.substr(0, rest.find('#'));
  std::string_view query;
  bool has_query = false;
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    has_query = true;
  }
  std::string clean_path(path);
  std::replace(clean_path.begin(), clean_path.end(), '\\', '/');
  if (clean_path.empty()) clean_path = "/";

  std::string url = scheme + "://";
  if (!userinfo.empty()) url += std::string(userinfo) + "@";
  url += host.value();
  const unsigned long default_port = scheme == "http" ? 80 : 443;
  if (has_port && !port_text.empty() && port != default_port) url += ":" + std::to_string(port);
  url += encode_for_request(clean_path, "\"<>`{}");
  if (has_query) url += "?" + encode_for_request(query, "\"<>'");

  if (auto checked = check_with_curl(url); !checked) return checked.error();
  return url;
}

// --- the network thread --------------------------------------------------------------------------

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Far above any header block a server means to send; it keeps what one answer's head can take.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Scheme, host and port, as libcurl reads the address; empty when it cannot.
std::string origin_of(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    origin += value;
    origin += '|';
    curl_free(value);
  }
  return origin;
}

// One transfer across its redirect chain. Only the network thread touches it.
struct Transfer {
  TransferId id = 0;
  EasyPtr easy;
  std::unique_ptr<FetchReceiver> receiver;
  FetchRequest request;  // its url is the address being asked
  SlistPtr header_list;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool in_multi = false;
  int redirects = 0;
  // Per answer: each redirect answer comes with its own status line and headers.
  FetchAnswer answer;
  size_t header_bytes = 0;
  bool location = false;               // the answer names a Location
  bool skipping = false;               // a redirect answer, whose body nobody wants
  bool began = false;                  // the receiver has had begin()
  std::optional<std::string> refused;  // the receiver's failure, which stopped the transfer
  char error[CURL_ERROR_SIZE] = {};

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool redirect_answer() const {
    const long code = status();
    return location && code >= 300 && code <= 399;
  }
  // True when the receiver takes this answer.
  bool begin() {
    if (began) return true;
    began = true;
    answer.status = status();
    answer.url = request.url;
    if (auto taken = receiver->begin(answer); !taken) {
      refused = taken.error().message;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->location = false;
    t->skipping = false;
    t->answer.headers.clear();
    t->header_bytes = 0;
    // "HTTP/1.1 404 Not Found": the reason phrase follows the second blank.
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    t->answer.status_text =
        second == std::string_view::npos ? std::string() : std::string(trim(line.substr(second)));
    return n;
  }
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->refused = network_error("the answer's header fields are larger than 1 MiB");
    return 0;
  }
  if (trim(line).empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // An old-style folded line continues the field before it.
    if (!t->answer.headers.empty()) {
      std::string& value = t->answer.headers.back().second;
      value += ' ';
      value += trim(line);
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trim(line.substr(0, colon));
  if (same_name(name, "location")) t->location = true;
  t->answer.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->skipping || (!t->began && t->redirect_answer())) {
    t->skipping = true;
    return n;
  }
  if (!t->begin()) return 0;
  if (auto written = t->receiver->write({data, n}); !written) {
    t->refused = written.error().message;
    return 0;
  }
  return n;
}

std::string env_either(const char* lower_name, const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// The environment's proxy for this address's scheme, read here rather than by libcurl, which
// ignores an upper-case HTTP_PROXY; empty when the environment names none.
std::string environment_proxy(const std::string& url) {
  const bool https = url.starts_with("https:");
  std::string proxy =
      https ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env_either("all_proxy", "ALL_PROXY");
  return proxy;
}

// An empty proxy text is a direct connection: libcurl then reads no variable of its own.
CURLcode apply_address(CURL* easy, const std::string& url, const std::string& proxy) {
  const std::string no_proxy = env_either("no_proxy", "NO_PROXY");
  for (auto [option, value] :
       {std::pair{CURLOPT_URL, url.c_str()}, std::pair{CURLOPT_PROXY, proxy.c_str()},
        std::pair{CURLOPT_NOPROXY, no_proxy.c_str()}}) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) return rc;
  }
  return CURLE_OK;
}

// A cookie in the Netscape cookie-file form that libcurl takes: its own rules then decide which
// addresses of the chain get it. None for a cookie that the form cannot carry.
std::optional<std::string> cookie_line(const Cookie& c) {
  for (const std::string* field : {&c.name, &c.value, &c.domain, &c.path})
    if (field->find_first_of("\t\r\n") != std::string::npos) return std::nullopt;
  std::string domain = c.domain;
  const bool subdomains = domain.starts_with('.');
  if (subdomains) domain.erase(0, 1);
  if (domain.empty()) return std::nullopt;
  std::string line = c.http_only ? "#HttpOnly_" : "";
  line += domain;
  line += subdomains ? "\tTRUE\t" : "\tFALSE\t";
  line += c.path.empty() ? "/" : c.path;
  line += c.secure ? "\tTRUE\t" : "\tFALSE\t";
  line += std::to_string(c.expires.value_or(0));
  line += "\t" + c.name + "\t" + c.value;
  return line;
}

// The request's own header fields as libcurl takes them; a body is sent at once rather than
// after a wait for "100 Continue" unless the caller asks for that wait.
SlistPtr header_list_of(const FetchRequest& request) {
  SlistPtr list;
  bool expect = false;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
      (void)list.release();
      list.reset(grown);
    }
    return grown != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    expect = expect || same_name(name, "expect");
    // "Name;" is libcurl's way of sending a field with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  if (request.body && !expect && !add("Expect:")) return nullptr;
  return list;
}

CURLcode set_up(Transfer& t, const std::vector<Cookie>& cookies) {
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one address at a time, so that each gets its own proxy and
  // its own check.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // No limit: libcurl would otherwise give up connecting after 300 s; it caps this at ~24 days.
  set(CURLOPT_CONNECTTIMEOUT_MS, LONG_MAX);
  // Larger reads keep big bodies on loopback and fast links cheap.
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  for (const auto& cookie : cookies)
    if (auto line = cookie_line(cookie)) set(CURLOPT_COOKIELIST, line->c_str());
  if (rc != CURLE_OK) return rc;
  if (!t.request.headers.empty() || t.request.body) {
    t.header_list = header_list_of(t.request);
    if (!t.header_list) return CURLE_OUT_OF_MEMORY;
  }
  return curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
}

// The method, body and remaining time for the transfer's next address.
CURLcode apply_method(Transfer& t) {
  CURL* e = t.easy.get();
  const FetchRequest& r = t.request;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (r.body || r.method == "POST") {
    static const char empty[] = "";
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    set(CURLOPT_POSTFIELDS, r.body ? r.body->data() : empty);
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (t.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *t.deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  return rc;
}

// What a redirect does to the request, as browsers do it: 303 turns everything but HEAD into a
// GET, 301 and 302 turn a POST into one; the body and the fields that describe it go then. Fields
// that carry credentials stay with the origin they were meant for.
void follow_redirect(FetchRequest& r, long status, const std::string& next) {
  auto drop_headers = [&r](auto&& matches) {
    std::erase_if(r.headers, [&](const auto& field) { return matches(field.first); });
  };
  if ((status == 303 && r.method != "HEAD") ||
      ((status == 301 || status == 302) && r.method == "POST")) {
    r.method = "GET";
    r.body.reset();
    drop_headers([](const std::string& name) {
      return name.size() >= 8 && strncasecmp(name.c_str(), "content-", 8) == 0;
    });
  }
  if (origin_of(r.url) != origin_of(next)) {
    drop_headers([](const std::string& name) {
      return same_name(name, "authorization") || same_name(name, "proxy-authorization") ||
             same_name(name, "cookie");
    });
  }
  r.url = next;
}

std::string network_error_text(std::string why) {
  return why.starts_with(kNetworkError) ? why : network_error(why);
}

}  // namespace

// Asks the proxy finder on a thread of its own, one address at a time, so that a slow answer
// (a PAC script, a name look-up) holds up no transfer. The thread outlives the client if a
// question is still open when the client goes, and drops the answer then.
class ProxyLookups : public std::enable_shared_from_this<ProxyLookups> {
 public:
  ProxyLookups(ProxyFinder find, std::weak_ptr<HttpClient::Engine> engine)
      : find_(std::move(find)), engine_(std::move(engine)) {}

  void ask(TransferId id, std::string url) {
    std::lock_guard lock(mutex_);
    questions_.push_back({id, std::move(url)});
    if (!thread_running_) {
      thread_running_ = true;
      std::thread([self = shared_from_this()] { self->answer_all(); }).detach();
    }
  }

 private:
  void answer_all();

  ProxyFinder find_;
  std::weak_ptr<HttpClient::Engine> engine_;
  std::mutex mutex_;
  std::vector<std::pair<TransferId, std::string>> questions_;  // guarded by mutex_
  bool thread_running_ = false;                                // guarded by mutex_
};

struct HttpClient::Engine {
  struct Request {
    TransferId id;
    FetchRequest request;
    std::unique_ptr<FetchReceiver> receiver;
  };
  struct Resolved {
    TransferId id;
    std::string proxy;
  };
  struct Cancel {
    TransferId id;
    std::string reason;
  };

  CurlGlobal global;
  MultiPtr multi;
  ProxyFinder find_proxy;
  std::mutex mutex;
  TransferId last_id = 0;          // guarded by mutex
  std::vector<Request> incoming;   // guarded by mutex
  std::vector<Resolved> resolved;  // guarded by mutex
  std::vector<Cancel> cancels;     // guarded by mutex
  bool stopping = false;           // guarded by mutex
  // Only the network thread touches the transfers, also those waiting for their proxy. Proxy
  // answers and cancels name a transfer by id, never by handle: a handle's address can come
  // back for a later transfer.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
  std::unordered_map<TransferId, CURL*> by_id;
  std::shared_ptr<ProxyLookups> lookups;

  void start(Request request) {
    auto t = std::make_unique<Transfer>();
    t->id = request.id;
    t->receiver = std::move(request.receiver);
    std::vector<Cookie> cookies = std::move(request.request.cookies);
    t->request = std::move(request.request);
    if (t->request.timeout_ms > 0)
      t->deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(t->request.timeout_ms);
    t->easy.reset(curl_easy_init());
    if (!t->easy) return fail(std::move(t), network_error("out of memory"));
    if (CURLcode rc = set_up(*t, cookies); rc != CURLE_OK)
      return fail(std::move(t), network_error(curl_easy_strerror(rc)));
    CURL* key = t->easy.get();
    by_id.emplace(t->id, key);
    running.emplace(key, std::move(t));
    go_to_address(key);
  }

  // Picks the proxy for the transfer's address (through the finder's thread when the
  // environment names none) and sends the request.
  void go_to_address(CURL* easy) {
    Transfer& t = *running.at(easy);
    std::string proxy = environment_proxy(t.request.url);
    if (proxy.empty() && find_proxy) {
      lookups->ask(t.id, t.request.url);
      return;
    }
    send(t.id, proxy);
  }

  void send(TransferId id, const std::string& proxy) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return;
    auto it = running.find(found->second);
    CURL* easy = it->first;
    Transfer& t = *it->second;
    if (CURLcode rc = apply_address(easy, t.request.url, proxy); rc != CURLE_OK)
      return fail(take(it), network_error(curl_easy_strerror(rc)));
    if (CURLcode rc = apply_method(t); rc != CURLE_OK)
      return fail(take(it), network_error(curl_easy_strerror(rc)));
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK)
      return fail(take(it), network_error(curl_multi_strerror(mc)));
    t.in_multi = true;
  }

  void cancel(const Cancel& c) {
    auto found = by_id.find(c.id);
    if (found == by_id.end()) return;
    auto it = running.find(found->second);
    if (it->second->in_multi) curl_multi_remove_handle(multi.get(), it->first);
    fail(take(it), c.reason);
  }

  std::unique_ptr<Transfer> take(
      std::unordered_map<CURL*, std::unique_ptr<Transfer>>::iterator it) {
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    by_id.erase(t->id);
    return t;
  }

  // The transfer's handle is gone before its receiver hears, so the receiver may drop the client.
  static void finish_with(std::unique_ptr<Transfer> t, Status outcome) {
    std::unique_ptr<FetchReceiver> receiver = std::move(t->receiver);
    t.reset();
    receiver->finish(std::move(outcome));
  }
  static void fail(std::unique_ptr<Transfer> t, std::string text) {
    finish_with(std::move(t), Status::fail(std::move(text)));
  }

  void complete(CURL* easy, CURLcode result) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    curl_multi_remove_handle(multi.get(), easy);
    Transfer& t = *it->second;
    t.in_multi = false;

    if (t.refused) return fail(take(it), *t.refused);
    if (result != CURLE_OK) {
      const std::string why = t.error[0] ? t.error : curl_easy_strerror(result);
      return fail(take(it), network_error(why));
    }
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    const long status = t.status();
    if (!location || status < 300 || status > 399) {
      // An answer without a body has not begun yet.
      if (!t.begin()) return fail(take(it), *t.refused);
      return finish_with(take(it), {});
    }

    if (++t.redirects > kMaxRedirects)
      return fail(take(it), network_error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
    auto next = parse_fetch_url(location);
    if (!next) return fail(take(it), network_error_text(next.error().message));
    if (t.request.check_redirect) {
      if (auto allowed = t.request.check_redirect(next.value()); !allowed)
        return fail(take(it), allowed.error().message);
    }
    const HeaderList before = t.request.headers;
    const bool had_body = t.request.body.has_value();
    follow_redirect(t.request, status, next.value());
    if (t.request.headers != before || had_body != t.request.body.has_value()) {
      if (t.request.headers.empty() && !t.request.body) {
        t.header_list.reset();
      } else if (!(t.header_list = header_list_of(t.request))) {
        return fail(take(it), network_error("out of memory"));
      }
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());
    }
    t.error[0] = '\0';
    t.skipping = t.location = false;
    go_to_address(easy);
  }

  void run() {
    for (;;) {
      std::vector<Request> fresh;
      std::vector<Resolved> answered;
      std::vector<Cancel> cancelled;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        fresh.swap(incoming);
        answered.swap(resolved);
        cancelled.swap(cancels);
      }
      for (auto& request : fresh) start(std::move(request));
      for (const auto& c : cancelled) cancel(c);
      for (auto& [id, proxy] : answered) send(id, proxy);
      int active = 0;
      curl_multi_perform(multi.get(), &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      curl_multi_poll(multi.get(), nullptr, 0, 60 * 1000, nullptr);
    }
    // Stopping: every receiver still waiting is dropped, so its command ends without a result.
    for (auto& [easy, t] : running)
      if (t->in_multi) curl_multi_remove_handle(multi.get(), easy);
    auto dropped = std::move(running);
    by_id.clear();
    std::vector<Request> unstarted;
    {
      std::lock_guard lock(mutex);
      unstarted.swap(incoming);
    }
  }
};

void ProxyLookups::answer_all() {
  for (;;) {
    std::pair<TransferId, std::string> question;
    {
      std::lock_guard lock(mutex_);
      if (questions_.empty()) {
        thread_running_ = false;
        return;
      }
      question = std::move(questions_.front());
      questions_.erase(questions_.begin());
    }
    std::string proxy = find_(question.second);
    auto engine = engine_.lock();
    if (!engine) continue;
    {
      std::lock_guard lock(engine->mutex);
      engine->resolved.push_back({question.first, std::move(proxy)});
    }
    curl_multi_wakeup(engine->multi.get());
  }
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(ProxyFinder find_proxy) {
  auto engine = std::make_shared<Engine>();
  if (engine->global.code() != CURLE_OK)
    return Error{network_error(curl_easy_strerror(engine->global.code()))};
  engine->multi.reset(curl_multi_init());
  if (!engine->multi) return Error{network_error("out of memory")};
  if (find_proxy) {
    engine->find_proxy = find_proxy;
    engine->lookups = std::make_shared<ProxyLookups>(std::move(find_proxy), engine);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), thread_([engine = engine_] { engine->run(); }) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->stopping = true;
  }
  curl_multi_wakeup(engine_->multi.get());
  // The last owner can be a receiver running on the network thread itself; the thread keeps the
  // engine alive and leaves its loop on its own then.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

TransferId HttpClient::send(FetchRequest request, std::unique_ptr<FetchReceiver> receiver) {
  std::vector<Engine::Request> refused;
  TransferId id = 0;
  {
    std::lock_guard lock(engine_->mutex);
    id = ++engine_->last_id;
    if (engine_->stopping)
      refused.push_back({id, std::move(request), std::move(receiver)});
    else
      engine_->incoming.push_back({id, std::move(request), std::move(receiver)});
  }
  curl_multi_wakeup(engine_->multi.get());
  return id;
}

void HttpClient::cancel(TransferId id, std::string reason) {
  {
    std::lock_guard lock(engine_->mutex);
    if (engine_->stopping) return;
    engine_->cancels.push_back({id, std::move(reason)});
  }
  curl_multi_wakeup(engine_->multi.get());
}

}  // namespace shell
