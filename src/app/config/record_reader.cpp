#include "app/config/record_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "app/config/json_string.h"
#include "shell/sys/base64.h"
#include "shell/sys/hex.h"
#include "shell/sys/utf8.h"

namespace orsel::record {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a number that does not fit a double is too large (rather than too close to zero): the
// power of ten of its leading significant digit tells, and it lies far from zero either way.
bool number_is_huge(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long lead =
      0;  // digits before the point from the first significant one, or minus zeros after
  bool seen = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    seen = seen || text[i] != '0';
    if (seen) ++lead;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!seen && text[i] == '0') --lead;
      seen = seen || text[i] != '0';
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (negative) exp = -exp;
  }
  return seen && lead + exp > 0;
}

// Moves `p` past the JSON number that starts there; false with `p` at the first character that
// breaks the grammar (or at `end`).
bool number_end(const char*& p, const char* end) {
  const auto digits = [&] {
    if (p >= end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
    return true;
  };
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
    if (p < end && is_digit(*p)) return false;  // no leading zeros
  } else if (!digits()) {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  return true;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// Descriptions and reason texts

std::string description(const Shape& shape) {
  return "struct " + std::string(shape.name);
}

std::string array_description(const Shape& shape) {
  return description(shape) + " with " + std::to_string(shape.fields.size()) + " elements";
}

std::optional<std::size_t> match_field(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == key) return i;
  }
  return std::nullopt;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

std::string describe_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string describe_integer(std::string_view digits) {
  if (digits.size() <= kMaxDescribedChars) return "integer `" + std::string(digits) + "`";
  return "integer `" + std::string(digits.substr(0, kMaxDescribedChars)) + "…` (" +
         std::to_string(digits.size()) + " characters)";
}

std::string describe_float(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string digits(buf, ec == std::errc() ? end : buf);
  // A whole number keeps a point, so that it reads as floating point.
  if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
  return "floating point `" + digits + "`";
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  std::size_t characters = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // within a character
    if (characters == kMaxDescribedChars) {
      cut = i;
      break;
    }
    ++characters;
  }
  append_json_string(out, text.substr(0, cut), /*escape_delete=*/true);
  if (cut < text.size()) {
    for (std::size_t i = cut; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
    }
    out.insert(out.size() - 1, "…");
    out += " (" + std::to_string(characters) + " characters)";
  }
  return out;
}

// ----------------------------------------------------------------------------------------------
// Reader: errors and positions

bool Reader::fail(std::string reason, std::size_t at) {
  if (!error_) error_ = Failure{std::move(reason), std::min(at, text_.size())};
  return false;
}

