// Start-up's data directory and tray identifier, on real folders in a temp dir.
#include "main/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, and root_ can read temp_.path() in its initializer
// because members are initialized in declaration order and temp_ is declared first.
class DataDir : public ::testing::Test {
 protected:
  testing_support::TempDir temp_{"orsel-startup"};
  const fs::path root_ = temp_.path();
};

TEST_F(DataDir, MissingDirectoryIsMadeUnderTheDataHome) {
  // prepare_data_dir joins the data home and the product name, creates the folder when it is
  // missing, and returns the joined path.
  auto dir = prepare_data_dir(root_, "Orsel");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir.value(), root_ / "Orsel");
  EXPECT_TRUE(fs::is_directory(root_ / "Orsel"));
}

// A fresh account: no ~/.local/share, or XDG_DATA_HOME naming a folder not made yet.
TEST_F(DataDir, MissingParentsAreMadeToo) {
  const fs::path deep = root_ / "home" / ".local" / "share";
  auto dir = prepare_data_dir(deep, "Orsel");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir.value(), deep / "Orsel");
  EXPECT_TRUE(fs::is_directory(deep / "Orsel"));
}

TEST_F(DataDir, WhateverExistsIsKeptAsItIs) {
  fs::create_directory(root_ / "Orsel");
  std::ofstream(root_ / "Orsel" / "cookies") << "kept";
  // A plain file under the wanted name is accepted as well, and is not replaced by a directory.
  std::ofstream(root_ / "Plain") << "a file";
  // A link to a directory is also accepted and returned under the link's own name.
  fs::create_directory_symlink(root_ / "Orsel", root_ / "Linked");

  for (const char* name : {"Orsel", "Plain", "Linked"}) {
    // An unchanged write time shows that the existing entry, whether folder, file or link, was
    // neither remade nor written into.
    const auto before = fs::last_write_time(root_ / name);
    auto dir = prepare_data_dir(root_, name);
    ASSERT_TRUE(dir) << name << ": " << dir.error().message;
    EXPECT_EQ(dir.value(), root_ / name);
    EXPECT_EQ(fs::last_write_time(root_ / name), before) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(root_ / "Plain"));
  std::string kept;
  std::ifstream(root_ / "Orsel" / "cookies") >> kept;
  EXPECT_EQ(kept, "kept");
}

TEST_F(DataDir, TheProductNameIsOneComponentVerbatim) {
  auto dir = prepare_data_dir(root_, "Or sel ü");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_TRUE(fs::is_directory(root_ / "Or sel ü"));
}

TEST_F(DataDir, FailuresCarryTheStopMessage) {
  // std::nullopt stands for a data home that could not be determined, which gives a fixed message
  // with no path in it.
  EXPECT_EQ(prepare_data_dir(std::nullopt, "Orsel").error().message, "Failed to get data dirname");

  // A parent that is a file: nothing can be made below it.
  std::ofstream(root_ / "file") << "a file";
  const fs::path under_file = root_ / "file" / "share";
  auto no_parent = prepare_data_dir(under_file, "Orsel");
  ASSERT_FALSE(no_parent);
  // The message names the full path that could not be made, which is the parent joined with the
  // product name.
  EXPECT_EQ(no_parent.error().message, "Can't create dir " + (under_file / "Orsel").string());
  EXPECT_TRUE(fs::is_regular_file(root_ / "file"));

  // A dangling link names nothing that exists, and cannot be made into a directory.
  fs::create_symlink(root_ / "nowhere", root_ / "Dangling");
  auto dangling = prepare_data_dir(root_, "Dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message, "Can't create dir " + (root_ / "Dangling").string());
}

TEST(TrayId, SixteenLettersOrDigitsDrawnAnewEachTime) {
  std::set<std::string> seen;
  // With 62 symbols in each of 16 places there are 62^16 ids, about 4.8e28, so twenty draws
  // repeating would mean the ids are not drawn anew.
  for (int i = 0; i < 20; ++i) {
    const std::string id = random_tray_id();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace orsel
