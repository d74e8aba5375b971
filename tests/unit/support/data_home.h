// A data home of its own for a test, and whole-file reads and writes for the state files in it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// A fresh folder used as $XDG_DATA_HOME for the length of a test.
class DataHome {
 public:
  DataHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orsel-state-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    const char* old = getenv("XDG_DATA_HOME");
    if (old) old_ = old;
    setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Where the state of the FakeBackend's application lives.
  std::filesystem::path state_file() const { return path_ / "com.test.state" / ".window-state"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fakes