std::pair<std::size_t, std::size_t> Reader::line_column(std::size_t at) const {
  const std::string_view before = text_.substr(0, at);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::string_view row = nl == std::string_view::npos ? before : before.substr(nl + 1);
  // Columns count characters, so continuation bytes of a UTF-8 sequence are not counted.
  const auto chars = std::count_if(row.begin(), row.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return {line, 1 + static_cast<std::size_t>(chars)};
}

std::string Reader::error_text() const {
  if (!error_) return {};
  if (mode_ == Mode::Value) return error_->reason;
  const auto [line, column] = line_column(error_->at);
  return error_->reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ----------------------------------------------------------------------------------------------
// Reader: tokens

char Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool Reader::colon() {
  if (peek() == ':') {
    ++pos_;
    return true;
  }
  return at_end() ? fail_here("EOF while parsing an object") : fail_here("expected `:`");
}

bool Reader::enter(std::size_t at) {
  if (mode_ == Mode::Value) return true;
  if (--depth_ == 0) return fail("recursion limit exceeded", at);
  return true;
}

void Reader::leave() {
  if (mode_ == Mode::Text) ++depth_;
}

bool Reader::finish() {
  peek();
  if (!at_end()) return fail_here("trailing characters");
  return true;
}

bool Reader::read_string(std::string& out) {
  out.clear();
  if (peek() != '"') {
    return at_end() ? fail_here("EOF while parsing a value") : fail_here("expected `\"`");
  }
  return scan_string(&out);
}

// Reads the string at the cursor (which stands on its opening quote); `out` null discards it.
bool Reader::scan_string(std::string* out) {
  ++pos_;
  for (;;) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20)
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t n = shell::utf8_char_length(text_.substr(pos_));
      if (n == 0) return fail_here("invalid UTF-8 in string");
      if (out) out->append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // A backslash escape.
    const std::size_t start = pos_;
    if (++pos_ >= text_.size()) return fail_here("EOF while parsing a string");
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return fail("invalid escape", start);
    }
    if (plain) {
      if (out) *out += plain;
      continue;
    }
    const auto hex4 = [&](std::uint32_t& v) {
      if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string", text_.size());
      v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = shell::hex_value(text_[pos_ + i]);
        if (h < 0) return fail("invalid escape", start);
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in hex escape", start);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        return fail("lone surrogate in hex escape", start);
      }
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in hex escape", start);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

bool Reader::read_number(Number& n) {
  peek();
  const char* const data = text_.data();
  const char* p = data + pos_;
  const bool ok = number_end(p, data + text_.size());
  const std::size_t start = pos_;
  pos_ = static_cast<std::size_t>(p - data);
  if (!ok) return fail_here(at_end() ? "EOF while parsing a value" : "invalid number");
  n = Number{};
  n.text = text_.substr(start, pos_ - start);
  n.negative = n.text[0] == '-';
  n.integer = n.text.find_first_of(".eE") == std::string_view::npos;
  if (n.integer) {
    const std::string_view digits = n.text.substr(n.negative ? 1 : 0);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    n.fits_u64 = ec == std::errc();
  }
  return true;
}

bool Reader::number_value(const Number& n, double& out) {
  const char* first = n.text.data();
  const auto [ptr, ec] = std::from_chars(first, first + n.text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    if (number_is_huge(n.text)) {
      return fail("number out of range", static_cast<std::size_t>(first - text_.data()));
    }
    out = n.negative ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc() || ptr != first + n.text.size()) {
    return fail("invalid number", static_cast<std::size_t>(first - text_.data()));
  }
  return true;
}

bool Reader::scan_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first character that breaks the word.
    std::size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    if (pos_ + i >= text_.size()) return fail("EOF while parsing a value", text_.size());
    return fail("expected ident", pos_ + i);
  }
  pos_ += word.size();
  return true;
}

bool Reader::describe_next(std::string& out) {
  switch (peek()) {
    case '{':
      out = "map";
      return true;
    case '[':
      out = "sequence";
      return true;
    case 'n':
      if (!scan_literal("null")) return false;
      out = "null";
      return true;
    case 't':
      if (!scan_literal("true")) return false;
      out = describe_bool(true);
      return true;
    case 'f':
      if (!scan_literal("false")) return false;
      out = describe_bool(false);
      return true;
    case '"': {
      std::string s;
      if (!scan_string(&s)) return false;
      out = describe_string(s);
      return true;
    }
    default:
      break;
  }
  if (at_end()) return fail_here("EOF while parsing a value");
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return fail_here("expected value");
  Number n;
  if (!read_number(n)) return false;
  if (n.integer) {
    out = describe_integer(n.text);
    return true;
  }
  double v = 0;
  if (!number_value(n, v)) return false;
  out = describe_float(v);
  return true;
}

bool Reader::refuse_type(std::string_view expected) {
  peek();
  const std::size_t at = pos_;
  std::string found;
  if (!describe_next(found)) return false;
  return fail(invalid_type(found, expected), at);
}

bool Reader::read_key(std::string* out) {
  if (peek() != '"') {
    return at_end() ? fail_here("EOF while parsing an object") : fail_here("key must be a string");
  }
  if (out) out->clear();
  return scan_string(out);
}

