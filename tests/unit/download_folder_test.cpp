/*
 * Tests choosing and making the download folder, and saving files into it through hidden staging
 * entries that appear under a visible name only when published. prepare_download_folder reads
 * XDG_DOWNLOAD_DIR, the user-dirs.dirs entry under the configuration folder and HOME, so the
 * fixture saves those variables and puts them back when each test ends. StagedFile and
 * StagingFolder write first and publish afterwards, under the exact name or the first free "-n"
 * variant, and leave nothing behind when dropped. Making a staging folder also clears old staging
 * entries left in the same folder, which remove_abandoned_staging does on its own as well.
 */
#include "app/downloads/download_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes come back unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Name to content of every entry in `folder`, hidden ones too ("<folder>" for a folder,
// "-> target" for a link).
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // is_symlink is asked first because is_directory follows a link, and a link to a folder would
  // otherwise be listed as "<folder>"; the iterator skips "." and ".." but not hidden names.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[name] = "<folder>";
    else
      entries[name] = read_file(entry.path());
  }
  return entries;
}

// Keeps the value a variable had when constructed and restores it, or unsets it if it had none, on
// destruction; name_ is kept as a pointer, so it must outlive the object, as the string literals
// used here do.
class EnvironmentVariable {
 public:
  explicit EnvironmentVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentVariable() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Members are built in declaration order: root_ refers to temp_'s path, so it must follow temp_,
// and the variables are restored before temp_ is removed.
class DownloadFolder : public testing::Test {
 protected:
  testing_support::TempDir temp_{"orsel-download-folder"};
  const fs::path& root_ = temp_.path();
  EnvironmentVariable home_{"HOME"}, download_dir_{"XDG_DOWNLOAD_DIR"},
      config_home_{"XDG_CONFIG_HOME"}, data_home_{"XDG_DATA_HOME"}, cache_home_{"XDG_CACHE_HOME"};
};

TEST_F(DownloadFolder, IsMadeWhenMissingBeforeAnythingIsSaved) {
  std::ofstream(root_ / "plain-file") << "not a folder";
  struct Case {
    std::optional<std::string> home, download_dir, user_dirs;
    std::string result;  // the folder, relative to the test's root, or the error text
  };
  const std::string root = root_.string();
  // The cases show the order of choice: XDG_DOWNLOAD_DIR first, then the user-dirs entry with
  // $HOME taken from HOME, then ~/Downloads; missing parents such as "deep/er" are made too, and a
  // plain file anywhere on the path fails with "Not a directory".
  const Case cases[] = {
      // A fresh account: no ~/Downloads, no user-dirs entry.
      {root + "/fresh", std::nullopt, std::nullopt, "fresh/Downloads"},
      {root + "/home", root + "/deep/er/Downloads", std::nullopt, "deep/er/Downloads"},
      {root + "/home", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Saved Files\"", "home/Saved Files"},
      {root + "/home", std::nullopt, std::nullopt, "home/Downloads"},  // now there
      {std::nullopt, std::nullopt, std::nullopt,
       "No download folder: neither XDG_DOWNLOAD_DIR nor HOME is set"},
      {root, root + "/plain-file", std::nullopt,
       "Can't create download folder " + root + "/plain-file: Not a directory"},
      {root, root + "/plain-file/sub", std::nullopt,
       "Can't create download folder " + root + "/plain-file/sub: Not a directory"},
  };
  // Each case gets its own configuration folder, so a user-dirs.dirs written for one case cannot
  // reach the next.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path config = root_ / ("config-" + std::to_string(n++));
    fs::create_directory(config);
    if (c.user_dirs) std::ofstream(config / "user-dirs.dirs") << *c.user_dirs << "\n";
    config_home_.set(config.string());
    home_.set(c.home);
    download_dir_.set(c.download_dir);
    const auto folder = prepare_download_folder();
    // On success the result is relative to the root; on failure it is the exact error text.
    if (folder) {
      EXPECT_EQ(folder.value(), root_ / c.result);
      EXPECT_TRUE(fs::is_directory(folder.value())) << c.result;
    } else {
      EXPECT_EQ(folder.error().message, c.result);
    }
  }
}

