#include "app/downloads/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/downloads/messages.h"
#include "app/downloads/toast.h"
#include "shell/sys/http_client.h"
#include "support/fake_backend.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;
using fakes::FakeBackend;
using fakes::FakeWindow;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string toast(DownloadMessage which) {
  return toast_script(download_message(which));
}

// Addresses are read as a browser reads them before anything is sent.
TEST(FetchAddress, ReadLikeABrowser) {
  struct Case {
    std::string text;
    std::string result;  // the address sent, or the error text
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {" http://a.b/c d?x y#part\n", "http://a.b/c%20d?x%20y"},
      {"http:\\\\a.b\\c", "http://a.b/c"},
      {"https://[0:0::1]:443/x", "https://[::1]/x"},
      {"http://u:p@h:0080/", "http://u:p@h/"},
      {"http://ex%61mple.com/", "http://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://h:/x", "http://h/x"},
      {"files/a.zip", "relative URL without a base"},
      {"//h/x", "relative URL without a base"},
      {"http://@/x", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%2Fb/", "invalid domain character"},
      {"ftp://h/x", "Network Error: URL scheme \"ftp\" is not supported"},
      {"javascript:alert(1)", "Network Error: URL scheme \"javascript\" is not supported"},
  };
  for (const auto& c : cases) {
    const auto url = shell::parse_fetch_url(c.text);
    EXPECT_EQ(url ? url.value() : url.error().message, c.result) << c.text;
  }
}

class Downloads : public testing::Test {
 protected:
  void SetUp() override {
    downloads_ = root_ / "Downloads";
    fs::create_directory(downloads_);
    setenv("XDG_DOWNLOAD_DIR", downloads_.c_str(), 1);
    for (const char* name : kProxyVariables) unsetenv(name);
    unsetenv("LANG");
  }
  void TearDown() override { EXPECT_TRUE(core_->loop().settle()); }

  // Answers by path: /text/<body>, /status/<code> (an HTML page), /bare/<code> (no body),
  // /redirect/<n> (a chain of n redirects, each with a body of its own), /to-localhost/<path> (a
  // redirect to the same port under the name localhost), /unsized/<body> (no length: the body
  // ends with the connection), /endless (a body without end), /gate (held until two requests are
  // in), /named/<anything> (the body "named", with the Content-Disposition header that
  // dispositions_ holds for the whole target, if any). Any absolute-form target, as sent to a
  // proxy, gets "via proxy".
  HttpResponse answer(const HttpRequest& request) {
    const std::string& t = request.target;
    auto after = [&](std::string_view prefix) { return t.substr(prefix.size()); };
    if (t.starts_with("http://")) return {.body = "via proxy " + t};
    if (t.starts_with("/text/")) return {.body = after("/text/")};
    if (t.starts_with("/named/")) {
      HttpResponse named{.body = "named"};
      if (auto it = dispositions_.find(t); it != dispositions_.end())
        named.headers = {{"Content-Disposition", it->second}};
      return named;
    }
    if (t.starts_with("/unsized/")) return {.body = after("/unsized/"), .send_length = false};
    if (t.starts_with("/status/"))
      return {.status = std::stoi(after("/status/")), .body = "<html>page " + after("/status/")};
    if (t.starts_with("/bare/")) return {.status = std::stoi(after("/bare/"))};
    if (t.starts_with("/redirect/")) {
      const int left = std::stoi(after("/redirect/"));
      if (left == 0) return {.body = "end of the chain"};
      return {.status = 302,
              .headers = {{"Location", "/redirect/" + std::to_string(left - 1)}},
              .body = "moved"};
    }
    if (t.starts_with("/to-localhost/"))
      return {.status = 302,
              .headers = {{"Location", "http://localhost:" + std::to_string(server_.port()) + "/" +
                                           after("/to-localhost/")}}};
    if (t == "/endless") return {.pattern_size = UINT64_MAX, .send_length = false};
    if (t == "/gate") {
      gate_.arrive_and_wait();
      return {.body = "the whole archive"};
    }
    return {.status = 500};
  }

  shell::AppHandle app() const { return shell::AppHandle(core_); }

  // A new main window for each call, so that its toasts can be told apart.
  std::shared_ptr<FakeWindow> new_window() {
    auto window = std::make_shared<FakeWindow>("wevo");
    window->cookies = cookies_;
    return core_->add_window(window);
  }

  struct Call {
    std::shared_ptr<FakeWindow> window;
    std::future<shell::Status> answer;
  };

  Call start_fetch(std::string url, std::string filename) {
    Call call{new_window(), {}};
    auto promise = std::make_shared<std::promise<shell::Status>>();
    call.answer = promise->get_future();
    download_file(app(), {std::move(url), std::move(filename)},
                  [promise](shell::Status s) { promise->set_value(std::move(s)); });
    return call;
  }

  // Waits for the answer; a minute at most, so that a fault cannot hang the run.
  static shell::Status answer_of(Call& call) {
    if (call.answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
      return shell::Status::fail("no answer");
    return call.answer.get();
  }

  shell::Status fetch(std::string url, std::string filename,
                      std::shared_ptr<FakeWindow>* window = nullptr) {
    Call call = start_fetch(std::move(url), std::move(filename));
    if (window) *window = call.window;
    return answer_of(call);
  }

  shell::Status save_bytes(std::string filename, std::vector<uint8_t> bytes,
                           std::shared_ptr<FakeWindow>* window = nullptr) {
    auto w = new_window();
    if (window) *window = w;
    std::optional<shell::Status> outcome;
    download_file_by_binary(app(), {std::move(filename), std::move(bytes)},
                            [&](shell::Status s) { outcome = std::move(s); });
    return outcome ? *outcome : shell::Status::fail("no answer");
  }

  // Name to content of every entry in the download folder.
  std::map<std::string, std::string> saved() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(downloads_))
      files[entry.path().filename().string()] = read_file(entry.path());
    return files;
  }

  static std::vector<std::string> toasts(bool success) {
    return {toast(DownloadMessage::Start),
            toast(success ? DownloadMessage::Success : DownloadMessage::Failure)};
  }

  testing_support::TempDir temp_{"orsel-downloads"};
  const fs::path& root_ = temp_.path();
  fs::path downloads_;
  std::vector<shell::Cookie> cookies_;  // what each new main window's web view holds
  std::map<std::string, std::string> dispositions_;
  std::latch gate_{2};
  std::shared_ptr<FakeBackend> core_ = std::make_shared<FakeBackend>();
  HttpServer server_{[this](const HttpRequest& r) { return answer(r); }};
};

