// A pull reader over JSON text that reads typed records by field name.
//
// No JSON library gives the rules the program's records need: a duplicate key is an error, the
// first missing field in declaration order is reported, a record may also be written as an array of
// its field values, nesting of records and lists is limited while skipped values are not, and every
// error names the line and column. The same record description and the same reason texts serve both
// readers: the configuration text (Mode::Text) and a page command's argument object (Mode::Value,
// read the way a record is read from an already parsed JSON value).
//
// Every function that reads returns false on the first error; the reader then holds that error and
// nothing else is read. No reading function recurses on the input's nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orsel::record {

// How a record looks to its readers: its name and its field names in declaration order, which is
// also the element order of its array form.
struct Shape {
  std::string_view name;
  std::span<const std::string_view> fields;
};

std::string description(const Shape& shape);        // "struct WevoConfig"
std::string array_description(const Shape& shape);  // "struct WevoConfig with 3 elements"

// The field number that `key` names, compared whole and byte for byte.
std::optional<std::size_t> match_field(const Shape& shape, std::string_view key);

// Reason texts.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// Descriptions of a found value. A found text or number is shown up to this many characters,
// then "…" and its whole length: a refusal that repeated a page's 200 MB argument would hold the
// reply's way back to the page for seconds.
inline constexpr std::size_t kMaxDescribedChars = 200;

std::string describe_bool(bool value);                  // boolean `true`
std::string describe_integer(std::string_view digits);  // integer `-1`
std::string describe_float(double value);               // floating point `5.0`
std::string describe_string(std::string_view text);     // string "a\"b"

// Expectations of the field types.
inline constexpr std::string_view kExpectText = "a string";
inline constexpr std::string_view kExpectSwitch = "a boolean";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectList = "a sequence";
inline constexpr std::string_view kExpectByte = "u8";
inline constexpr std::string_view kExpectFewer = "fewer elements in array";
inline constexpr std::string_view kBytesKey = "$bytes";

inline constexpr int kDepthLimit = 128;

enum class Mode {
  // Whole JSON text: duplicate keys are errors, the depth counter applies, a longer array form is
  // refused as trailing characters, and errors end with " at line L column C". The position is
  // that of the character that broke a rule: the start of a refused value or repeated key, the
  // unexpected character (or the end of the text), or the bracket that closed a record too early.
  Text,
  // A value as a JSON parser would hand it over: the last of repeated keys wins, no depth counter,
  // a longer array form is refused by its length, numbers beyond a double are refused wherever
  // they stand, and errors carry no position.
  Value,
};

// A non-owning callable reference, so that record and list readers need no template per caller.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A JSON number as written: an integer has neither fraction nor exponent.
struct Number {
  bool integer = false;
  bool negative = false;
  bool fits_u64 = false;  // an integer whose magnitude fits in 64 bits
  std::uint64_t magnitude = 0;
  std::string_view text;
};

class Reader {
 public:
  Reader(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

  Mode mode() const { return mode_; }
  std::size_t offset() const { return pos_; }
  void seek(std::size_t offset) { pos_ = offset; }

  // Skips whitespace and gives the next character, or '\0' at the end of the text.
  char peek();
  bool at_end() const { return pos_ >= text_.size(); }

  std::string_view text() const { return text_; }

  // Low-level reads; each starts at the next non-whitespace character.
  bool read_string(std::string& out);
  bool read_key(std::string* out);  // an object key; null discards it
  bool colon();
  // After a value inside an open array or object ('[' or '{'): true with the cursor after a comma
  // (the next element is due), or false with `closed` set once the closing bracket is consumed.
  bool next_in(char open, bool& closed);
  bool read_number(Number& out);
  bool number_value(const Number& n, double& out);  // nearest double; out of range is an error
  bool skip_value();
  // The next value's description for an invalid-type error; scalars are read to describe them.
  bool describe_next(std::string& out);
  // Raises invalid type for the value at the cursor (reading scalars first to name them).
  bool refuse_type(std::string_view expected);
  // Whole-input rule: nothing but whitespace may follow.
  bool finish();

  // Declares the text well-formed (checked whole before), so that skipping need not check it again.
  void trust() { trusted_ = true; }

  // Depth counter for arrays and objects read into records and lists (Mode::Text only).
  bool enter(std::size_t at);
  void leave();

  // Errors.
  bool fail(std::string reason, std::size_t at);
  bool fail_here(std::string reason) { return fail(std::move(reason), pos_); }
  bool failed() const { return error_.has_value(); }
  const std::string& reason() const { return error_->reason; }
  // The whole error text: in Mode::Text the reason followed by " at line L column C".
  std::string error_text() const;
  // 1-based line and column (in characters) of a byte offset.
  std::pair<std::size_t, std::size_t> line_column(std::size_t at) const;

  // Reused buffer for object keys.
  std::string& key_buffer() { return key_; }

 private:
  bool scan_string(std::string* out);
  bool scan_literal(std::string_view word);
  void skip_number_run();
  void skip_trusted();

  struct Failure {
    std::string reason;
    std::size_t at;
  };

  std::string_view text_;
  Mode mode_;
  std::size_t pos_ = 0;
  int depth_ = kDepthLimit;
  bool trusted_ = false;
  std::optional<Failure> error_;
  std::string key_;
};

// Field type rules. Each reads one value at the cursor into `out`.
bool read_text(Reader& r, std::string& out);
bool read_switch(Reader& r, bool& out);
bool read_f64(Reader& r, double& out);
// Bytes: a list of integers from 0 to 255, or the form in which the page bridge carries bytes,
// an object whose one member "$bytes" holds their base64 text (any other object is refused as no
// list). Text that is not base64 is refused with the name of the field, `field`.
bool read_bytes(Reader& r, std::string_view field, std::vector<std::uint8_t>& out);
// A list: `element` reads one element at the cursor.
bool read_list(Reader& r, FunctionRef<bool()> element);
// A record in its object or array form: `field` reads the value of field number i at the cursor.
bool read_record(Reader& r, const Shape& shape, FunctionRef<bool(std::size_t)> field);

// Whole-input reading of a JSON text whose value should be an object holding `key`: checks that the
// whole text is well-formed JSON and gives the offset of the value of the last member named `key`
// (as a parsed object would keep it). Nothing when the text is not an object or has no such member,
// or when the text is not well-formed (the reader then holds the error).
std::optional<std::size_t> find_member(Reader& r, std::string_view key);

}  // namespace orsel::record
