#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harlowmere::library {

// A strict JSON reader (RFC 8259, as nlohmann::json::parse accepts it) that
// walks text in memory and builds nothing it is not asked for: meeting files
// are read on every tool call, and a document tree of every file cost more
// than the search itself. Expects valid UTF-8; every read checks the syntax
// of what it passes, so a text the full parser would refuse fails here too.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The first byte of the next value after white space, or '\0' at the end.
  char peek();

  // Whether only white space remains.
  bool at_end() { return peek() == '\0' && pos_ == text_.size(); }

  // Reads a string (false when the next value is none); `out` views the text itself when the string
  // has no escapes, otherwise `scratch`, which then holds the decoded string.
  bool read_string(std::string& scratch, std::string_view& out);

  // Reads a number; `integer` is set when it is written without fraction or
  // exponent and fits a signed 64-bit value, and cleared otherwise.
  bool read_number(std::optional<std::int64_t>& integer);

  // Checks and passes over any value, nested to any depth.
  bool skip_value();

  // Calls `on_member(key)` for each member of an object, which must read
  // the member's value; `key` lasts until `key_scratch` is used again.
  template <typename OnMember>
  bool for_each_member(std::string& key_scratch, OnMember&& on_member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!read_string(key_scratch, key) || !take(':')) return false;
      if (!on_member(key)) return false;
    } while (take(','));
    return take('}');
  }

  // Calls `on_element()` for each element of an array, which must read it.
  template <typename OnElement>
  bool for_each_element(OnElement&& on_element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!on_element()) return false;
    } while (take(','));
    return take(']');
  }

 private:
  // Consumes `c` after white space when it comes next.
  bool take(char c);
  // Passes the rest of a string whose opening quote is behind; appends what
  // it decodes to `decoded` when given.
  bool scan_string(std::string* decoded);
  bool scan_escape(std::string* decoded);
  bool scan_literal(std::string_view word);
  bool skip_scalar();
  bool skip_key();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // the containers skip_value is inside
};

}  // namespace harlowmere::library