TEST_F(Downloads, SavesExactlyWhatTheServerAnswers) {
  struct Case {
    std::string path;
    std::string filename;
    std::string content;
  };
  const Case cases[] = {
      {"/text/report%20body", "report.pdf", "report%20body"},
      {"/status/302", "no-location.html", "<html>page 302"},  // a redirect to nowhere is an answer
      {"/status/399", "odd.html", "<html>page 399"},
      {"/text/", "empty.txt", ""},
      {"/unsized/no-length", "unsized.bin", "no-length"},
      {"/redirect/9", "chain.txt", "end of the chain"},
  };
  std::map<std::string, std::string> expected;
  for (const auto& c : cases) {
    std::shared_ptr<FakeWindow> window;
    const shell::Status status = fetch(server_.url(c.path), c.filename, &window);
    EXPECT_TRUE(status.ok()) << c.path << ": " << (status ? "" : status.error().message);
    EXPECT_EQ(window->scripts(), toasts(true)) << c.path;
    expected[c.filename] = c.content;
  }
  EXPECT_EQ(saved(), expected);

  // What reaches the server: accept */*, and nothing of the user's.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("accept"), "*/*");
    for (const char* name : {"user-agent", "cookie", "authorization", "referer"})
      EXPECT_FALSE(request.header(name)) << name << " sent for " << request.target;
  }
}

