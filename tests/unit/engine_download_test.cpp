// The web engine's downloads as the application takes them: the name, and the file that appears
// in the download folder only when complete, never over an existing one.
#include "app/downloads/engine_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/downloads/content_disposition.h"
#include "app/downloads/messages.h"
#include "app/downloads/toast.h"
#include "shell/refetch.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;
using fakes::FakeWindow;

TEST(ContentDisposition, ExtendedNameBeforePlainName) {
  struct Case {
    std::string header;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {R"(attachment; filename="x.txt")", "x.txt"},
      {"attachment; filename=x.txt", "x.txt"},
      {"attachment;filename = x.txt ; size=3", "x.txt"},
      {R"(attachment; filename="a \"q\" \\ b.txt")", R"(a "q" \ b.txt)"},
      {R"(attachment; filename="a;b.txt")", "a;b.txt"},
      {"attachment; FILENAME=up.txt", "up.txt"},
      {R"(attachment; filename="plain.txt"; filename*=UTF-8''%E2%82%AC%20rates.txt)",
       "\xE2\x82\xAC rates.txt"},
      {R"(attachment; filename*=utf-8'en'na%C3%AFve.txt; filename="naive.txt")",
       "na\xC3\xAFve.txt"},
      {"attachment; filename*=ISO-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
      // Unreadable extended names give way to the plain one.
      {R"(attachment; filename*=UTF-8''%FF.txt; filename="ok.txt")", "ok.txt"},
      {R"(attachment; filename*=UTF-8''%4.txt; filename="ok.txt")", "ok.txt"},
      {R"(attachment; filename*=KOI8-R''x.txt; filename="ok.txt")", "ok.txt"},
      // A plain name in raw UTF-8, as servers send it; bytes that are no UTF-8 read as Latin-1.
      {"attachment; filename=\"r\xC3\xA9sum\xC3\xA9.txt\"", "r\xC3\xA9sum\xC3\xA9.txt"},
      {"attachment; filename=\xE6\x8A\xA5\xE5\x91\x8A.pdf", "\xE6\x8A\xA5\xE5\x91\x8A.pdf"},
      {"attachment; filename=\"caf\xE9.txt\"", "caf\xC3\xA9.txt"},
      {"attachment; filename=\"\xC3(.txt\"", "\xC3\x83(.txt"},
      {"attachment; filename=\"x.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt",
       "r\xC3\xA9sum\xC3\xA9.txt"},
      {"attachment", std::nullopt},
      {"inline; size=4", std::nullopt},
      {R"(attachment; filename="unclosed.txt)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(content_disposition_filename(c.header), c.name) << c.header;
}

TEST(EngineDownloadName, HeaderThenEngineNameThenAddress) {
  struct Case {
    std::string disposition, suggested, url, name;
  };
  const Case cases[] = {
      {R"(attachment; filename="x.pdf")", "download", "http://h/download?file=x.pdf", "x.pdf"},
      {R"(attachment; filename="a.txt"; filename*=UTF-8''b.txt)", "a.txt", "http://h/f", "b.txt"},
      {"attachment", "named.bin", "http://h/files/x", "named.bin"},
      {"", "", "http://h/files/report.pdf?dl=1#top", "report.pdf"},
      {"", "", "blob:http://h/4f1c", "4f1c"},
      // Names that reach outside the folder are mended, not followed.
      {R"(attachment; filename="../../.bashrc")", "", "http://h/x", ".._.._.bashrc"},
      {R"(attachment; filename=C:\evil\x.txt)", "", "http://h/x", "C__evil_x.txt"},
      {R"(attachment; filename="C:\evil\x.txt")", "", "http://h/x", "C_evilx.txt"},  // quoted pairs
      {"attachment; filename=\"a\tb.txt\"", "", "http://h/x", "a_b.txt"},
      {R"(attachment; filename="..")", "s.txt", "http://h/x", "s.txt"},
      {R"(attachment; filename=" ")", "", "http://h/dir/", "download"},
      {"", "", "http://h/", "download"},
  };
  for (const Case& c : cases) {
    shell::EngineDownload d;
    d.content_disposition = c.disposition;
    d.suggested_name = c.suggested;
    d.url = c.url;
    EXPECT_EQ(engine_download_name(d), c.name) << c.disposition << " | " << c.url;
  }
}

// Only a static file that a second GET gets again as it is, and that is large enough to be
// worth a second request, leaves the engine's path.
TEST(FetchAgain, OnlyLargeStaticAnswersToGet) {
  constexpr int64_t kMin = shell::kRefetchMinimumBytes;
  struct Case {
    std::string_view method, url;
    int status;
    int64_t length;
    std::string_view ranges;
    bool again;
  };
  const Case cases[] = {
      {"GET", "http://h/big.iso", 200, kMin, "bytes", true},
      {"GET", "HTTPS://h/big.iso", 200, kMin + 1, "Bytes", true},
      {"GET", "http://h/big.iso", 200, kMin, "none, bytes", true},
      {"GET", "http://h/big.iso", 200, kMin - 1, "bytes", false},
      {"GET", "http://h/big.iso", 200, -1, "bytes", false},
      {"GET", "http://h/big.iso", 200, kMin, "", false},
      {"GET", "http://h/big.iso", 200, kMin, "none", false},
      {"GET", "http://h/big.iso", 200, kMin, "bytesx", false},
      {"GET", "http://h/big.iso", 206, kMin, "bytes", false},
      {"POST", "http://h/big.iso", 200, kMin, "bytes", false},
      {"HEAD", "http://h/big.iso", 200, kMin, "bytes", false},
      {"GET", "blob:http://h/4f1c", 200, kMin, "bytes", false},
      {"GET", "data:application/octet-stream,x", 200, kMin, "bytes", false},
      {"GET", "ftp://h/big.iso", 200, kMin, "bytes", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell::can_fetch_again({c.method, c.url, c.status, c.length, c.ranges}), c.again)
        << c.method << " " << c.url << " " << c.status << " " << c.length << " " << c.ranges;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry of the folder with its content; hidden ones too, so nothing left behind hides.
std::map<std::string, std::string> entries(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  return out;
}

class EngineDownloadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DOWNLOAD_DIR", folder().c_str(), 1);
    setenv("LANG", "C", 1);
  }
  void TearDown() override { unsetenv("XDG_DOWNLOAD_DIR"); }

  fs::path folder() const { return temp_.path() / "Downloads"; }

  shell::EngineDownload download(std::string disposition, int status = 200) {
    shell::EngineDownload d;
    d.url = "http://localhost/files/x";
    d.status = status;
    d.content_disposition = std::move(disposition);
    d.window = window_;
    return d;
  }

  std::vector<std::string> toasts() const { return window_->scripts(); }
  static std::string toast(DownloadMessage which) { return toast_script(download_message(which)); }

  testing_support::TempDir temp_{"orsel-engine-download"};
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>("wevo");
  std::shared_ptr<shell::DownloadHandler> handler_ = engine_download_handler();
};

// The engine writes (and may replace) only inside its own staging folder; the file shows in the
// download folder under a free name once complete, and the planted file stays as it was.
TEST_F(EngineDownloadFiles, CompleteFileTakesAFreeNameBesideAPlantedOne) {
  fs::create_directories(folder());
  write_file(folder() / "x.txt", "planted");
  auto destination = handler_->decide(download(R"(attachment; filename="x.txt")"));
  ASSERT_TRUE(destination) << destination.error().message;
  const fs::path file = destination.value().file;
  EXPECT_NE(file.parent_path(), folder());
  EXPECT_EQ(file.parent_path().parent_path(), folder());
  // As the engine does: a temporary beside the destination, then the destination replaced.
  write_file(file.string() + ".wkdownload", "new bytes");
  fs::rename(file.string() + ".wkdownload", file);
  EXPECT_EQ(entries(folder()).count("x-1.txt"), 0u);
  EXPECT_TRUE(destination.value().finished({}));
  EXPECT_EQ(entries(folder()),
            (std::map<std::string, std::string>{{"x.txt", "planted"}, {"x-1.txt", "new bytes"}}));
  EXPECT_EQ(toasts(), (std::vector<std::string>{toast(DownloadMessage::Start),
                                                toast(DownloadMessage::Success)}));
}

// A failed or refused download leaves the folder as it was; the folder is made when missing.
// Each failure's reason goes to the standard error stream, which the toast does not tell.
TEST_F(EngineDownloadFiles, FailuresLeaveNothing) {
  testing::internal::CaptureStderr();
  auto failed = handler_->decide(download(R"(attachment; filename="x.txt")"));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(fs::is_directory(folder()));
  write_file(failed.value().file, "partial");
  EXPECT_FALSE(failed.value().finished(shell::Status::fail("No space left on device")));

  auto refused = handler_->decide(download(R"(attachment; filename="x.txt")", 404));
  EXPECT_FALSE(refused);

  handler_->failed_without_answer(download(""), "cannot connect");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Download of \"x.txt\" failed: No space left on device\n"
            "Download of \"x.txt\" failed: HTTP status 404 for http://localhost/files/x\n"
            "Download of \"x\" failed: cannot connect\n");
  EXPECT_EQ(entries(folder()), (std::map<std::string, std::string>{}));
  const std::string start = toast(DownloadMessage::Start), fail = toast(DownloadMessage::Failure);
  EXPECT_EQ(toasts(), (std::vector<std::string>{start, fail, start, fail, start, fail}));
}

// An answer with an error status is refused before anything is written; any status below 400
// is a file.
TEST_F(EngineDownloadFiles, StatusesFrom400OnAreRefused) {
  const std::string start = toast(DownloadMessage::Start), fail = toast(DownloadMessage::Failure);
  auto refused = handler_->decide(download(R"(attachment; filename="x.txt")", 400));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(!fs::exists(folder()) || fs::is_empty(folder())) << "nothing written";
  EXPECT_EQ(toasts(), (std::vector<std::string>{start, fail}));

  auto taken = handler_->decide(download(R"(attachment; filename="x.txt")", 399));
  ASSERT_TRUE(taken);
  write_file(taken.value().file, "body");
  EXPECT_TRUE(taken.value().finished({}));
  EXPECT_EQ(entries(folder()), (std::map<std::string, std::string>{{"x.txt", "body"}}));
}

// Three downloads of one name finishing in turn: name, name-1, name-2 and nothing else.
TEST_F(EngineDownloadFiles, SameNameThreeTimes) {
  std::vector<shell::DownloadDestination> started;
  for (int i = 0; i < 3; ++i) {
    auto d = handler_->decide(download(R"(attachment; filename="r.pdf")"));
    ASSERT_TRUE(d);
    write_file(d.value().file, "body" + std::to_string(i));
    started.push_back(std::move(d).value());
  }
  for (auto& d : started) EXPECT_TRUE(d.finished({}));
  EXPECT_EQ(entries(folder()),
            (std::map<std::string, std::string>{
                {"r.pdf", "body0"}, {"r-1.pdf", "body1"}, {"r-2.pdf", "body2"}}));
}

}  // namespace
}  // namespace orsel
