/*
 * Checks the download file-name rules against real folders. It covers picking the first free name
 * next to taken ones, keeping that name within kMaxFileNameBytes, turning control and direction
 * characters into '_', building a save name from any text, and accepting only a single plain name.
 * The fixture gives each case its own sub-folder of a temporary directory, holding the names that
 * count as taken, so cases never see each other's files. The expected strings pin the exact
 * results, including how a trailing '-number' is read as a counter and where the counter goes when
 * a name has no extension.
 */
#include "app/downloads/file_names.h"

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
    // Each call takes the next number as the folder's name, so the cases of one test, which all
    // share root_, each start from a folder holding only their own taken names.
    const fs::path dir = root_ / std::to_string(next_++);
    fs::create_directory(dir);
    for (const auto& name : taken) std::ofstream(dir / name) << "x";
    return dir;
  }

  testing_support::TempDir temp_{"orsel-names"};
  // A reference into temp_, valid because temp_ is declared first and lives exactly as long as the
  // fixture.
  const fs::path& root_ = temp_.path();
  int next_ = 0;
};

TEST_F(FileNames, FirstFreeName) {
  struct Case {
    std::string given;
    std::vector<std::string> taken;
    std::string expected;
  };
  // A trailing '-digits' before the last dot is read as the counter and bumped: 'photo-2024.jpg'
  // gives 'photo-2025.jpg' and 'x-007.txt' gives 'x-8.txt'. One '+' sign is accepted, but '++5' or
  // a bare '+' is no number, so '-1' is added after it. Only the last dot splits off the
  // extension, so 'archive.tar.gz' becomes 'archive.tar-1.gz' and '..foo' becomes '.-1.foo'.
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
    // unique_file_path takes and returns a whole path; only the last part changes, the folder
    // stays.
    EXPECT_EQ(unique_file_path((dir / c.given).string()), (dir / c.expected).string()) << c.given;
  }
}

TEST_F(FileNames, FoldersAndLinksCountAsTakenDanglingLinksDoNot) {
  const fs::path dir = folder_with({"target.txt"});
  fs::create_directory(dir / "data.bin");
  fs::create_symlink(dir / "target.txt", dir / "alias.txt");
  fs::create_symlink(dir / "missing.txt", dir / "dangling.txt");
  // A folder of that name counts as taken, and so does a link to an existing file.
  EXPECT_EQ(unique_file_path((dir / "data.bin").string()), (dir / "data-1.bin").string());
  EXPECT_EQ(unique_file_path((dir / "alias.txt").string()), (dir / "alias-1.txt").string());
  // The link's target is missing, so the name counts as free and comes back unchanged.
  EXPECT_EQ(unique_file_path((dir / "dangling.txt").string()), (dir / "dangling.txt").string());
}

TEST_F(FileNames, FreeNamesStayWithinTheSystemsLimitByWholeCharacters) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  auto repeat = [](const std::string& piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    std::string given;
    std::string expected;
  };
  // Worked numbers at 255 bytes: 251 'a' plus '.txt' is 255, and '-1' would make 257, so two 'a's
  // go. 125 two-byte characters plus '.txt' is 254, and '-1' would make 256, so one whole
  // character goes, leaving 254. 'x' times 248 plus '-99.txt' is 255, and '-100' is one byte
  // longer, so one 'x' goes. After 'a.', a 253-byte extension uses up the stem and loses one 'b'.
  const Case cases[] = {
      {repeat("a", 251) + ".txt", repeat("a", 249) + "-1.txt"},
      {repeat(e_acute, 125) + ".txt", repeat(e_acute, 124) + "-1.txt"},
      {repeat("x", 248) + "-99.txt", repeat("x", 247) + "-100.txt"},
      {repeat("R", 255), repeat("R", 253) + "-1"},
      {"a." + repeat("b", 253), "-1." + repeat("b", 252)},
      {"short.txt", "short-1.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_file_name(c.given), c.expected) << c.given;
    EXPECT_LE(next_file_name(c.given).size(), kMaxFileNameBytes);
  }

  // Taken twice over: the third name is still within the limit.
  const std::string longest = repeat("a", 251) + ".txt";
  // The 255-byte name and its '-1' form are both taken, so the search goes on to '-2', which is
  // cut the same way and also ends at 255 bytes.
  const fs::path dir = folder_with({longest, repeat("a", 249) + "-1.txt"});
  EXPECT_EQ(unique_file_path((dir / longest).string()),
            (dir / (repeat("a", 249) + "-2.txt")).string());
}