TEST_F(Downloads, FailuresShowTheFailureToastAndWriteNothing) {
  struct Case {
    std::string url;
    std::string filename;
    std::string error;  // exact, or a beginning when it ends in "..."
  };
  const std::string good = server_.url("/text/x");
  const Case cases[] = {
      {"files/a.zip", "a.zip", "relative URL without a base"},
      {"data:text/plain,hello", "a.txt", "Network Error: ..."},
      {"file:///etc/hostname", "hostname", "Network Error: ..."},
      {"blob:" + good, "b.bin", "Network Error: ..."},
      {"http://:8080/x", "x", "empty host"},
      {"http://127.0.0.1:65536/x", "x", "invalid port number"},
      {"http://127.0.0.1:8o/x", "x", "invalid port number"},
      {"http://[::1/x", "x", "invalid IPv6 address"},
      {"http://127.0.0.1:1/x", "refused.bin", "Network Error: ..."},
      {server_.url("/redirect/10"), "chain.txt", "Network Error: ..."},
      {server_.url("/status/404"), "missing.html",
       "Network Error: the server answered with HTTP status 404"},
      {server_.url("/bare/410"), "gone.html",
       "Network Error: the server answered with HTTP status 410"},
      {server_.url("/status/500"), "error.html",
       "Network Error: the server answered with HTTP status 500"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<FakeWindow> window;
    testing::internal::CaptureStderr();
    const shell::Status status = fetch(c.url, c.filename, &window);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok()) << c.url << " " << c.filename;
    const std::string& message = status.error().message;
    if (c.error.ends_with("..."))
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3))) << message;
    else
      EXPECT_EQ(message, c.error);
    EXPECT_EQ(window->scripts(), toasts(false)) << c.url << " " << c.filename;
    // The toast cannot tell why; the standard error stream does.
    EXPECT_EQ(said, "Download of \"" + c.filename + "\" failed: " + message + "\n");
  }
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  // Unreadable addresses never reach the network; the 10 redirects and the three error answers
  // do.
  for (const auto& request : server_.requests())
    EXPECT_TRUE(request.target.starts_with("/redirect/") ||
                request.target.starts_with("/status/") || request.target.starts_with("/bare/"))
        << request.target;
  EXPECT_EQ(server_.requests().size(), 13u);
}

// A page's name is made into one entry of the folder, as a browser makes it, on both commands:
// nothing a page names fails or reaches outside the folder.
TEST_F(Downloads, PageNamesAreMendedNeverRefused) {
  const std::string cjk = "\xE6\x8A\xA5";  // one character of three bytes
  std::string hundred_cjk;
  for (int i = 0; i < 100; ++i) hundred_cjk += cjk;
  std::string eighty_three_cjk;
  for (int i = 0; i < 83; ++i) eighty_three_cjk += cjk;
  struct Case {
    std::string filename;
    std::string saved_as;
  };
  const Case cases[] = {
      {"export-2024-05-12T10:20:30.000Z.xlsx", "export-2024-05-12T10_20_30.000Z.xlsx"},
      {"invoice 12/05/2024.pdf", "invoice 12_05_2024.pdf"},
      {"../escape.txt", ".._escape.txt"},
      {"..\\other.txt", ".._other.txt"},
      {"c:x.txt", "c_x.txt"},
      {hundred_cjk + ".txt", eighty_three_cjk + ".txt"},
      {"", "download"},
      {"..", "download-1"},
      {". .", "download-2"},
  };
  for (bool by_binary : {false, true}) {
    for (const auto& c : cases) {
      std::shared_ptr<FakeWindow> window;
      const shell::Status status = by_binary ? save_bytes(c.filename, {'b'}, &window)
                                             : fetch(server_.url("/text/f"), c.filename, &window);
      EXPECT_TRUE(status.ok()) << c.filename << ": " << (status ? "" : status.error().message);
      EXPECT_EQ(window->scripts(), toasts(true)) << c.filename;
    }
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) expected[c.saved_as] = by_binary ? "b" : "f";
    EXPECT_EQ(saved(), expected) << (by_binary ? "bytes" : "fetch");
    for (const auto& entry : fs::directory_iterator(downloads_)) fs::remove(entry.path());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(Downloads, TakenNamesAreNeverTouched) {
  std::ofstream(downloads_ / "report.pdf") << "old report";
  std::ofstream(downloads_ / "download") << "old download";
  EXPECT_TRUE(fetch(server_.url("/text/new%20report"), "report.pdf").ok());
  EXPECT_TRUE(save_bytes("download", {'n', 'e', 'w'}).ok());
  EXPECT_TRUE(save_bytes("report.pdf", {}).ok());
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"report.pdf", "old report"},
                                                         {"report-1.pdf", "new%20report"},
                                                         {"report-2.pdf", ""},
                                                         {"download", "old download"},
                                                         {"download-1", "new"}}));
}

