// The HTTP module: a page's requests, each address checked against the configured address scope
// (url_scope.h), sent through the application's one network thread (http_client.h) with the
// desktop's proxy like every other request of the program. Every argument is read and checked
// before anything is sent. A response body is held in memory up to a bound, so a body without
// end fails at that bound and its transfer stops; a dropped client's requests stop with it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "shell/api/operations.h"
#include "shell/api/url_scope.h"
#include "shell/sys/http_client.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// One response body in memory: far above what a page's own API calls bring back, and what a
// reply to the page can carry (as base64) without strain.
constexpr size_t kMaxBodyBytes = size_t{32} << 20;
// All responses under way together, so that many requests at once cannot take the program's
// memory either.
constexpr size_t kMaxBodyBytesInAll = size_t{256} << 20;
constexpr size_t kMaxClients = 1024;
// Deeper JSON than this is no API's answer, and would take the stack when written for the page.
constexpr int kMaxJsonDepth = 512;
constexpr int64_t kMaxTimeoutMs = 24LL * 60 * 60 * 1000;

enum class ResponseType { Text, Json, Bytes };

struct Defaults {
  HeaderList headers;
  long timeout_ms = 0;
};

// What a request asks for, all read and checked.
struct Request {
  std::string given_url;
  FetchRequest fetch;
  ResponseType response_type = ResponseType::Text;
};

// The module's state for the run: the scope, the clients by id and the memory the responses
// under way hold.
struct HttpState {
  explicit HttpState(UrlScope s) : scope(std::move(s)) {}

  struct Client {
    Defaults defaults;
    std::unordered_set<TransferId> running;
  };

  const UrlScope scope;
  std::atomic<size_t> held{0};
  std::mutex mutex;
  uint64_t last_client = 0;                      // guarded by mutex
  std::unordered_map<uint64_t, Client> clients;  // guarded by mutex
};

