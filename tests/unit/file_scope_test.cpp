// The file scope on real files: which paths a page may reach, read at their real location, and
// the walk that reaches a checked path without following a link swapped in after the check.
#include "shell/api/file_scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/api/path_text.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using Use = FileScope::Use;

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root is real (the temp folder may itself sit behind a link).
    root_ = fs::canonical(temp_.path()).string();
    // dl is the download folder, holding a file, a sub-folder and a dot file, while out holds what
    // must stay unreachable. The links under dl lead out to a file, out to a folder, back inside,
    // and to nothing. dl_link is a second way into dl.
    fs::create_directories(at("dl/sub"));
    fs::create_directories(at("out/dir"));
    std::ofstream(at("dl/a.txt")) << "a";
    std::ofstream(at("dl/sub/b.txt")) << "b";
    std::ofstream(at("dl/.hidden")) << "h";
    std::ofstream(at("out/secret")) << "s";
    fs::create_symlink(at("out/secret"), at("dl/link_out"));
    fs::create_symlink(at("out/dir"), at("dl/link_out_dir"));
    fs::create_symlink(at("dl/sub"), at("dl/link_in"));
    fs::create_symlink(at("dl/nowhere"), at("dl/dangling"));
    fs::create_symlink(at("dl"), at("dl_link"));
  }

  // Joins onto the real root with one '/', so expected values match the resolved form that check()
  // returns.
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  FileScope scope(const std::string& download) const {
    return FileScope({"$DOWNLOAD/*"}, [download](std::string_view variable) {
      return variable == "DOWNLOAD" ? std::optional<fs::path>(download) : std::nullopt;
    });
  }

  testing_support::TempDir temp_{"orsel-scope"};
  std::string root_;
};

TEST_F(FileScopeTest, PathsAreCheckedAtTheirRealLocation) {
  const FileScope s = scope(at("dl"));
  // Names that do not exist are resolved as written, so a later '..' still counts.
  // 'dl/new/deeper/file' passes, while 'dl/new/../../out/x' leaves the folder and is refused.
  // Names too long for the file system are handled the same way, and a link reached after them is
  // still followed.
  const struct {
    const char* what;
    std::string given;
    std::optional<std::string> real;  // none: refused
    // Change unless a case says otherwise; the download folder itself passes only under Look.
    Use use = Use::Change;
  } cases[] = {
      {"inside", at("dl/a.txt"), at("dl/a.txt")},
      {"a sub-folder", at("dl/sub/b.txt"), at("dl/sub/b.txt")},
      {"a dot name", at("dl/.hidden"), at("dl/.hidden")},
      {"dot parts and repeated slashes", root_ + "//dl/./sub//b.txt", at("dl/sub/b.txt")},
      {"out by ..", at("dl/../out/secret"), std::nullopt},
      {".. that stays inside", at("dl/sub/../a.txt"), at("dl/a.txt")},
      {"a link out at the end", at("dl/link_out"), std::nullopt},
      {"a link out in the middle", at("dl/link_out_dir/x"), std::nullopt},
      {"a link that stays inside", at("dl/link_in/b.txt"), at("dl/sub/b.txt")},
      {"a link that leads nowhere", at("dl/dangling"), std::nullopt},
      {"does not exist yet", at("dl/new/deeper/file"), at("dl/new/deeper/file")},
      {"out by .. after names that do not exist", at("dl/new/../../out/x"), std::nullopt},
      {"back in through a link after a name that does not exist", at("dl/new/../link_out"),
       std::nullopt},
      {"a file used as a folder", at("dl/a.txt/x"), std::nullopt},
      {"relative", "dl/a.txt", std::nullopt},
      {"empty", "", std::nullopt},
      {"NUL", at("dl/a.txt") + std::string(1, '\0') + "x", std::nullopt},
      {"the folder itself, looked at", at("dl"), at("dl"), Use::Look},
      {"the folder itself, changed", at("dl"), std::nullopt},
      {"a sibling with the same start", at("dl_other/x"), std::nullopt},
      {"outside", at("out/secret"), std::nullopt, Use::Look},
      // A name too long for the file system is the operation's failure to tell, not the scope's.
      {"a name too long", at("dl/" + std::string(300, 'n')), at("dl/" + std::string(300, 'n'))},
      {"a folder name too long", at("dl/" + std::string(300, 'n') + "/x"),
       at("dl/" + std::string(300, 'n') + "/x")},
      {"out by .. after a name too long", at("dl/" + std::string(300, 'n') + "/../../out/x"),
       std::nullopt},
      {"a name too long outside", at("out/" + std::string(300, 'n')), std::nullopt},
  };
  // A refusal's message is kPathNotAllowed followed by the path exactly as given, not its resolved
  // form.
  for (const auto& c : cases) {
    const auto checked = s.check(c.given, c.use);
    if (c.real) {
      ASSERT_TRUE(checked.ok()) << c.what << ": " << checked.error().message;
      EXPECT_EQ(checked.value(), *c.real) << c.what;
    } else {
      ASSERT_FALSE(checked.ok()) << c.what << ": " << checked.value();
      EXPECT_EQ(checked.error().message, std::string(kPathNotAllowed) + c.given) << c.what;
    }
  }
}

