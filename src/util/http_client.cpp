/*
 * Turns browser-style address text into the exact URL sent, and runs HTTP GETs on one network
 * thread that drives a libcurl multi handle. Callers on any thread queue a Request under the
 * engine's mutex and wake the thread. The thread starts each request as a Transfer and gathers its
 * body into mmap'd blocks. It follows 3xx answers itself by re-reading the Location with
 * parse_fetch_url and re-adding the same easy handle, and ends each transfer by calling its
 * FetchDone once. The destructor sets stopping, after which every running and queued request is
 * dropped without its callback.
 */
#include "util/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

namespace orsel {
namespace {

// The prefix of every network failure text; complete() checks for it so that a message already
// carrying it is not prefixed twice.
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
  // The init result is kept so that the destructor only undoes a set-up that succeeded, and so
  // that create() can refuse a client whose set-up failed.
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

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' not followed by two hex digits, as in %zz or a trailing %4, is kept as it is; %41 becomes
// A.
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
    // Bytes up to space, DEL and all non-ASCII bytes are escaped, plus the caller's extra set; '%'
    // itself passes through, so escapes already in the text stay as written.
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
  // "0x" alone leaves an empty part, which reads as 0; a single "0" stays decimal, and "08" fails
  // because 8 is not an octal digit.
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
    // Saturating at 2^32 keeps long digit runs from overflowing, while still marking the part as
    // too large for any position.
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
  // One trailing dot is ignored, so "example.com." gives the labels example and com; an empty host
  // still gives one empty label.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address in browsers, in any of the old numeric
// forms (0x7f.1, 2130706433, ...).
bool ends_in_number(std::string_view host) {
  // A last label of ASCII digits, or a valid 0x hexadecimal number such as 0x7f, makes the host
  // numeric; anything else leaves it a domain name.
  const std::string_view last = split_labels(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         lower(last[1]) == 'x';
}

shell::Result<std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_labels(host);
  if (parts.size() > 4) return shell::Error{"invalid IPv4 address"};
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return shell::Error{"invalid IPv4 address"};
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return shell::Error{"invalid IPv4 address"};
  // The last number fills every byte the earlier parts left. With n parts it must be below
  // 2^(8*(5-n)): 2^32 for one part, 256 for four.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return shell::Error{"invalid IPv4 address"};
  uint64_t address = numbers.back();
  // "127.1" gives the numbers 127 and 1. 127 is shifted into the top byte and 1 is added, giving
  // 2130706433, written as 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

shell::Result<std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return shell::Error{"invalid IPv6 address"};
    // The brackets are stripped for inet_pton and put back around inet_ntop's form, so equal
    // addresses written differently come out the same.
    std::string inner(text.substr(1, text.size() - 2));
    in6_addr address;
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1)
      return shell::Error{"invalid IPv6 address"};
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    return "[" + std::string(buffer) + "]";
  }
  std::string host = percent_decode(text);
  if (host.empty()) return shell::Error{"empty host"};
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string::npos)
      return shell::Error{"invalid domain character"};
    c = lower(c);
  }
  // Names outside ASCII are left to libcurl, which converts them with IDNA when it connects.
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// Makes sure libcurl reads the address the same way before anything is sent.
shell::Status check_with_curl(const std::string& url) {
  UrlPtr handle(curl_url());
  if (!handle) return shell::Status::fail(network_error("out of memory"));
  // libcurl parses the full URL again, and its refusals are mapped onto the same texts
  // parse_fetch_url uses; any other code gives libcurl's own description.
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  switch (rc) {
    case CURLUE_OK:
      return {};
    case CURLUE_BAD_PORT_NUMBER:
      return shell::Status::fail("invalid port number");
    case CURLUE_NO_HOST:
      return shell::Status::fail("empty host");
    case CURLUE_BAD_IPV6:
      return shell::Status::fail("invalid IPv6 address");
    case CURLUE_BAD_HOSTNAME:
      return shell::Status::fail("invalid domain character");
    default:
      return shell::Status::fail(curl_url_strerror(rc));
  }
}

}  // namespace