// The page names a file by the address's last segment when the link gives no name of its own;
// for "/download?file=x.pdf" that is "download", and the answer knows better.
TEST_F(Downloads, TheAnswersNameReplacesTheAddressesLastSegmentOnly) {
  std::ofstream(downloads_ / "taken.pdf") << "planted";
  struct Case {
    std::string path;         // of the address the page sends
    std::string filename;     // as the page sends it
    std::string disposition;  // "" for none
    std::string saved_as;
  };
  const Case cases[] = {
      {"/named/download?file=x.pdf", "download", "attachment; filename=\"x.pdf\"", "x.pdf"},
      {"/named/download?file=taken.pdf", "download", "attachment; filename=taken.pdf",
       "taken-1.pdf"},
      {"/named/euro", "euro",
       "attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt",
       "\xE2\x82\xAC rates.txt"},
      // The page reads the address as a browser does: a blank in the path is sent escaped.
      {"/named/with blank", "with%20blank", "attachment; filename=\"blank.txt\"", "blank.txt"},
      {"/named/sub/dir", "dir", "attachment; filename=\"../../up.txt\"", ".._.._up.txt"},
      // A link's own download name stays, and so does the segment when the answer names nothing
      // that can be a file's name.
      {"/named/report", "mine.txt", "attachment; filename=\"theirs.txt\"", "mine.txt"},
      {"/named/bare", "bare", "attachment", "bare"},
      {"/named/dots", "dots", "attachment; filename=\"..\"", "dots"},
      {"/named/plain", "plain", "", "plain"},
  };
  std::map<std::string, std::string> expected{{"taken.pdf", "planted"}};
  for (const auto& c : cases) {
    const std::string url = server_.url(c.path);
    const std::string sent = shell::parse_fetch_url(url).value().substr(server_.url("").size());
    if (!c.disposition.empty()) dispositions_[sent] = c.disposition;
    std::shared_ptr<FakeWindow> window;
    const shell::Status status = fetch(url, c.filename, &window);
    EXPECT_TRUE(status.ok()) << c.path << ": " << (status ? "" : status.error().message);
    EXPECT_EQ(window->scripts(), toasts(true)) << c.path;
    expected[c.saved_as] = "named";
  }
  EXPECT_EQ(saved(), expected);
}

TEST_F(Downloads, SavesOfOneNameAtOnceAllLand) {
  // The server answers neither until both have asked, so both look for a free name at once.
  Call first = start_fetch(server_.url("/gate"), "a.zip");
  Call second = start_fetch(server_.url("/gate"), "a.zip");
  EXPECT_TRUE(answer_of(first).ok());
  EXPECT_TRUE(answer_of(second).ok());
  EXPECT_EQ(first.window->scripts(), toasts(true));
  EXPECT_EQ(second.window->scripts(), toasts(true));
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"a.zip", "the whole archive"},
                                                         {"a-1.zip", "the whole archive"}}));

  // Ten saves of handed-over bytes under one name, from ten threads at once.
  std::vector<std::future<shell::Status>> saves;
  std::latch ready(10);
  for (int i = 0; i < 10; ++i)
    saves.push_back(std::async(std::launch::async, [&, i] {
      ready.arrive_and_wait();
      return save_bytes("same.txt", {static_cast<uint8_t>('0' + i)});
    }));
  for (auto& save : saves) EXPECT_TRUE(save.get().ok());
  std::string contents;
  for (const auto& [name, content] : saved()) {
    if (!name.starts_with("same")) continue;
    EXPECT_TRUE(name == "same.txt" || (name.starts_with("same-") && name.size() == 10)) << name;
    contents += content;
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, "0123456789");
}

TEST_F(Downloads, LinkPlantedAtTheTargetIsNotFollowed) {
  fs::create_symlink(root_ / "victim.txt", downloads_ / "link.txt");  // dangling
  for (bool by_binary : {false, true}) {
    std::shared_ptr<FakeWindow> window;
    const shell::Status status = by_binary ? save_bytes("link.txt", {'x'}, &window)
                                           : fetch(server_.url("/text/x"), "link.txt", &window);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(window->scripts(), toasts(true));
  }
  EXPECT_FALSE(fs::exists(root_ / "victim.txt"));
  EXPECT_TRUE(fs::is_symlink(downloads_ / "link.txt"));
  EXPECT_EQ(read_file(downloads_ / "link-1.txt"), "x");
  EXPECT_EQ(read_file(downloads_ / "link-2.txt"), "x");
}

