#include "util/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

class FileNames : public testing::Test {
 protected:
  // A fresh folder holding `taken` as files.
  fs::path folder_with(const std::vector<std::string>& taken) {
    const fs::path dir = root_ / std::to_string(next_++);
    fs::create_directory(dir);
    for (const auto& name : taken) std::ofstream(dir / name) << "x";
    return dir;
  }

  testing_support::TempDir temp_{"orsel-names"};
  const fs::path& root_ = temp_.path();
  int next_ = 0;
};

TEST_F(FileNames, FirstFreeName) {
  struct Case {
    std::string given;
    std::vector<std::string> taken;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report-1.pdf"},
      {"report.pdf", {"report.pdf", "report-1.pdf"}, "report-2.pdf"},
      {"report-1.pdf", {"report-1.pdf"}, "report-2.pdf"},
      {"my-file.txt", {"my-file.txt"}, "my-file-1.txt"},
      {"my-file.txt", {"my-file.txt", "my-file-1.txt"}, "my-file-2.txt"},
      {"photo-2024.jpg", {"photo-2024.jpg"}, "photo-2025.jpg"},
      {"x-007.txt", {"x-007.txt"}, "x-8.txt"},
      {"x-+5.txt", {"x-+5.txt"}, "x-6.txt"},
      {"x-++5.txt", {"x-++5.txt"}, "x-++5-1.txt"},
      {"x-+.txt", {"x-+.txt"}, "x-+-1.txt"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar-1.gz"},
      {"notes-.txt", {"notes-.txt"}, "notes--1.txt"},
      {"x-4294967295.txt", {"x-4294967295.txt"}, "x-0.txt"},
      {"x-4294967296.txt", {"x-4294967296.txt"}, "x-4294967296-1.txt"},
      {"notes.", {"notes."}, "notes-1."},
      // Without an extension the number goes at the end of the name.
      {"README", {"README"}, "README-1"},
      {"README", {"README", "README-1"}, "README-2"},
      {".profile", {".profile"}, ".profile-1"},
      {"download", {"download", "download-1", "download-2"}, "download-3"},
      {"..foo", {"..foo"}, ".-1.foo"},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder_with(c.taken);
    EXPECT_EQ(unique_file_path((dir / c.given).string()), (dir / c.expected).string()) << c.given;
  }
}

TEST_F(FileNames, FoldersAndLinksCountAsTakenDanglingLinksDoNot) {
  const fs::path dir = folder_with({"target.txt"});
  fs::create_directory(dir / "data.bin");
  fs::create_symlink(dir / "target.txt", dir / "alias.txt");
  fs::create_symlink(dir / "missing.txt", dir / "dangling.txt");
  EXPECT_EQ(unique_file_path((dir / "data.bin").string()), (dir / "data-1.bin").string());
  EXPECT_EQ(unique_file_path((dir / "alias.txt").string()), (dir / "alias-1.txt").string());
  EXPECT_EQ(unique_file_path((dir / "dangling.txt").string()), (dir / "dangling.txt").string());
}

TEST(PlainFileName, RefusesAnythingButOneName) {
  const std::string refused[] = {
      "",
      ".",
      "..",
      "...",
      " ",
      ". .",
      "a/b",
      "/",
      "..\\x",
      "a\\b",
      "c:",
      "C:\\x",
      std::string("a\0b", 3),
  };
  for (const auto& name : refused) EXPECT_FALSE(is_plain_file_name(name)) << name;
  const std::string accepted[] = {
      "report.pdf", ".profile", "..foo", "a b.txt", "-", " .x", "\xE4\xB8\x8B\xE8\xBD\xBD.zip"};
  for (const auto& name : accepted) EXPECT_TRUE(is_plain_file_name(name)) << name;
}

}  // namespace
}  // namespace orsel