// Pages read and write in the download folder: an entry that would hand them the home folder, or
// the folders where this and other programs keep their data and settings, counts as not set.
TEST_F(DownloadFolder, IsNeverTheHomeFolderNorMeetsTheDataConfigurationOrCacheFolder) {
  const fs::path home = root_ / "h";
  fs::create_directories(home / ".local/share/Orsel");
  fs::create_directories(home / ".config");
  fs::create_directory_symlink(home, root_ / "link-to-home");
  const std::string h = home.string();
  struct Case {
    std::optional<std::string> download_dir, user_dirs, data_home;
    std::string result;  // the folder, relative to the home folder, or the error text
  };
  const std::string refused =
      "No download folder: XDG_DOWNLOAD_DIR and ~/Downloads each are, hold or lie within the home, "
      "data, configuration or cache folder";
  // With XDG_CONFIG_HOME and XDG_CACHE_HOME unset, ~/.config and ~/.cache count as those folders;
  // a folder that is the home (with a trailing slash, through "..", or through a link), that holds
  // it ("/" or the root) or that lies inside one of them is refused, and ~/Downloads is used.
  const Case cases[] = {
      // What xdg-user-dirs-update writes once ~/Downloads is gone.
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/")", std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME")", std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/Music/..")", std::nullopt, "Downloads"},
      {h + "/", std::nullopt, std::nullopt, "Downloads"},
      {"/", std::nullopt, std::nullopt, "Downloads"},
      {root_.string(), std::nullopt, std::nullopt, "Downloads"},
      {(root_ / "link-to-home").string(), std::nullopt, std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.local")", std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.local/share")", std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.local/share/Orsel")", std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.config")", std::nullopt, "Downloads"},
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.config/autostart")", std::nullopt, "Downloads"},
      {h + "/.cache", std::nullopt, std::nullopt, "Downloads"},
      // A refused variable is not set: the user-dirs entry is next.
      {h, R"(XDG_DOWNLOAD_DIR="$HOME/Saved")", std::nullopt, "Saved"},
      // Only whole names count.
      {std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.localstuff")", std::nullopt, ".localstuff"},
      {h + "/Downloads/inner", std::nullopt, std::nullopt, "Downloads/inner"},
      // Even ~/Downloads would hold the data folder: no folder at all.
      {h, std::nullopt, h + "/Downloads/data", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download_dir.value_or("") + " " + c.user_dirs.value_or(""));
    // ~/Downloads and the user-dirs entry are removed before each case, since the previous case
    // may have made the folder.
    fs::remove_all(home / "Downloads");
    fs::remove(home / ".config/user-dirs.dirs");
    if (c.user_dirs) std::ofstream(home / ".config/user-dirs.dirs") << *c.user_dirs << "\n";
    home_.set(h);
    config_home_.set(std::nullopt);
    cache_home_.set(std::nullopt);
    data_home_.set(c.data_home);
    download_dir_.set(c.download_dir);
    const auto folder = prepare_download_folder();
    // The refused text doubles as the result, so it marks the one case that must fail.
    if (c.result == refused) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().message, refused);
      continue;
    }
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder.value(), home / c.result);
  }
}

// Exact fails with "File exists" on any taken name, a dangling link included; FirstFree puts "-n"
// before the extension, starting at 1 and skipping taken names, so with report-1.pdf present
// "report.pdf" lands as report-2.pdf.
TEST_F(DownloadFolder, StagedFileShowsOnlyWhenPublishedAndNeverReplaces) {
  std::ofstream(root_ / "report.pdf") << "old";
  std::ofstream(root_ / "report-1.pdf") << "old 1";
  fs::create_symlink(root_ / "missing", root_ / "dangling.txt");  // free to look at, taken to link
  struct Case {
    std::string name;
    NameChoice choice;
    std::string result;  // the name it got, or the error
  };
  const Case cases[] = {
      {"new.txt", NameChoice::Exact, "new.txt"},
      {"report.pdf", NameChoice::Exact, "File exists"},
      {"dangling.txt", NameChoice::Exact, "File exists"},
      {"report.pdf", NameChoice::FirstFree, "report-2.pdf"},
      {"dangling.txt", NameChoice::FirstFree, "dangling-1.txt"},
      {"..", NameChoice::FirstFree, "Refused file name \"..\": a plain file name is needed"},
  };
  auto expected = listing(root_);
  for (const auto& c : cases) {
    auto staged = StagedFile::create(root_);
    ASSERT_TRUE(staged) << staged.error().message;
    // The body ends with the expected result, so each published file's content shows which case
    // made it.
    ASSERT_TRUE(staged.value().write({"body of ", 8}));
    ASSERT_TRUE(staged.value().write({c.result.data(), c.result.size()}));
    EXPECT_EQ(listing(root_), expected) << "visible before it is published: " << c.name;
    const auto published = staged.value().publish(c.name, c.choice);
    // expected grows only on success, so the listing after a failed publish shows that it left no
    // entry.
    if (published) {
      EXPECT_EQ(published.value(), root_ / c.result);
      expected[c.result] = "body of " + c.result;
    } else {
      EXPECT_EQ(published.error().message, c.result);
    }
    EXPECT_EQ(listing(root_), expected) << c.name;
  }

  // Dropped before it is published: nothing stays.
  {
    // Dropping the unpublished file in this block must remove its staging entry; making one in a
    // missing folder fails.
    auto dropped = StagedFile::create(root_);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped.value().write({"partial", 7}));
  }
  EXPECT_EQ(listing(root_), expected);
  EXPECT_FALSE(StagedFile::create(root_ / "missing"));
}

