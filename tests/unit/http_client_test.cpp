// The network thread against real loopback servers: what a redirect does to a request's method
// and header fields, the redirect check, and a transfer stopped by cancel.
#include "shell/sys/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "support/http_server.h"

namespace shell {
namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

// What one transfer produced: the status from begin, every body chunk in order, and the final
// Status.
struct Outcome {
  long status = 0;
  std::string body;
  Status finished;
};

// Records a transfer and hands the record to a waiting future. finish moves outcome_ into the
// promise, which can be fulfilled only once, so finish must be the client's last call on this
// receiver.
class Collect final : public FetchReceiver {
 public:
  explicit Collect(std::promise<Outcome> done) : done_(std::move(done)) {}
  Status begin(const FetchAnswer& answer) override {
    outcome_.status = answer.status;
    return {};
  }
  Status write(std::span<const char> data) override {
    outcome_.body.append(data.data(), data.size());
    return {};
  }
  void finish(Status outcome) override {
    outcome_.finished = std::move(outcome);
    done_.set_value(std::move(outcome_));
  }

 private:
  std::promise<Outcome> done_;
  Outcome outcome_;
};

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create();
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// Sends the request and blocks until the receiver's finish fulfils the promise, allowing up to 60
// seconds.
Outcome run(HttpClient& client, FetchRequest request) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  client.send(std::move(request), std::make_unique<Collect>(std::move(promise)));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

std::string base(const HttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// Worked outcomes: 303 turns every method but HEAD into GET. 301 and 302 turn POST into GET, but
// 301 keeps PUT, and 307 and 308 keep the method. Where the method changes, the body is dropped
// along with its Content-Type and Content-Length.
TEST(HttpClient, RedirectsChangeTheMethodAsBrowsersDo) {
  const struct {
    const char* method;
    int status;
    const char* then;
    bool body_kept;
  } cases[] = {
      {"POST", 303, "GET", false}, {"PUT", 303, "GET", false},    {"HEAD", 303, "HEAD", false},
      {"POST", 302, "GET", false}, {"POST", 301, "GET", false},   {"PUT", 301, "PUT", true},
      {"POST", 307, "POST", true}, {"PATCH", 308, "PATCH", true},
  };
  // Each case gets a new server, so requests() holds only this case's first request and the one
  // after the redirect.
  for (const auto& c : cases) {
    HttpServer server([&c](const HttpRequest& r) {
      // A relative Location, so the second request goes back to this same server.
      if (r.target == "/start") return HttpResponse{c.status, {{"Location", "/next"}}, ""};
      return HttpResponse{200, {}, "done"};
    });
    auto client = make_client();
    FetchRequest request{base(server) + "/start"};
    request.method = c.method;
    // HEAD carries no body, so only the other methods get the payload and the two header fields.
    if (std::string(c.method) != "HEAD") {
      request.body = "payload";
      request.headers = {{"Content-Type", "text/plain"}, {"X-Kept", "1"}};
    }
    const Outcome out = run(*client, request);
    ASSERT_TRUE(out.finished.ok())
        << c.method << " " << c.status << ": " << out.finished.error().message;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    const HttpRequest& next = seen[1];
    EXPECT_EQ(next.method, c.then) << c.method << " " << c.status;
    EXPECT_EQ(next.header("content-type").has_value(), c.body_kept) << c.method << " " << c.status;
    // 'payload' is 7 bytes; a dropped body shows as no Content-Length, read here as '0'.
    EXPECT_EQ(next.header("content-length").value_or("0"), c.body_kept ? "7" : "0")
        << c.method << " " << c.status;
    if (std::string(c.method) != "HEAD") {
      // A header field unrelated to the body survives every redirect.
      EXPECT_EQ(next.header("x-kept"), "1");
    }
  }
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  HttpServer other([](const HttpRequest&) { return HttpResponse{200, {}, "other"}; });
  const std::string elsewhere = base(other) + "/end";
  HttpServer first([&elsewhere](const HttpRequest& r) {
    if (r.target == "/same") return HttpResponse{302, {{"Location", "/cross"}}, ""};
    if (r.target == "/cross") return HttpResponse{302, {{"Location", elsewhere}}, ""};
    return HttpResponse{404, {}, ""};
  });
  auto client = make_client();
  FetchRequest request{base(first) + "/same"};
  request.headers = {{"Authorization", "Bearer t"}, {"Cookie", "a=1"}, {"X-Other", "o"}};
  const Outcome out = run(*client, request);
  ASSERT_TRUE(out.finished.ok()) << out.finished.error().message;
  EXPECT_EQ(out.body, "other");
  const auto at_first = first.requests();
  ASSERT_EQ(at_first.size(), 2u);
  EXPECT_EQ(at_first[1].header("authorization"), "Bearer t") << "same origin keeps it";
  const auto at_other = other.requests();
  ASSERT_EQ(at_other.size(), 1u);
  // Authorization and Cookie are dropped once the redirect leaves the origin, while a plain header
  // field still travels.
  EXPECT_EQ(at_other[0].header("authorization"), std::nullopt);
  EXPECT_EQ(at_other[0].header("cookie"), std::nullopt);
  EXPECT_EQ(at_other[0].header("x-other"), "o");
}

TEST(HttpClient, ARefusedRedirectTargetIsNeverAsked) {
  HttpServer other([](const HttpRequest&) { return HttpResponse{200, {}, "other"}; });
  const std::string elsewhere = base(other) + "/end";
  HttpServer first([&elsewhere](const HttpRequest&) {
    return HttpResponse{302, {{"Location", elsewhere}}, ""};
  });
  auto client = make_client();
  FetchRequest request{base(first) + "/"};
  std::string asked;
  // The callback receives the absolute target URL. Its failure ends the transfer with its own
  // message before any request reaches that target.
  request.check_redirect = [&asked](const std::string& url) {
    asked = url;
    return Status::fail("not there: " + url);
  };
  const Outcome out = run(*client, request);
  ASSERT_FALSE(out.finished.ok());
  EXPECT_EQ(out.finished.error().message, "not there: " + elsewhere);
  EXPECT_EQ(asked, elsewhere);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, CancelStopsATransferWaitingForItsAnswer) {
  HttpServer slow([](const HttpRequest&) {
    HttpResponse r{200, {}, "late"};
    // The answer is held back 30 seconds, beyond the 20 allowed below, so a timely finish can only
    // come from cancel.
    r.delay = std::chrono::seconds(30);
    return r;
  });
  auto client = make_client();
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  const TransferId id =
      client->send({base(slow) + "/"}, std::make_unique<Collect>(std::move(promise)));
  // Once the server has the request, the transfer is under way.
  for (int i = 0; i < 600 && slow.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(slow.requests().empty());
  // cancel's text becomes the message of the failed Status handed to finish, and no body has been
  // written by then.
  client->cancel(id, "stopped");
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Outcome out = future.get();
  ASSERT_FALSE(out.finished.ok());
  EXPECT_EQ(out.finished.error().message, "stopped");
  EXPECT_EQ(out.body, "");
}

}  // namespace
}  // namespace shell