TEST_F(FileScopeTest, AConfiguredFolderBehindALinkIsItsTarget) {
  // The configured folder is resolved through its link. Paths given through dl or through dl_link
  // both pass and come back under the real dl.
  const FileScope s = scope(at("dl_link"));
  EXPECT_EQ(s.check(at("dl/a.txt")).value(), at("dl/a.txt"));
  EXPECT_EQ(s.check(at("dl_link/sub/b.txt")).value(), at("dl/sub/b.txt"));
  EXPECT_FALSE(s.check(at("out/secret")).ok());
}

TEST_F(FileScopeTest, PickedPathsJoinTheScopeForTheRun) {
  FileScope s = scope(at("dl"));
  fs::create_directories(at("picked"));
  // allow(path, false) adds that one file; allow(path, true) adds a folder with everything below
  // it, including names not yet created.
  s.allow(at("out/secret"), false);
  s.allow(at("picked"), true);
  EXPECT_TRUE(s.check(at("out/secret")).ok());
  EXPECT_FALSE(s.check(at("out/other")).ok()) << "a picked file is that file only";
  EXPECT_TRUE(s.check(at("picked/new.txt")).ok());
  EXPECT_TRUE(s.check(at("picked"), Use::Look).ok());
  // Picking out/secret does not open its neighbour out/dir.
  EXPECT_FALSE(s.check(at("out/dir/x")).ok());
}

TEST_F(FileScopeTest, AMissingFolderVariableAllowsNothing) {
  // Neither variable resolves, so the scope holds nothing and even '/' is refused.
  const FileScope s({"$DOWNLOAD/*", "$NOSUCH/*"}, [](std::string_view) { return std::nullopt; });
  EXPECT_FALSE(s.check(at("dl/a.txt")).ok());
  EXPECT_FALSE(s.check("/").ok());
}

// A variable with a folder below it: the variable's name ends at the slash, and only that folder
// of the variable's is in scope.
TEST_F(FileScopeTest, AVariableFollowedByAFolderNamesThatFolder) {
  fs::create_directories(at("home/Docs"));
  // Only Docs below the resolved HOME is in scope; HOME's other entries stay outside.
  const FileScope s({"$HOME/Docs/*"}, [this](std::string_view variable) {
    return variable == "HOME" ? std::optional<fs::path>(at("home")) : std::nullopt;
  });
  EXPECT_TRUE(s.check(at("home/Docs/x")).ok());
  EXPECT_FALSE(s.check(at("home/other")).ok());
}

TEST_F(FileScopeTest, TheWalkRefusesALinkSwappedInAfterTheCheck) {
  const FileScope s = scope(at("dl"));
  const auto checked = s.check(at("dl/sub/b.txt"));
  ASSERT_TRUE(checked.ok());
  ASSERT_TRUE(open_parent(checked.value()).ok());
  // dl/sub is swapped for a link to out, so the same checked path now leads outside. open_parent
  // then refuses it, open_folder refuses the link, and the moved real folder still opens.
  fs::rename(at("dl/sub"), at("dl/sub_away"));
  fs::create_symlink(at("out"), at("dl/sub"));
  const auto parent = open_parent(checked.value());
  ASSERT_FALSE(parent.ok());
  EXPECT_FALSE(open_folder(at("dl/sub")).ok());
  EXPECT_TRUE(open_folder(at("dl/sub_away")).ok());
}