// After a value inside an open array or object: true with the cursor after a comma (the next
// element is due) or false with `closed` set after the closing bracket.
bool Reader::next_in(char open, bool& closed) {
  const char close = open == '[' ? ']' : '}';
  const char c = peek();
  closed = false;
  if (c == ',') {
    ++pos_;
    if (peek() == close) return fail_here("trailing comma");
    return true;
  }
  if (c == close) {
    ++pos_;
    closed = true;
    return false;
  }
  if (at_end()) {
    return fail_here(open == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
  }
  return fail_here(open == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
}

// Skips one well-formed value of any depth. The open brackets are kept on a heap stack, so deep
// nesting costs memory in proportion to the text, never stack frames.
bool Reader::skip_value() {
  if (trusted_) {
    skip_trusted();
    return true;
  }
  std::vector<char> open;
  for (;;) {
    // A value is due.
    const char c = peek();
    switch (c) {
      case '{':
      case '[':
        ++pos_;
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          break;
        }
        open.push_back(c);
        if (c == '{' && (!read_key(nullptr) || !colon())) return false;
        continue;
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default: {
        if (at_end()) return fail_here("EOF while parsing a value");
        if (c != '-' && !is_digit(c)) return fail_here("expected value");
        Number n;
        if (!read_number(n)) return false;
        // A parsed value has been through a parser that refuses numbers beyond a double's range.
        double ignored = 0;
        if (mode_ == Mode::Value && !number_value(n, ignored)) return false;
        break;
      }
    }
    // A value has ended: close every container that ends here.
    for (;;) {
      if (open.empty()) return true;
      if (open.back() == '[') skip_number_run();
      bool closed = false;
      if (next_in(open.back(), closed)) {
        if (open.back() == '{' && (!read_key(nullptr) || !colon())) return false;
        break;
      }
      if (!closed) return false;
      open.pop_back();
    }
  }
}

// Long arrays of numbers (a page's byte lists) are the bulk of what gets skipped: takes ",number"
// pairs written without blanks in one tight loop, and leaves anything else to the general path.
void Reader::skip_number_run() {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* p = data + pos_;
  // Short plain integers only: they are in range as integers and as doubles alike.
  constexpr std::ptrdiff_t kShort = 300;
  while (end - p >= 2 && p[0] == ',' && p[1] >= '1' && p[1] <= '9') {
    const char* q = p + 1;
    while (++q < end && is_digit(*q)) {
    }
    if (q - p > kShort || (q < end && (*q == '.' || *q == 'e' || *q == 'E'))) break;
    p = q;
  }
  pos_ = static_cast<std::size_t>(p - data);
}

// Skips a value of a text already known to be well-formed: only brackets and strings matter.
void Reader::skip_trusted() {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* p = data + pos_;
  while (p < end && is_ws(*p)) ++p;
  if (p < end && *p != '[' && *p != '{' && *p != '"') {
    // A number or a literal.
    while (p < end && *p != ',' && *p != ']' && *p != '}' && !is_ws(*p)) ++p;
    pos_ = static_cast<std::size_t>(p - data);
    return;
  }
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : std::string_view("\"[]{}")) t[c] = true;
    return t;
  }();
  std::size_t depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // The closing quote is the first one after an even run of backslashes; found by memchr,
      // since a string may be a page's whole file as base64 text.
      for (;;) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
        if (!quote) {
          p = end;
          break;
        }
        std::size_t backslashes = 0;
        while (quote - backslashes > p &&
               quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
          ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (--depth == 0) {
      break;
    }
    if (depth == 0) break;
    while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
  }
  pos_ = std::min(static_cast<std::size_t>(p - data), text_.size());
}

// ----------------------------------------------------------------------------------------------
// Field type rules

bool read_text(Reader& r, std::string& out) {
  if (r.peek() != '"') return r.refuse_type(kExpectText);
  return r.read_string(out);
}

bool read_switch(Reader& r, bool& out) {
  const char c = r.peek();
  if (c == 't' || c == 'f') {
    std::string found;
    if (!r.describe_next(found)) return false;
    out = c == 't';
    return true;
  }
  return r.refuse_type(kExpectSwitch);
}

