#include "util/file_names.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace orsel {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ASCII digits with at most one '+' in front, worth at most 4294967295.
std::optional<uint32_t> parse_counter(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

struct SplitName {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// At the last dot; a name whose only dot leads it (.profile) and ".." have no extension, and a
// trailing dot gives an empty one.
SplitName split_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string unique_file_path(std::string path) {
  uint32_t counter = 0;  // wraps in 32 bits by design
  while (exists(path)) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const SplitName split = split_name(name);

    std::string_view base = split.stem;
    const size_t hyphen = split.stem.rfind('-');
    std::optional<uint32_t> numbered;
    if (hyphen != std::string_view::npos) numbered = parse_counter(split.stem.substr(hyphen + 1));
    if (numbered) {
      base = split.stem.substr(0, hyphen);
      counter = *numbered + 1;
    } else {
      ++counter;
    }

    std::string next = folder;
    next += base;
    next += '-';
    next += std::to_string(counter);
    if (split.extension) {
      next += '.';
      next += *split.extension;
    }
    path = std::move(next);
  }
  return path;
}

}  // namespace orsel