shell::Result<std::string> parse_fetch_url(std::string_view text) {
  // Browsers drop surrounding controls and spaces, and tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // The scheme is a letter followed by letters, digits, '+', '-' or '.', and must end at a colon.
  // Text such as example.com:80 therefore reads as the scheme example.com and is refused as
  // unsupported.
  size_t colon = 0;
  if (!input.empty() && is_alpha(input[0])) {
    colon = 1;
    while (colon < input.size() &&
           (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.'))
      ++colon;
  }
  if (colon == 0 || colon >= input.size() || input[colon] != ':')
    return shell::Error{"relative URL without a base"};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme += lower(input[i]);
  if (scheme != "http" && scheme != "https")
    return shell::Error{network_error("URL scheme \"" + scheme + "\" is not supported")};

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view userinfo;
  // The last '@' splits off the user part, so an '@' inside that part stays in it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  // For a bracketed IPv6 host, the port colon is looked for only after the ']', since the address
  // itself holds colons.
  const size_t port_colon =
      authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  if (host_text.empty()) return shell::Error{"empty host"};
  unsigned long port = 0;
  // A colon with no digits after it is allowed and gives no port. Leading zeros are accepted, so
  // 0080 reads as 80.
  if (has_port && !port_text.empty()) {
    for (char c : port_text) {
      if (!is_digit(c)) return shell::Error{"invalid port number"};
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return shell::Error{"invalid port number"};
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
  // Path and query escape different extra characters. The path also escapes the double quote,
  // angle brackets, backtick and braces; the query escapes the double quote, angle brackets and
  // apostrophe.
  url += encode_for_request(clean_path, "\"<>`{}");
  if (has_query) url += "?" + encode_for_request(query, "\"<>'");

  if (auto checked = check_with_curl(url); !checked) return checked.error();
  return url;
}

// --- the body ------------------------------------------------------------------------------------

void Body::Unmap::operator()(char* p) const {
  ::munmap(p, size);
}

// Fills the last block, then maps a new one once it is full, until all of data is stored.
void Body::append(std::span<const char> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity()) {
      // Each block as big as all before it, from 64 KiB to 64 MiB: few blocks, and at most one
      // partly filled, whose untouched pages cost nothing. Large blocks ask for huge pages:
      // first touches of fresh memory are most of the cost of a big body.
      constexpr std::size_t kMin = std::size_t{64} << 10, kMax = std::size_t{64} << 20;
      constexpr std::size_t kHuge = std::size_t{2} << 20;
      // size_ is the total stored so far, so blocks run 64, 64, 128 and 256 KiB onwards, each
      // doubling the total, up to 64 MiB each.
      const std::size_t capacity = std::clamp(size_, kMin, kMax);
      void* p =
          ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (capacity >= kHuge) ::madvise(p, capacity, MADV_HUGEPAGE);
      blocks_.push_back(
          Block{std::unique_ptr<char, Unmap>(static_cast<char*>(p), Unmap{capacity})});
    }
    Block& block = blocks_.back();
    const std::size_t n = std::min(data.size(), block.capacity() - block.used);
    std::memcpy(block.data.get() + block.used, data.data(), n);
    block.used += n;
    size_ += n;
    data = data.subspan(n);
  }
}

// Mapped blocks never move, so each span stays readable while its block lives, but it shows only
// the bytes held at the time of this call.
std::vector<std::span<const char>> Body::blocks() const {
  std::vector<std::span<const char>> spans;
  spans.reserve(blocks_.size());
  for (const auto& b : blocks_) spans.emplace_back(b.data.get(), b.used);
  return spans;
}

std::string Body::to_string() const {
  std::string s;
  s.reserve(size_);
  for (auto span : blocks()) s.append(span.data(), span.size());
  return s;
}

// --- the network thread --------------------------------------------------------------------------

namespace {

// One running GET: its easy handle, the body gathered so far, the callback to call once, and the
// redirect count kept across the chain. error is the buffer libcurl writes its failure detail
// into.
struct Transfer {
  EasyPtr easy;
  Body body;
  FetchDone done;
  int redirects = 0;
  bool out_of_memory = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->body.append({data, size * count});
  } catch (const std::bad_alloc&) {
    transfer->out_of_memory = true;
    // Returning 0 instead of the full count makes libcurl end the transfer with a write error;
    // out_of_memory lets complete() report the real cause.
    return 0;
  }
  return size * count;
}

std::string env_either(const char* lower_name, const char* upper_name) {
  for (const char* name : {lower_name, upper_name}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// The proxy for this address's scheme, read here rather than by libcurl, which ignores an
// upper-case HTTP_PROXY. An empty proxy text tells libcurl to look for none itself.
CURLcode apply_address(CURL* easy, const std::string& url) {
  const bool https = url.starts_with("https:");
  std::string proxy =
      https ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env_either("all_proxy", "ALL_PROXY");
  const std::string no_proxy = env_either("no_proxy", "NO_PROXY");
  // libcurl copies string options, so the local texts may go once this returns. Every call sets
  // all three, which replaces whatever an earlier address of the chain set.
  for (auto [option, value] :
       {std::pair{CURLOPT_URL, url.c_str()}, std::pair{CURLOPT_PROXY, proxy.c_str()},
        std::pair{CURLOPT_NOPROXY, no_proxy.c_str()}}) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) return rc;
  }
  return CURLE_OK;
}

// The handle keeps pointers to t and its error buffer, so t must stay at one address while the
// handle runs; Engine keeps it behind a unique_ptr.
CURLcode set_up(Transfer& t) {
  CURL* e = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one address at a time, so that each gets its own proxy.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // No limit: libcurl would otherwise give up connecting after 300 s; it caps this at ~24 days.
  set(CURLOPT_CONNECTTIMEOUT_MS, LONG_MAX);
  // Larger reads keep big bodies on loopback and fast links cheap.
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  return rc;
}

}  // namespace

// State shared by the client and its network thread. Caller threads only push to incoming, set
// stopping and wake multi; the thread owns every transfer.
struct HttpClient::Engine {
  struct Request {
    std::string url;
    FetchDone done;
  };

  // Declared before multi, so the multi handle is cleaned up before libcurl's global set-up is
  // undone.
  CurlGlobal global;
  MultiPtr multi;
  std::mutex mutex;
  std::vector<Request> incoming;  // guarded by mutex
  bool stopping = false;          // guarded by mutex
  // Only the network thread touches the transfers.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;

  // Runs on the network thread. Any failure before the handle joins the multi handle calls the
  // callback right away with a network error.
  void start(Request request) {
    auto t = std::make_unique<Transfer>();
    t->done = std::move(request.done);
    t->easy.reset(curl_easy_init());
    if (!t->easy) return fail(std::move(t), network_error("out of memory"));
    CURLcode rc = set_up(*t);
    if (rc == CURLE_OK) rc = apply_address(t->easy.get(), request.url);
    if (rc != CURLE_OK) return fail(std::move(t), network_error(curl_easy_strerror(rc)));
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), t->easy.get()); mc != CURLM_OK)
      return fail(std::move(t), network_error(curl_multi_strerror(mc)));
    CURL* key = t->easy.get();
    running.emplace(key, std::move(t));
  }

  // The transfer's handle is gone before its callback runs, so the callback may drop the client.
  static void finish_with(std::unique_ptr<Transfer> t, shell::Result<Body> result) {
    FetchDone done = std::move(t->done);
    t.reset();
    done(std::move(result));
  }
  static void fail(std::unique_ptr<Transfer> t, std::string text) {
    finish_with(std::move(t), shell::Error{std::move(text)});
  }

  // Called for each finished transfer. The handle leaves running and the multi handle first, so
  // the multi handle no longer holds it when it is reused for a redirect or destroyed.
  void complete(CURL* easy, CURLcode result) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi.get(), easy);

    if (result != CURLE_OK) {
      if (t->out_of_memory) return fail(std::move(t), network_error("body does not fit in memory"));
      const std::string why = t->error[0] ? t->error : curl_easy_strerror(result);
      return fail(std::move(t), network_error(why));
    }
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    // Any answer outside 3xx, or a 3xx with no follow-up address, is final, and its body is handed
    // over whatever the status.
    if (!location || status < 300 || status > 399) {
      Body body = std::move(t->body);
      return finish_with(std::move(t), std::move(body));
    }

    if (++t->redirects > kMaxRedirects)
      return fail(std::move(t), network_error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
    // The redirect target is read with the same browser rules as the first address, so a switch to
    // any scheme but http or https fails here.
    auto next = parse_fetch_url(location);
    if (!next) {
      const std::string& why = next.error().message;
      return fail(std::move(t), why.starts_with(kNetworkError) ? why : network_error(why));
    }
    // The same easy handle is reused: the redirect answer's body is discarded, the error buffer is
    // cleared, and the proxy is chosen again for the new address.
    t->body = Body();
    t->error[0] = '\0';
    if (CURLcode rc = apply_address(easy, next.value()); rc != CURLE_OK)
      return fail(std::move(t), network_error(curl_easy_strerror(rc)));
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK)
      return fail(std::move(t), network_error(curl_multi_strerror(mc)));
    running.emplace(easy, std::move(t));
  }

  // The network thread's loop. It takes queued requests under the lock and starts them outside it,
  // lets libcurl move data, and finishes what completed. It then sleeps until woken or until a
  // minute passes.
  void run() {
    for (;;) {
      std::vector<Request> fresh;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& request : fresh) start(std::move(request));
      int active = 0;
      curl_multi_perform(multi.get(), &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      // curl_multi_wakeup from get() or the destructor cuts this wait short, so new requests and a
      // stop are seen at once.
      curl_multi_poll(multi.get(), nullptr, 0, 60 * 1000, nullptr);
    }
    // Stopping: every callback still waiting is dropped, so its command ends without a result.
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi.get(), easy);
    // dropped and unstarted are destroyed as run() returns, with the lock released, so their
    // callbacks are destroyed without being called.
    auto dropped = std::move(running);
    std::vector<Request> unstarted;
    {
      std::lock_guard lock(mutex);
      unstarted.swap(incoming);
    }
  }
};