bool read_f64(Reader& r, double& out) {
  const char c = r.peek();
  if (c != '-' && !is_digit(c)) return r.refuse_type(kExpectF64);
  Number n;
  return r.read_number(n) && r.number_value(n, out);
}

namespace {

// Elements of the list whose '[' stands at `open`, counted up to `cap`. Exact for a list of
// numbers; for anything else the read fails early and the count only sized a reservation.
std::size_t count_elements(std::string_view text, std::size_t open, std::size_t cap) {
  std::size_t commas = 0;
  bool any = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ']') break;
    if (c == ',') {
      if (++commas >= cap) return cap;
    } else if (!is_ws(c)) {
      any = true;
    }
  }
  return any ? std::min(commas + 1, cap) : 0;
}

// Reads a byte at the cursor, or refuses the element.
bool read_byte(Reader& r, std::vector<std::uint8_t>& out) {
  const char c = r.peek();
  if (c != '-' && !is_digit(c)) return r.refuse_type(kExpectByte);
  const std::size_t at = r.offset();
  Number n;
  if (!r.read_number(n)) return false;
  if (!n.integer) {
    double v = 0;
    if (!r.number_value(n, v)) return false;
    return r.fail(invalid_type(describe_float(v), kExpectByte), at);
  }
  const bool zero = n.fits_u64 && n.magnitude == 0;  // "-0" is zero too
  if (!n.fits_u64 || n.magnitude > 255 || (n.negative && !zero)) {
    return r.fail(invalid_value(describe_integer(n.text), kExpectByte), at);
  }
  out.push_back(static_cast<std::uint8_t>(n.magnitude));
  return true;
}

