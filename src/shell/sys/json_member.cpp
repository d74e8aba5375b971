#include "shell/sys/json_member.h"

#include <cstring>

namespace shell {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  char peek() {
    while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

  // A string at the cursor: its span, and whether it holds an escape or a control character.
  // Each character is looked at a bounded number of times, however many escapes there are.
  bool string(StringSpan& span, bool& plain) {
    if (!take('"')) return false;
    span.begin = pos_;
    plain = true;
    std::size_t quote = 0;  // the first quote at or after the cursor, once found
    bool have_quote = false;
    for (;;) {
      if (!have_quote || quote < pos_) {
        const void* q = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
        if (!q) return false;
        quote = static_cast<std::size_t>(static_cast<const char*>(q) - text_.data());
        have_quote = true;
      }
      const void* e = std::memchr(text_.data() + pos_, '\\', quote - pos_);
      if (!e) break;
      plain = false;
      pos_ = static_cast<std::size_t>(static_cast<const char*>(e) - text_.data()) + 2;
      if (pos_ > text_.size()) return false;
    }
    for (std::size_t i = span.begin; plain && i < quote; ++i)
      if (static_cast<unsigned char>(text_[i]) < 0x20) plain = false;
    span.end = quote;
    pos_ = quote + 1;
    return true;
  }

  // Any value, nested ones included, up to the comma or bracket after it; only strings and
  // brackets matter for finding its end (the caller's parser checks the rest).
  bool skip_value() {
    int depth = 0;
    for (;;) {
      const char c = peek();
      if (c == '\0') return false;
      if (depth == 0 && (c == ',' || c == '}' || c == ']')) return true;
      if (c == '"') {
        StringSpan ignored;
        bool plain = false;
        if (!string(ignored, plain)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos_;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<StringSpan> plain_string_member(std::string_view text, std::string_view key) {
  Scanner s(text);
  if (!s.take('{')) return std::nullopt;
  std::optional<StringSpan> found;
  if (s.take('}')) return std::nullopt;
  for (;;) {
    StringSpan name;
    bool plain_name = false;
    if (!s.string(name, plain_name) || !s.take(':')) return std::nullopt;
    // An escaped key might spell `key`: only a parser can tell.
    if (!plain_name) return std::nullopt;
    const std::string_view written = text.substr(name.begin, name.end - name.begin);
    if (written == key) {
      if (found) return std::nullopt;  // repeated: the parser's rule decides which one counts
      StringSpan value;
      bool plain = false;
      if (s.peek() != '"' || !s.string(value, plain) || !plain) return std::nullopt;
      found = value;
    } else if (!s.skip_value()) {
      return std::nullopt;
    }
    if (s.take(',')) continue;
    if (!s.take('}')) return std::nullopt;
    break;
  }
  if (s.peek() != '\0') return std::nullopt;
  return found;
}

}  // namespace shell