TEST_F(Downloads, ProxiesFromEitherCase) {
  // The target has nothing listening: only a proxy can answer.
  const std::string target = "http://localhost:1/file.txt";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool via_proxy;
  };
  const std::string proxy = server_.url("");
  const Case cases[] = {
      {{{"HTTP_PROXY", proxy}}, true},
      {{{"http_proxy", proxy}}, true},
      {{{"ALL_PROXY", proxy}}, true},
      {{{"HTTPS_PROXY", proxy}}, false},  // for https addresses only
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", "localhost"}}, false},
      {{{"http_proxy", proxy}, {"no_proxy", "localhost"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    const std::string name = "file-" + std::to_string(n++) + ".txt";
    const shell::Status status = fetch(target, name);
    EXPECT_EQ(status.ok(), c.via_proxy) << c.env[0].first;
    if (c.via_proxy) {
      EXPECT_EQ(saved()[name], "via proxy " + target);
    }
  }
}

TEST_F(Downloads, TheWebViewsCookiesGoWhereTheyApply) {
  cookies_ = {
      {.name = "session", .value = "abc", .domain = "127.0.0.1", .path = "/"},
      {.name = "scoped", .value = "x", .domain = "127.0.0.1", .path = "/elsewhere"},
      {.name = "other", .value = "y", .domain = "example.com", .path = "/"},
  };
  ASSERT_TRUE(fetch(server_.url("/text/members"), "members.txt").ok());
  // Another host in the chain gets none of them.
  ASSERT_TRUE(fetch(server_.url("/to-localhost/text/moved"), "moved.txt").ok());
  std::map<std::string, std::optional<std::string>> sent;
  for (const auto& request : server_.requests()) sent[request.target] = request.header("cookie");
  EXPECT_EQ(sent, (std::map<std::string, std::optional<std::string>>{
                      {"/text/members", "session=abc"},
                      {"/to-localhost/text/moved", "session=abc"},
                      {"/text/moved", std::nullopt}}));
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"members.txt", "members"},
                                                         {"moved.txt", "moved"}}));
}

// Peak resident memory of this process since the last reset, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Downloads, AnEndlessBodyFillingTheDiskEndsWithTheFailureToastAndNoFile) {
  // A file-size limit stands in for a disk that fills up; the body arrives far faster than any
  // memory limit could hold it, and goes to disk as it comes.
  rlimit saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  const rlimit disk{rlim_t{256} << 20, saved_limit.rlim_max};
  const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &disk), 0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_kib();

  std::shared_ptr<FakeWindow> window;
  testing::internal::CaptureStderr();
  const shell::Status status = fetch(server_.url("/endless"), "endless.bin", &window);
  const long grown = peak_kib() - before;
  const std::string said = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, saved_signal);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "File too large");
  // The toast cannot tell why; the standard error stream does.
  EXPECT_EQ(said, "Download of \"endless.bin\" failed: File too large\n");
  EXPECT_EQ(window->scripts(), toasts(false));
  EXPECT_TRUE(saved().empty());  // hidden entries included
  EXPECT_LT(grown, 64 << 10) << "KiB more at the peak";
}