TEST(PageFileName, ControlAndDirectionCharactersBecomeUnderscores) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"r\xC3\xA9s\xE2\x80\xAEgnp.exe", "r\xC3\xA9s_gnp.exe"},  // U+202E
      {std::string("a\0b\tc\nd\x1F", 8), "a_b_c_d_"},
      {"\x7F\xC2\x80\xC2\x85\xC2\x9F.txt", "____.txt"},              // U+007F-U+009F
      {"\xE2\x80\x8E\xE2\x80\x8F", "__"},                            // U+200E, U+200F
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "____"},  // U+202A-U+202D
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "____"},  // U+2066-U+2069
      // Neighbours stay: U+00A0, U+200D (joins emoji), U+2065, U+206A, and other scripts.
      {"\xC2\xA0\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA",
       "\xC2\xA0\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA"},
      {"\xE4\xB8\x8B\xE8\xBD\xBD report.pdf", "\xE4\xB8\x8B\xE8\xBD\xBD report.pdf"},
  };
  // Each listed code point becomes a single '_' whatever its byte length, so a three-byte mark
  // shrinks to one byte.
  for (const auto& c : cases) EXPECT_EQ(replace_control_characters(c.given), c.expected) << c.given;
}

// The one name rule of every save: what a name cannot hold, or what would mislead in a listing,
// becomes '_'; a long name is cut at a character, keeping a short extension; nothing usable left
// gives "download".
TEST(DownloadFileName, OneRuleForEveryName) {
  auto repeat = [](const std::string& piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string cjk = "\xE6\x8A\xA5";  // three bytes
  struct Case {
    std::string given;
    std::string expected;
  };
  // '/', '\' and ':' become '_', and spaces at both ends are dropped. Names made only of dots and
  // spaces give 'download', while '/' gives '_' and '..:' gives '.._', because each of those holds
  // a replaced character.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"export-2024-05-12T10:20:30.000Z.xlsx", "export-2024-05-12T10_20_30.000Z.xlsx"},
      {"invoice 12/05/2024.pdf", "invoice 12_05_2024.pdf"},
      {"a\\b:c/d", "a_b_c_d"},
      {"x\xE2\x80\xAE"
       "fdp.exe",
       "x_fdp.exe"},
      {std::string("nul\0byte\r\n.txt", 14), "nul_byte__.txt"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"\xE8\xAE\xA1\xE5\x88\x92 plan.docx", "\xE8\xAE\xA1\xE5\x88\x92 plan.docx"},
      // Over 255 bytes: cut at a character boundary before the extension.
      {repeat(cjk, 100) + ".txt", repeat(cjk, 83) + ".txt"},
      {repeat("a", 300) + ".tar.gz", repeat("a", 252) + ".gz"},
      {repeat("e\xCC\x81", 100) + ".pdf", repeat("e\xCC\x81", 83) + "e.pdf"},
      {repeat("b", 255), repeat("b", 255)},
      {repeat("b", 256), repeat("b", 255)},
      // A tail after the last dot too long for an extension is cut like the rest.
      {"x." + repeat(cjk, 100), "x." + repeat(cjk, 84)},
      {"", "download"},
      {"   ", "download"},
      {".", "download"},
      {"..", "download"},
      {". .", "download"},
      {"/", "_"},
      {"..:", ".._"},
  };
  // Worked numbers: 100 three-byte characters plus '.txt' is 304 bytes; 83 of them (249) plus
  // '.txt' is 253, while 84 would be 256, so 83 stay. With '.tar.gz' only '.gz' is kept as the
  // extension, and 252 'a's fill the rest to 255. A letter with a two-byte combining mark takes
  // three bytes; the cut falls between code points, so a bare 'e' can end the stem.
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.given), c.expected) << c.given;
    EXPECT_LE(download_file_name(c.given).size(), kMaxFileNameBytes) << c.given;
  }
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
  // Refused: empty names, dots alone, only spaces and dots, any '/' or '\', a drive-like colon and
  // an embedded NUL.
  for (const auto& name : refused) EXPECT_FALSE(is_plain_file_name(name)) << name;
  const std::string accepted[] = {
      "report.pdf", ".profile", "..foo", "a b.txt", "-", " .x", "\xE4\xB8\x8B\xE8\xBD\xBD.zip"};
  // A leading dot, inner spaces, a lone '-' and non-ASCII letters all still make one plain name.
  for (const auto& name : accepted) EXPECT_TRUE(is_plain_file_name(name)) << name;
}

}  // namespace
}  // namespace orsel
