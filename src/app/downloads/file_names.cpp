#include "app/downloads/file_names.h"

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

// Drops whole UTF-8 characters from the end of `text` until it is at most `size` bytes.
std::string_view cut_to(std::string_view text, size_t size) {
  if (text.size() <= size) return text;
  size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string replace_control_characters(std::string_view name) {
  auto byte = [&](size_t i) { return i < name.size() ? static_cast<unsigned char>(name[i]) : 0; };
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const unsigned char b = byte(i);
    size_t length = 0;  // bytes of a character to replace
    if (b < 0x20 || b == 0x7F) {
      length = 1;
    } else if (b == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      length = 2;  // U+0080-U+009F
    } else if (b == 0xE2) {
      const unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
      if ((b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
          (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9))
        length = 3;  // U+200E, U+200F, U+202A-U+202E, U+2066-U+2069
    }
    if (length > 0) {
      out += '_';
      i += length;
    } else {
      out += name[i++];
    }
  }
  return out;
}

std::string mend_file_name(std::string_view given) {
  std::string name = replace_control_characters(given);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  const size_t start = name.find_first_not_of(' ');
  const size_t end = name.find_last_not_of(' ');
  if (start == std::string::npos) return {};
  name = name.substr(start, end - start + 1);
  if (name.size() <= kMaxFileNameBytes) return name;
  // The extension stays when it is a short one (".pdf"); a long tail after a dot is no extension
  // that a file manager would know, and the name is cut at its end like any other.
  const SplitName split = split_name(name);
  constexpr size_t kLongestKeptExtension = 32;
  if (split.extension && split.extension->size() <= kLongestKeptExtension) {
    const std::string_view stem =
        cut_to(split.stem, kMaxFileNameBytes - 1 - split.extension->size());
    return std::string(stem) + "." + std::string(*split.extension);
  }
  return std::string(cut_to(name, kMaxFileNameBytes));
}

std::string download_file_name(std::string_view given) {
  std::string name = mend_file_name(given);
  return is_plain_file_name(name) ? name : std::string("download");
}

std::string last_path_segment(std::string_view url) {
  if (const size_t end = url.find_first_of("?#"); end != std::string_view::npos)
    url = url.substr(0, end);
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url = url.substr(scheme + 3);
    const size_t path = url.find('/');
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string next_file_name(std::string_view name) {
  const SplitName split = split_name(name);
  std::string_view base = split.stem;
  uint32_t counter = 1;  // wraps in 32 bits by design
  const size_t hyphen = split.stem.rfind('-');
  if (hyphen != std::string_view::npos) {
    if (auto numbered = parse_counter(split.stem.substr(hyphen + 1))) {
      base = split.stem.substr(0, hyphen);
      counter = *numbered + 1;
    }
  }

  std::string tail = "-" + std::to_string(counter);
  std::string_view extension = split.extension.value_or(std::string_view());
  const size_t dot = split.extension ? 1 : 0;
  if (tail.size() + dot + extension.size() > kMaxFileNameBytes)
    extension = cut_to(extension, kMaxFileNameBytes - tail.size() - dot);
  base = cut_to(base, kMaxFileNameBytes - tail.size() - dot - extension.size());

  std::string next(base);
  next += tail;
  if (split.extension) {
    next += '.';
    next += extension;
  }
  return next;
}

bool is_plain_file_name(std::string_view name) {
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string unique_file_path(std::string path) {
  while (exists(path)) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    path = path.substr(0, name_start) + next_file_name(std::string_view(path).substr(name_start));
  }
  return path;
}

}  // namespace orsel