// The bulk of a byte list as a page writes it: ",n" pairs without blanks, n a plain integer up to
// 255. Stops before anything else, which the general path then reads or refuses.
bool read_byte_run(Reader& r, std::vector<std::uint8_t>& out) {
  const char* const data = r.text().data();
  const char* const end = data + r.text().size();
  const char* p = data + r.offset();
  while (end - p >= 3 && p[0] == ',' && is_digit(p[1])) {
    const char* q = p + 1;
    unsigned v = static_cast<unsigned>(*q++ - '0');
    if (v != 0) {
      for (int i = 0; i < 2 && q < end && is_digit(*q); ++i)
        v = v * 10 + static_cast<unsigned>(*q++ - '0');
    }
    if (v > 255 || (q < end && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E'))) break;
    out.push_back(static_cast<std::uint8_t>(v));
    p = q;
  }
  r.seek(static_cast<std::size_t>(p - data));
  return true;
}

// Where an object at the cursor holds its bytes as base64 text: the string's opening quote, and
// the end of that string and of the object.
struct BytesForm {
  std::size_t text;
  std::size_t text_end;
  std::size_t end;
};

// The object at the cursor as the bytes form, with the cursor after it; none, with the cursor
// back on the object, when it is some other object (or the reader has failed). As a parsed
// object would, it keeps the last of repeated members; Mode::Text refuses them.
std::optional<BytesForm> bytes_form(Reader& r) {
  const std::size_t open = r.offset();
  std::optional<BytesForm> form;
  r.seek(open + 1);
  if (r.peek() == '}') {
    r.seek(open);
    return std::nullopt;
  }
  std::string& key = r.key_buffer();
  for (;;) {
    const std::size_t key_at = r.offset();
    if (!r.read_key(&key)) return std::nullopt;
    if (key != kBytesKey) break;
    if (form && r.mode() == Mode::Text) {
      r.fail(duplicate_field(kBytesKey), key_at);
      return std::nullopt;
    }
    if (!r.colon()) return std::nullopt;
    const bool text = r.peek() == '"';
    const std::size_t at = r.offset();
    if (!r.skip_value()) return std::nullopt;
    form = text ? std::optional<BytesForm>(BytesForm{at, r.offset(), 0}) : std::nullopt;
    bool closed = false;
    if (r.next_in('{', closed)) continue;
    if (!closed || !form) break;
    form->end = r.offset();
    return form;
  }
  r.seek(open);
  return std::nullopt;
}

// Decodes the base64 text of `form` into `out` and moves the cursor past the object.
bool decode_bytes(Reader& r, const BytesForm& form, std::string_view field,
                  std::vector<std::uint8_t>& out) {
  // The characters as written between the quotes: an escape (which JSON.stringify never writes
  // in base64 text) costs a copy of the text, anything else is decoded in place.
  std::string_view text = r.text().substr(form.text + 1, form.text_end - form.text - 2);
  std::string unescaped;
  if (text.find('\\') != std::string_view::npos) {
    r.seek(form.text);
    if (!r.read_string(unescaped)) return false;
    text = unescaped;
  }
  if (!shell::base64_decode_to(text, out)) {
    return r.fail(
        invalid_value(describe_string(text), "base64 text in `" + std::string(field) + "`"),
        form.text);
  }
  r.seek(form.end);
  return true;
}

}  // namespace

bool read_bytes(Reader& r, std::string_view field, std::vector<std::uint8_t>& out) {
  out.clear();
  if (r.peek() == '{') {
    const auto form = bytes_form(r);
    if (r.failed()) return false;
    if (form) return decode_bytes(r, *form, field, out);
  }
  if (r.peek() != '[') return r.refuse_type(kExpectList);
  // Room for the whole list up front, but a page cannot make us reserve more than 1 MiB at once.
  constexpr std::size_t kReserveCap = std::size_t{1} << 20;
  out.reserve(count_elements(r.text(), r.offset(), kReserveCap));
  if (!read_list(r, [&] { return read_byte(r, out) && read_byte_run(r, out); })) {
    out.clear();
    return false;
  }
  return true;
}

bool read_list(Reader& r, FunctionRef<bool()> element) {
  if (r.peek() != '[') return r.refuse_type(kExpectList);
  const std::size_t at = r.offset();
  if (!r.enter(at)) return false;
  r.seek(at + 1);
  if (r.peek() == ']') {
    r.seek(r.offset() + 1);
    r.leave();
    return true;
  }
  for (;;) {
    if (!element()) return false;
    bool closed = false;
    if (r.next_in('[', closed)) continue;
    if (!closed) return false;
    r.leave();
    return true;
  }
}

// ----------------------------------------------------------------------------------------------
// Records

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool report_missing(Reader& r, const Shape& shape, const std::vector<char>& seen, std::size_t at) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i]) return r.fail(missing_field(shape.fields[i]), at);
  }
  return true;
}

// Object form of a whole text: keys in any order, a repeated field key is an error before its
// value is looked at, unknown keys are skipped.
bool read_object_text(Reader& r, const Shape& shape, FunctionRef<bool(std::size_t)> field) {
  std::vector<char> seen(shape.fields.size(), 0);
  std::size_t close_at = r.offset();
  if (r.peek() == '}') {
    close_at = r.offset();
    r.seek(close_at + 1);
  } else {
    for (;;) {
      r.peek();
      const std::size_t key_at = r.offset();
      std::string& key = r.key_buffer();
      if (!r.read_key(&key)) return false;
      const auto i = match_field(shape, key);
      if (i && seen[*i]) return r.fail(duplicate_field(shape.fields[*i]), key_at);
      if (!r.colon()) return false;
      if (i) {
        seen[*i] = 1;
        if (!field(*i)) return false;
      } else if (!r.skip_value()) {
        return false;
      }
      bool closed = false;
      if (r.next_in('{', closed)) continue;
      if (!closed) return false;
      close_at = r.offset() - 1;
      break;
    }
  }
  return report_missing(r, shape, seen, close_at);
}