TEST_F(DownloadFolder, AFileWrittenByPathIsMovedOutOfItsStagingFolder) {
  std::ofstream(root_ / "x.txt") << "old";
  fs::path staging_path;
  {
    auto staging = StagingFolder::create(root_);
    ASSERT_TRUE(staging) << staging.error().message;
    staging_path = staging.value().path();
    EXPECT_EQ(staging_path.parent_path(), root_);
    EXPECT_TRUE(staging_path.filename().string().starts_with("."));
    std::ofstream(staging_path / "a") << "first";
    std::ofstream(staging_path / "b") << "second";
    std::ofstream(staging_path / "c") << "left behind";

    // A failed publish leaves the source in place, and a successful one moves it out of the
    // staging folder.
    const auto exact = publish_file(staging_path / "a", root_, "x.txt", NameChoice::Exact);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().message, "File exists");
    EXPECT_TRUE(fs::exists(staging_path / "a"));  // still there to try again

    EXPECT_EQ(publish_file(staging_path / "a", root_, "x.txt", NameChoice::FirstFree).value(),
              root_ / "x-1.txt");
    EXPECT_EQ(publish_file(staging_path / "b", root_, "y.txt", NameChoice::Exact).value(),
              root_ / "y.txt");
    EXPECT_FALSE(fs::exists(staging_path / "a"));
  }
  // Destroying the staging folder removes it with the file still inside, "c".
  EXPECT_FALSE(fs::exists(staging_path));
  EXPECT_EQ(listing(root_), (std::map<std::string, std::string>{
                                {"x.txt", "old"}, {"x-1.txt", "first"}, {"y.txt", "second"}}));
}

// A program that crashed mid-download leaves its hidden staging entries behind; the next
// staging folder made there clears those, and nothing that a living program holds, that was made
// a moment ago, or that only looks like one of them.
TEST_F(DownloadFolder, AbandonedStagingEntriesGoWhenTheNextStagingFolderIsMade) {
  // Two hours back makes an entry old; the living staging folder is aged too, and stays only
  // because its StagingFolder still exists.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto aged = [&](const fs::path& path) { fs::last_write_time(path, long_ago); };
  auto living = StagingFolder::create(root_);
  ASSERT_TRUE(living);
  std::ofstream(living.value().path() / "part") << "arriving";
  aged(living.value().path());

  // Of the entries below, only the aged staging folder with its file and the aged download file
  // go; the young folder, the download-named folder, the staging-named plain file, the link and
  // the user's file stay.
  fs::create_directory(root_ / ".orsel-staging-crashd");
  std::ofstream(root_ / ".orsel-staging-crashd" / "big.bin") << "part";
  aged(root_ / ".orsel-staging-crashd");
  std::ofstream(root_ / ".orsel-download-crashed12345") << "part";
  aged(root_ / ".orsel-download-crashed12345");
  fs::create_directory(root_ / ".orsel-staging-youngr");
  fs::create_directory(root_ / ".orsel-download-folder");
  aged(root_ / ".orsel-download-folder");
  std::ofstream(root_ / ".orsel-staging-file") << "not a folder";
  aged(root_ / ".orsel-staging-file");
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / ".orsel-staging-linked");
  std::ofstream(root_ / "keep.txt") << "the user's";
  aged(root_ / "keep.txt");

  auto next = StagingFolder::create(root_);
  ASSERT_TRUE(next);
  std::map<std::string, std::string> left = listing(root_);
  // The new staging folder is the one entry added; erasing it leaves exactly what must have
  // survived.
  EXPECT_EQ(left.erase(next.value().path().filename().string()), 1u);
  EXPECT_EQ(left, (std::map<std::string, std::string>{
                      {living.value().path().filename().string(), "<folder>"},
                      {".orsel-staging-youngr", "<folder>"},
                      {".orsel-download-folder", "<folder>"},
                      {".orsel-staging-file", "not a folder"},
                      {".orsel-staging-linked", "-> " + (root_ / "elsewhere").string()},
                      {"elsewhere", "<folder>"},
                      {"keep.txt", "the user's"}}));
  EXPECT_TRUE(fs::exists(living.value().path() / "part"));
}

// A link under a staging entry's name is never one of those entries, however old it and what it
// leads to are: the link stays, and so does everything where it leads.
TEST_F(DownloadFolder, AnOldLinkUnderAStagingNameStaysWithWhatItLeadsTo) {
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::create_directory(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "kept.txt") << "the user's";
  std::ofstream(root_ / "file.txt") << "the user's too";
  fs::last_write_time(root_ / "elsewhere", long_ago);
  fs::last_write_time(root_ / "file.txt", long_ago);
  // Both links get staging names while their targets are aged; the listing of "elsewhere" shows
  // the cleanup did not follow the link into it.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / ".orsel-staging-linked");
  fs::create_symlink(root_ / "file.txt", root_ / ".orsel-download-linked123");

  remove_abandoned_staging(root_);
  EXPECT_EQ(listing(root_),
            (std::map<std::string, std::string>{
                {".orsel-staging-linked", "-> " + (root_ / "elsewhere").string()},
                {".orsel-download-linked123", "-> " + (root_ / "file.txt").string()},
                {"elsewhere", "<folder>"},
                {"file.txt", "the user's too"}}));
  EXPECT_EQ(listing(root_ / "elsewhere"),
            (std::map<std::string, std::string>{{"kept.txt", "the user's"}}));
}

}  // namespace
}  // namespace orsel