TEST_F(Downloads, TheFolderIsMadeBeforeAnyRequestAndNamesAreMadeSafe) {
  setenv("XDG_DOWNLOAD_DIR", (root_ / "new" / "Downloads").c_str(), 1);
  EXPECT_TRUE(fetch(server_.url("/text/landed"), "landed.txt").ok());
  EXPECT_EQ(read_file(root_ / "new" / "Downloads" / "landed.txt"), "landed");

  std::ofstream(root_ / "plain-file") << "x";
  const fs::path blocked = root_ / "plain-file" / "Downloads";
  setenv("XDG_DOWNLOAD_DIR", blocked.c_str(), 1);
  const size_t requests = server_.requests().size();
  std::shared_ptr<FakeWindow> window;
  const shell::Status status = fetch(server_.url("/text/x"), "x.txt", &window);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "Can't create download folder " + blocked.string() + ": Not a directory");
  EXPECT_EQ(window->scripts(), toasts(false));
  EXPECT_EQ(server_.requests().size(), requests);

  // The page's names: direction controls cannot disguise the type, and the longest name can be
  // saved again and again.
  setenv("XDG_DOWNLOAD_DIR", downloads_.c_str(), 1);
  const std::string longest = std::string(251, 'n') + ".txt";
  EXPECT_TRUE(save_bytes("r\xC3\xA9s\xE2\x80\xAEgnp.exe", {'1'}).ok());
  EXPECT_TRUE(fetch(server_.url("/text/2"), "tab\there.txt").ok());
  EXPECT_TRUE(save_bytes(longest, {'3'}).ok());
  EXPECT_TRUE(fetch(server_.url("/text/4"), longest).ok());
  EXPECT_TRUE(save_bytes(longest, {'5'}).ok());
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"r\xC3\xA9s_gnp.exe", "1"},
                                                         {"tab_here.txt", "2"},
                                                         {longest, "3"},
                                                         {std::string(249, 'n') + "-1.txt", "4"},
                                                         {std::string(249, 'n') + "-2.txt", "5"}}));
}

TEST_F(Downloads, ChineseToastsUnderAChineseLang) {
  setenv("LANG", "zh_CN.UTF-8", 1);
  std::shared_ptr<FakeWindow> good, bad;
  EXPECT_TRUE(fetch(server_.url("/text/x"), "x.txt", &good).ok());
  EXPECT_FALSE(fetch("files/a.zip", "a.zip", &bad).ok());
  const std::string start =
      "wevoToast(\"\xE5\xBC\x80\xE5\xA7\x8B\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD~\");";
  EXPECT_EQ(good->scripts(), (std::vector<std::string>{start, toast(DownloadMessage::Success)}));
  EXPECT_EQ(bad->scripts(), (std::vector<std::string>{start, toast(DownloadMessage::Failure)}));
  EXPECT_NE(good->scripts()[1].find("\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F"),
            std::string::npos);
}

TEST_F(Downloads, BytesAreSavedUnchanged) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  std::shared_ptr<FakeWindow> window;
  EXPECT_TRUE(save_bytes("all.bin", all, &window).ok());
  EXPECT_EQ(window->scripts(), toasts(true));
  EXPECT_TRUE(save_bytes("none.bin", {}).ok());
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{
                         {"all.bin", std::string(all.begin(), all.end())}, {"none.bin", ""}}));
}

TEST_F(Downloads, EndsWithoutAnswerWhenTheWindowOrTheLoopIsGone) {
  // No main window: nothing at all happens.
  std::atomic<bool> answered = false;
  download_file(app(), {server_.url("/text/x"), "a.txt"}, [&](shell::Status) { answered = true; });
  download_file_by_binary(app(), {"b.txt", {'b'}}, [&](shell::Status) { answered = true; });
  EXPECT_FALSE(answered);

  // The start toast cannot be handed over: nothing is fetched or written.
  auto window = new_window();
  window->fail_evaluations_after(0);
  download_file(app(), {server_.url("/text/x"), "c.txt"}, [&](shell::Status) { answered = true; });
  download_file_by_binary(app(), {"d.txt", {'d'}}, [&](shell::Status) { answered = true; });
  EXPECT_FALSE(answered);
  EXPECT_EQ(window->scripts().size(), 2u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(saved().empty());

  // The closing toast cannot be handed over: the file is saved, the call stays unanswered.
  for (bool by_binary : {true, false}) {
    window = new_window();
    window->fail_evaluations_after(1);
    if (by_binary) {
      download_file_by_binary(app(), {"e.txt", {'e'}}, [&](shell::Status) { answered = true; });
    } else {
      download_file(app(), {server_.url("/text/f"), "f.txt"},
                    [&](shell::Status) { answered = true; });
      ASSERT_TRUE(window->wait_for_scripts(2));
      ASSERT_TRUE(core_->loop().settle());  // the task that tried the closing toast has ended
    }
    EXPECT_EQ(window->scripts().size(), 2u);
  }
  EXPECT_FALSE(answered);
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{{"e.txt", "e"}, {"f.txt", "f"}}));
}

}  // namespace
}  // namespace orsel