// Object form of a value: as a parsed object holds each key once, the last of repeated keys gives
// the value and the first gives the member's place in the order.
bool read_object_value(Reader& r, const Shape& shape, FunctionRef<bool(std::size_t)> field) {
  struct Slot {
    std::size_t first = kNone;
    std::size_t value = kNone;
  };
  std::vector<Slot> slots(shape.fields.size());
  if (r.peek() == '}') {
    r.seek(r.offset() + 1);
  } else {
    for (;;) {
      r.peek();
      const std::size_t key_at = r.offset();
      std::string& key = r.key_buffer();
      if (!r.read_key(&key) || !r.colon()) return false;
      if (const auto i = match_field(shape, key)) {
        if (slots[*i].first == kNone) slots[*i].first = key_at;
        r.peek();
        slots[*i].value = r.offset();
      }
      if (!r.skip_value()) return false;
      bool closed = false;
      if (r.next_in('{', closed)) continue;
      if (!closed) return false;
      break;
    }
  }
  const std::size_t end = r.offset();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].value != kNone) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return slots[a].first < slots[b].first; });
  std::vector<char> seen(shape.fields.size(), 0);
  for (const std::size_t i : order) {
    r.seek(slots[i].value);
    if (!field(i)) return false;
    seen[i] = 1;
  }
  r.seek(end);
  return report_missing(r, shape, seen, end - 1);
}

// Array form: the field values in declaration order, exactly one per field.
bool read_array_form(Reader& r, const Shape& shape, FunctionRef<bool(std::size_t)> field) {
  const std::size_t n = shape.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0) {
      if (r.peek() == ']') return r.fail(invalid_length(0, array_description(shape)), r.offset());
    } else {
      bool closed = false;
      if (!r.next_in('[', closed)) {
        if (!closed) return false;
        return r.fail(invalid_length(i, array_description(shape)), r.offset() - 1);
      }
    }
    if (!field(i)) return false;
  }
  if (r.mode() == Mode::Text) {
    const char c = r.peek();
    if (c == ']') {
      r.seek(r.offset() + 1);
      return true;
    }
    if (r.at_end()) return r.fail_here("EOF while parsing a list");
    if (c == ',') {
      r.seek(r.offset() + 1);
      if (r.peek() == ']') return r.fail_here("trailing comma");
    }
    return r.fail_here("trailing characters");
  }
  // A parsed array tells its length; it is refused only once the fields have been read.
  std::size_t count = n;
  bool closed = false;
  while (r.next_in('[', closed)) {
    if (!r.skip_value()) return false;
    ++count;
  }
  if (!closed) return false;
  if (count > n) return r.fail(invalid_length(count, kExpectFewer), r.offset() - 1);
  return true;
}

}  // namespace

bool read_record(Reader& r, const Shape& shape, FunctionRef<bool(std::size_t)> field) {
  const char c = r.peek();
  if (c != '{' && c != '[') return r.refuse_type(description(shape));
  const std::size_t at = r.offset();
  if (!r.enter(at)) return false;
  r.seek(at + 1);
  bool ok = false;
  if (c == '[') {
    ok = read_array_form(r, shape, field);
  } else if (r.mode() == Mode::Text) {
    ok = read_object_text(r, shape, field);
  } else {
    ok = read_object_value(r, shape, field);
  }
  if (ok) r.leave();
  return ok;
}

std::optional<std::size_t> find_member(Reader& r, std::string_view key) {
  std::optional<std::size_t> found;
  if (r.peek() != '{') {
    r.skip_value() && r.finish();
    return std::nullopt;
  }
  r.seek(r.offset() + 1);
  if (r.peek() == '}') {
    r.seek(r.offset() + 1);
  } else {
    for (;;) {
      std::string& name = r.key_buffer();
      if (!r.read_key(&name) || !r.colon()) return std::nullopt;
      if (name == key) {
        r.peek();
        found = r.offset();
      }
      if (!r.skip_value()) return std::nullopt;
      bool closed = false;
      if (r.next_in('{', closed)) continue;
      if (!closed) return std::nullopt;
      break;
    }
  }
  if (!r.finish()) return std::nullopt;
  r.trust();
  return found;
}

}  // namespace orsel::record