std::shared_ptr<HttpState> state_of(const AppHandle& app) {
  return app.state_or_make<HttpState>([&app] {
    // The reader of the shell configuration has refused a scope that does not parse.
    auto scope = UrlScope::parse(app.context().settings.http_scope);
    return std::make_shared<HttpState>(scope ? std::move(scope).value()
                                             : std::move(UrlScope::parse({})).value());
  });
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Header fields as an object of texts or a list of [name, value] pairs. A name must be an HTTP
// token, a value may not hold NUL, CR or LF (which would end the field early and start another);
// the fields that frame the message are libcurl's to write.
HeaderList read_headers(const Args& args) {
  const json& given = args.value("headers");
  HeaderList headers;
  auto add = [&headers](const json& name, const json& value) {
    if (!name.is_string() || !value.is_string())
      throw ArgumentError{"`headers` must map header names to strings"};
    const auto& n = name.get_ref<const std::string&>();
    const auto& v = value.get_ref<const std::string&>();
    if (n.empty() || !std::all_of(n.begin(), n.end(), token_char))
      throw ArgumentError{"`headers`: \"" + n + "\" is not a header name"};
    if (v.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      throw ArgumentError{"`headers`: the value of " + n + " holds a NUL, CR or LF character"};
    for (std::string_view framing : {"content-length", "transfer-encoding", "host", "connection"})
      if (same_name(n, framing))
        throw ArgumentError{"`headers`: " + n + " is set by the client itself"};
    headers.emplace_back(n, v);
  };
  if (given.is_null()) return headers;
  if (given.is_object()) {
    for (const auto& [name, value] : given.items()) add(json(name), value);
  } else if (given.is_array()) {
    for (const json& pair : given) {
      if (!pair.is_array() || pair.size() != 2)
        throw ArgumentError{"`headers` must be an object or a list of [name, value] pairs"};
      add(pair[0], pair[1]);
    }
  } else {
    throw ArgumentError{"`headers` must be an object or a list of [name, value] pairs"};
  }
  return headers;
}

long read_timeout(const Args& args) {
  return static_cast<long>(args.optional_integer("timeout", 1, kMaxTimeoutMs).value_or(0));
}

Defaults read_defaults(const Args& options) {
  return Defaults{read_headers(options), read_timeout(options)};
}

// The body as the page script sends it: {text}, {bytes} (base64) or {json} (any JSON value).
// A content type goes with it unless the request names one.
void read_body(const Args& options, FetchRequest& fetch) {
  const json& given = options.value("body");
  if (given.is_null()) return;
  if (!given.is_object() || given.size() != 1)
    throw ArgumentError{"`body` must be a string, bytes or a JSON value"};
  const Args body = options.object("body");
  std::string type;
  if (given.contains("text")) {
    fetch.body = body.text("text");
    type = "text/plain;charset=UTF-8";
  } else if (given.contains("bytes")) {
    fetch.body = body.bytes("bytes");
    type = "application/octet-stream";
  } else if (given.contains("json")) {
    fetch.body = given.at("json").dump(-1, ' ', false, json::error_handler_t::replace);
    type = "application/json";
  } else {
    throw ArgumentError{"`body` must be a string, bytes or a JSON value"};
  }
  if (fetch.method == "GET" || fetch.method == "HEAD")
    throw ArgumentError{"a " + fetch.method + " request has no body"};
  const bool named = std::any_of(fetch.headers.begin(), fetch.headers.end(),
                                 [](const auto& h) { return same_name(h.first, "content-type"); });
  if (!named) fetch.headers.emplace_back("Content-Type", type);
}

// The request's own fields over the client's: a header the request names replaces the client's
// field of that name.
Request read_request(const Args& options, std::string url, const Defaults& defaults) {
  Request r;
  r.given_url = std::move(url);
  std::string method = options.optional_text("method").value_or("GET");
  std::transform(method.begin(), method.end(), method.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",   "POST",   "PUT",
                                                  "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    throw ArgumentError{"`method` must be GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS"};
  r.fetch.method = method;

  HeaderList own = read_headers(options);
  for (const auto& field : defaults.headers) {
    const bool replaced = std::any_of(own.begin(), own.end(), [&](const auto& mine) {
      return same_name(mine.first, field.first);
    });
    if (!replaced) r.fetch.headers.push_back(field);
  }
  r.fetch.headers.insert(r.fetch.headers.end(), own.begin(), own.end());
  read_body(options, r.fetch);
  r.fetch.timeout_ms = read_timeout(options);
  if (r.fetch.timeout_ms == 0) r.fetch.timeout_ms = defaults.timeout_ms;

  const std::string type = options.optional_text("responseType").value_or("text");
  if (type == "text")
    r.response_type = ResponseType::Text;
  else if (type == "json")
    r.response_type = ResponseType::Json;
  else if (type == "bytes")
    r.response_type = ResponseType::Bytes;
  else
    throw ArgumentError{"`responseType` must be \"text\", \"json\" or \"bytes\""};
  return r;
}

// How deep arrays and objects nest in a JSON text, strings skipped.
int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Collects the answer and the body, then answers the page. Runs on the network thread.
class ToPage final : public FetchReceiver {
 public:
  ToPage(std::shared_ptr<PageCall> call, std::shared_ptr<HttpState> state, ResponseType type,
         std::function<void()> done)
      : call_(std::move(call)), state_(std::move(state)), type_(type), done_(std::move(done)) {}
  ~ToPage() override { state_->held -= body_.size(); }
  ToPage(const ToPage&) = delete;
  ToPage& operator=(const ToPage&) = delete;

  Status begin(const FetchAnswer& answer) override {
    answer_ = answer;
    return {};
  }

  Status write(std::span<const char> data) override {
    if (body_.size() + data.size() > kMaxBodyBytes)
      return Status::fail("the response body is larger than the 32 MiB a request may hold");
    if (state_->held.fetch_add(data.size()) + data.size() > kMaxBodyBytesInAll) {
      state_->held -= data.size();
      return Status::fail(
          "the responses under way hold more than the 256 MiB all requests together may hold");
    }
    body_.append(data.data(), data.size());
    return {};
  }

  void finish(Status outcome) override {
    if (done_) done_();
    if (!outcome) return call_->reject(outcome.error().message);
    auto value = response();
    if (!value) return call_->reject(value.error().message);
    call_->resolve(value.value());
  }

 private:
  Result<json> response() {
    json headers = json::object();
    for (const auto& [name, value] : answer_.headers) {
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      });
      auto& slot = headers[key];
      slot = slot.is_null() ? json(value) : json(slot.get<std::string>() + ", " + value);
    }
    json body;
    switch (type_) {
      case ResponseType::Text:
        body = body_;  // invalid UTF-8 reaches the page as U+FFFD
        break;
      case ResponseType::Bytes:
        body = to_bytes_value(body_);
        break;
      case ResponseType::Json:
        if (json_depth(body_) > kMaxJsonDepth)
          return Error{"the response body nests deeper than 512 levels"};
        body = json::parse(body_, nullptr, false);
        if (body.is_discarded()) return Error{"the response body is not JSON"};
        break;
    }
    return json{{"status", answer_.status},
                {"statusText", answer_.status_text},
                {"ok", answer_.status >= 200 && answer_.status <= 299},
                {"url", answer_.url},
                {"headers", std::move(headers)},
                {"body", std::move(body)}};
  }

  std::shared_ptr<PageCall> call_;
  std::shared_ptr<HttpState> state_;
  ResponseType type_;
  std::function<void()> done_;
  FetchAnswer answer_;
  std::string body_;
};

// Sends a checked request and answers the page when it ends. With a client, the transfer is
// filed under it until it ends, so that dropping the client stops it.
Result<json> send(OperationCall& oc, Request request, std::optional<uint64_t> client_id) {
  auto state = state_of(oc.call.app());
  if (!state->scope.allows(request.given_url))
    return Error{std::string(kUrlNotAllowed) + request.given_url};
  auto url = parse_fetch_url(request.given_url);
  if (!url) return url.error();
  request.fetch.url = std::move(url).value();
  request.fetch.check_redirect = [state](const std::string& next) -> Status {
    if (!state->scope.allows(next)) return Status::fail(std::string(kUrlNotAllowed) + next);
    return {};
  };
  auto shared = shared_http_client(oc.call.app());
  if (!shared) return shared.error();
  const std::shared_ptr<HttpClient> client = std::move(shared).value();

  auto call = std::make_shared<PageCall>(std::move(oc.call));
  if (!client_id) {
    client->send(std::move(request.fetch),
                 std::make_unique<ToPage>(call, state, request.response_type, nullptr));
    return json(nullptr);
  }
  // The registry's lock is held from the client's look-up until the transfer is filed, so the
  // transfer's end, which unfiles it under the same lock, always comes after.
  auto id = std::make_shared<TransferId>(0);
  std::lock_guard lock(state->mutex);
  auto found = state->clients.find(*client_id);
  if (found == state->clients.end()) {
    call->reject("no HTTP client " + std::to_string(*client_id) + ": it was dropped or never made");
    return json(nullptr);
  }
  auto done = [state, id, owner = *client_id] {
    std::lock_guard unfile(state->mutex);
    if (auto it = state->clients.find(owner); it != state->clients.end())
      it->second.running.erase(*id);
  };
  *id = client->send(std::move(request.fetch),
                     std::make_unique<ToPage>(call, state, request.response_type, done));
  found->second.running.insert(*id);
  return json(nullptr);
}

Result<json> fetch(OperationCall& oc) {
  std::string url = oc.args.text("url");
  Request request = read_request(oc.args.object("options"), std::move(url), Defaults{});
  return send(oc, std::move(request), std::nullopt);
}

uint64_t client_id(const Args& args) {
  return static_cast<uint64_t>(args.integer("client", 1, int64_t{1} << 52));
}

Result<json> create_client(OperationCall& oc) {
  Defaults defaults = read_defaults(oc.args.object("options"));
  auto state = state_of(oc.call.app());
  std::lock_guard lock(state->mutex);
  if (state->clients.size() >= kMaxClients)
    return Error{"too many HTTP clients (1024): drop one first"};
  const uint64_t id = ++state->last_client;
  state->clients.emplace(id, HttpState::Client{std::move(defaults), {}});
  return json(id);
}

Result<json> request(OperationCall& oc) {
  const uint64_t id = client_id(oc.args);
  const Args options = oc.args.object("options");
  std::string url = options.text("url");
  auto state = state_of(oc.call.app());
  Defaults defaults;
  {
    std::lock_guard lock(state->mutex);
    auto found = state->clients.find(id);
    if (found == state->clients.end())
      return Error{"no HTTP client " + std::to_string(id) + ": it was dropped or never made"};
    defaults = found->second.defaults;
  }
  Request r = read_request(options, std::move(url), defaults);
  return send(oc, std::move(r), id);
}

Result<json> drop_client(OperationCall& oc) {
  const uint64_t id = client_id(oc.args);
  auto state = state_of(oc.call.app());
  std::unordered_set<TransferId> running;
  {
    std::lock_guard lock(state->mutex);
    auto found = state->clients.find(id);
    if (found == state->clients.end())
      return Error{"no HTTP client " + std::to_string(id) + ": it was dropped or never made"};
    running = std::move(found->second.running);
    state->clients.erase(found);
  }
  if (!running.empty()) {
    auto client = shared_http_client(oc.call.app());
    if (!client) return client.error();
    for (TransferId transfer : running)
      client.value()->cancel(transfer, "the request was cancelled: its HTTP client was dropped");
  }
  return json(nullptr);
}

}  // namespace

void add_http_module(OperationTable& table) {
  table.push_back({"http|fetch", RunOn::Worker, fetch});
  table.push_back({"http|create_client", RunOn::Worker, create_client});
  table.push_back({"http|request", RunOn::Worker, request});
  table.push_back({"http|drop_client", RunOn::Worker, drop_client});
}

}  // namespace shell::gtk