shell::Result<std::shared_ptr<HttpClient>> HttpClient::create() {
  auto engine = std::make_shared<Engine>();
  if (engine->global.code() != CURLE_OK)
    return shell::Error{network_error(curl_easy_strerror(engine->global.code()))};
  engine->multi.reset(curl_multi_init());
  if (!engine->multi) return shell::Error{network_error("out of memory")};
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

// The thread holds its own reference to the engine, so the engine outlives a client whose
// destructor detaches. engine_ is declared before thread_, so it is already set when the lambda
// copies it.
HttpClient::HttpClient(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), thread_([engine = engine_] { engine->run(); }) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->stopping = true;
  }
  curl_multi_wakeup(engine_->multi.get());
  // The last owner can be a callback running on the network thread itself; the thread keeps the
  // engine alive and leaves its loop on its own then.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

// A request arriving after stopping is moved into refused, which is destroyed once the lock is
// released, so its callback is dropped uncalled.
void HttpClient::get(std::string url, FetchDone done) {
  std::vector<Engine::Request> refused;
  {
    std::lock_guard lock(engine_->mutex);
    if (engine_->stopping)
      refused.push_back({std::move(url), std::move(done)});
    else
      engine_->incoming.push_back({std::move(url), std::move(done)});
  }
  curl_multi_wakeup(engine_->multi.get());
}

}  // namespace orsel