// A tree far deeper than the descriptors this process may hold (64 here) is emptied whole; links
// go as links, what they lead to stays.
TEST_F(FileScopeTest, EmptyingAFolderHoldsAFewDescriptorsWhateverItsDepth) {
  // The soft limit is read first so it can be put back after the walk.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string deep = at("dl/tree");
  // Each of 120 levels adds a file, a link to out/dir and one of three side folders, then goes one
  // 'd' deeper. A walk holding one descriptor per level could not stay under 64.
  for (int level = 0; level < 120; ++level) {
    fs::create_directories(deep + "/wide" + std::to_string(level % 3));
    std::ofstream(deep + "/file") << level;
    fs::create_symlink(at("out/dir"), deep + "/link");
    deep += "/d";
  }
  fs::create_directories(deep);
  // Opened before the limit drops, so this descriptor is already held when the walk starts.
  UniqueFd tree(::open(at("dl/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(tree);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit is restored on the very next line, before any ASSERT. A failing ASSERT returns at
  // once and would leave later tests at 64 descriptors.
  const Status emptied = empty_folder(tree.get());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(emptied.ok()) << emptied.error().message;
  EXPECT_TRUE(fs::is_empty(at("dl/tree")));
  // out/dir and out/secret remain, so the links were removed without following them.
  EXPECT_TRUE(fs::is_directory(at("out/dir")));
  EXPECT_TRUE(fs::exists(at("out/secret")));
}

// dirname and basename work on the text as given: 'a//b/./c/' has dirname 'a//b/.' and basename
// 'c', with the trailing slash ignored. normalize_path keeps a trailing slash, turns '' into '.',
// keeps leading '..' of a relative path and drops '..' above an absolute root. A dot only at the
// start is no extension, but a final dot is: '.bashrc' gives '' and 'a.' gives '.'.
TEST(PathText, OperationsFollowPosixRules) {
  const struct {
    const char* path;
    const char* normalized;
    const char* dirname;
    const char* basename;
    const char* extname;
  } cases[] = {
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt"},
      {"a//b/./c/", "a/b/c/", "a//b/.", "c", ""},
      {"/a/../../b", "/b", "/a/../..", "b", ""},
      {"../a/../../b", "../../b", "../a/../..", "b", ""},
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", ""},
      {".bashrc", ".bashrc", ".", ".bashrc", ""},
      {"a.tar.gz", "a.tar.gz", ".", "a.tar.gz", ".gz"},
      {"a.", "a.", ".", "a.", "."},
      {"//x//", "/x/", "/", "x", ""},
      {"..", "..", ".", "..", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path(c.path), c.normalized) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(path_basename(c.path), c.basename) << c.path;
    EXPECT_EQ(path_extname(c.path), c.extname) << c.path;
  }
  EXPECT_EQ(path_basename("/a/b.txt", ".txt"), "b");
  // The suffix is not stripped when nothing of the name would be left.
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/y"));
  EXPECT_FALSE(path_is_absolute(""));
}

TEST(PathText, JoinAndResolve) {
  using V = std::vector<std::string>;
  // Empty pieces are skipped and the joined text normalized, so '/a/b/../c/d/' becomes '/a/c/d/'
  // and keeps its trailing slash. A piece starting with '/' is simply joined, not restarted from.
  EXPECT_EQ(join_paths(V{"/a", "b", "../c", "", "d/"}), "/a/c/d/");
  EXPECT_EQ(join_paths(V{}), ".");
  EXPECT_EQ(join_paths(V{"", ""}), ".");
  EXPECT_EQ(join_paths(V{"a", "/b"}), "a/b");
  // resolve_paths starts over at the last absolute piece and drops a trailing slash. It stays at
  // '/' when '..' would go above it, and begins a relative list at the current directory.
  EXPECT_EQ(resolve_paths(V{"/a", "b", "/c", "d/"}), "/c/d");
  EXPECT_EQ(resolve_paths(V{"/", ".."}), "/");
  EXPECT_EQ(resolve_paths(V{"x"}), normalize_path(fs::current_path().string() + "/x"));
}

}  // namespace
}  // namespace shell
