#include "app/downloads/content_disposition.h"

#include <cctype>
#include <vector>

#include "app/downloads/file_names.h"
#include "shell/sys/hex.h"
#include "shell/sys/utf8.h"

namespace orsel {
namespace {

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parameters after the disposition type. A quoted value keeps what its backslashes escape;
// a parameter that cannot be read ends the list.
std::vector<Parameter> parameters(std::string_view header) {
  std::vector<Parameter> out;
  size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    while (i < header.size() && is_blank(header[i])) ++i;
    const size_t name_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ';') ++i;
    if (i >= header.size() || header[i] != '=') {
      i = header.find(';', i);
      continue;
    }
    std::string_view name = header.substr(name_start, i - name_start);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    ++i;  // past '='
    while (i < header.size() && is_blank(header[i])) ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      bool closed = false;
      for (; i < header.size(); ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) {
          value += header[++i];
        } else if (header[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += header[i];
        }
      }
      if (!closed) return out;
    } else {
      const size_t start = i;
      while (i < header.size() && header[i] != ';') ++i;
      std::string_view raw = header.substr(start, i - start);
      while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
      value = raw;
    }
    out.push_back({lower(name), std::move(value)});
    i = header.find(';', i);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string utf8;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xc0 | (b >> 6));
      utf8 += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return utf8;
}

// charset'language'percent-encoded bytes. None for another charset or a broken escape.
std::optional<std::string> extended_value(std::string_view value) {
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(value.substr(0, first));
  if (charset != "utf-8" && charset != "iso-8859-1") return std::nullopt;
  std::string bytes;
  for (size_t i = second + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      bytes += value[i];
      continue;
    }
    const int high = i + 1 < value.size() ? shell::hex_value(value[i + 1]) : -1;
    const int low = i + 2 < value.size() ? shell::hex_value(value[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (charset == "utf-8") {
    if (!shell::valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  return latin1_to_utf8(bytes);
}

// The bytes of a quoted or bare `filename`: servers send the name in raw UTF-8, as browsers read
// it; bytes that are no UTF-8 are taken as ISO-8859-1, the header's own charset, so that every
// byte stays one character rather than the name being lost.
std::string plain_value(std::string value) {
  return shell::valid_utf8(value) ? value : latin1_to_utf8(value);
}

}  // namespace

std::optional<std::string> content_disposition_filename(std::string_view header) {
  const std::vector<Parameter> params = parameters(header);
  for (const Parameter& p : params)
    if (p.name == "filename*")
      if (auto name = extended_value(p.value)) return name;
  for (const Parameter& p : params)
    if (p.name == "filename") return plain_value(p.value);
  return std::nullopt;
}

std::optional<std::string> answer_file_name(std::string_view header) {
  if (header.empty()) return std::nullopt;
  const auto given = content_disposition_filename(header);
  if (!given) return std::nullopt;
  std::string name = mend_file_name(*given);
  if (!is_plain_file_name(name)) return std::nullopt;
  return name;
}

}  // namespace orsel
