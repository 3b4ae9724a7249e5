/*
 * Walks JSON text in place with one position, pos_, which every read advances past white space and
 * past the value it checks. Strings are scanned eight bytes at a time for the bytes that end a
 * plain run. A string without escapes is handed out as a view of the text, and one with escapes is
 * decoded into the caller's scratch string. Numbers follow the JSON grammar and are checked to be
 * finite, and skip_value passes any value using an explicit stack of open containers. Every
 * function returns false at the first byte that breaks the syntax.
 */
#include "library/json_cursor.h"

#include <locale.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace harlowmere::library {
namespace {

static_assert(std::endian::native == std::endian::little, "end_of_string_run reads words");

bool ends_string_run(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first position from `i` on that holds a quote, a backslash or a
// control character, or the end. Transcript strings are long, so eight
// bytes are tested at a time.
std::size_t end_of_string_run(std::string_view text, std::size_t i) {
  // kOnes * n repeats byte n in all eight lanes, and kHigh picks each lane's top bit.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_below = [](std::uint64_t w, std::uint64_t n) {
    // A lane below n borrows when n is subtracted and had its top bit clear, so its top bit ends
    // up set: for example, a zero byte minus 1 gives 0xFF.
    return (w - kOnes * n) & ~w & kHigh;
  };
  while (text.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // XOR with a repeated quote or backslash turns those bytes to zero, so "below 1" finds them,
    // while "below 0x20" finds control bytes.
    const std::uint64_t hits =
        has_below(w ^ (kOnes * '"'), 1) | has_below(w ^ (kOnes * '\\'), 1) | has_below(w, 0x20);
    // Only bytes above a true hit can be flagged wrongly, so the lowest
    // flag is exact (the bytes were loaded in little-endian order).
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctzll(hits) / 8);
    i += 8;
  }
  while (i < text.size() && !ends_string_run(text[i])) ++i;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 gives 0xC3 and then 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a number's text names a finite double. Numbers too large for a
// double make the whole text invalid, as they do for nlohmann's parser; the
// C locale keeps "." the decimal point whatever the process's locale.
bool is_finite_number(std::string_view number) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // Copied so that strtod_l sees a terminating NUL at the number's end; '1e400' gives infinity and
  // so false.
  const std::string copy(number);
  return std::isfinite(::strtod_l(copy.c_str(), nullptr, c_locale));
}

}  // namespace

char JsonCursor::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON white space bytes are passed, and pos_ is left on the byte returned.
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
    ++pos_;
  }
  return '\0';
}

bool JsonCursor::take(char c) {
  // The position check keeps '\0' from matching the end of the text.
  if (peek() != c || pos_ == text_.size()) return false;
  ++pos_;
  return true;
}

bool JsonCursor::read_string(std::string& scratch, std::string_view& out) {
  if (!take('"')) return false;
  const std::size_t start = pos_;
  const std::size_t i = end_of_string_run(text_, start);
  // Stopping at a quote means the string has no escapes. Stopping at a backslash or control byte
  // copies the run so far to scratch, and scan_string goes on from that byte, failing on a control
  // byte.
  if (i < text_.size() && text_[i] == '"') {
    out = text_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  scratch.assign(text_.data() + start, i - start);
  pos_ = i;
  if (!scan_string(&scratch)) return false;
  out = scratch;
  return true;
}

bool JsonCursor::scan_string(std::string* decoded) {
  while (true) {
    const std::size_t run = pos_;
    pos_ = end_of_string_run(text_, pos_);
    if (decoded != nullptr) decoded->append(text_.data() + run, pos_ - run);
    // The text ended before the closing quote.
    if (pos_ == text_.size()) return false;
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\' || !scan_escape(decoded)) return false;
  }
}

bool JsonCursor::scan_escape(std::string* decoded) {
  if (pos_ == text_.size()) return false;
  char plain;
  switch (text_[pos_++]) {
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
    case 'u': {
      const auto code_unit = [&](std::uint32_t& unit) {
        if (text_.size() - pos_ < 4) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hex_value(text_[pos_++]);
          if (h < 0) return false;
          unit = unit * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
      };
      std::uint32_t cp;
      if (!code_unit(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low;
        if (text_.substr(pos_, 2) != "\\u") return false;
        pos_ += 2;
        if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (decoded != nullptr) append_utf8(cp, *decoded);
      return true;
    }
    default:
      return false;
  }
  if (decoded != nullptr) decoded->push_back(plain);
  return true;
}

bool JsonCursor::read_number(std::optional<std::int64_t>& integer) {
  integer.reset();
  peek();
  const std::size_t start = pos_;
  const auto digits = [&] {
    const std::size_t first = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > first;
  };
  const auto next_is = [&](char c) { return pos_ < text_.size() && text_[pos_] == c; };
  if (next_is('-')) ++pos_;
  // A leading 0 stands alone: in '01' only '0' is read, and pos_ is left on the '1'.
  if (next_is('0')) {
    ++pos_;
  } else if (pos_ == text_.size() || text_[pos_] < '1' || text_[pos_] > '9' || !digits()) {
    return false;
  }
  bool integral = true;
  if (next_is('.')) {
    ++pos_;
    if (!digits()) return false;
    integral = false;
  }
  if (next_is('e') || next_is('E')) {
    ++pos_;
    if (next_is('+') || next_is('-')) ++pos_;
    if (!digits()) return false;
    integral = false;
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  // When the number is out of int64 range (for example 9223372036854775808), from_chars fails; the
  // number is still accepted when finite, with integer left empty.
  if (integral) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size()) {
      integer = value;
      return true;
    }
  }
  return is_finite_number(number);
}

bool JsonCursor::scan_literal(std::string_view word) {
  // Compares the exact bytes, without looking past the word.
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonCursor::skip_scalar() {
  const char c = peek();
  if (c == '"') {
    ++pos_;
    return scan_string(nullptr);
  }
  if (c == '-' || is_digit(c)) {
    std::optional<std::int64_t> ignored;
    return read_number(ignored);
  }
  if (c == 't') return scan_literal("true");
  if (c == 'f') return scan_literal("false");
  if (c == 'n') return scan_literal("null");
  return false;
}

bool JsonCursor::skip_key() {
  if (!take('"') || !scan_string(nullptr)) return false;
  return take(':');
}

bool JsonCursor::skip_value() {
  // Containers are tracked on a stack of their own rather than by recursion,
  // so deep nesting in a file cannot exhaust the call stack.
  const std::size_t base = open_.size();
  // base is the stack depth on entry; fail() cuts the stack back to it, so a failed call leaves
  // the stack as it found it.
  const auto fail = [&] {
    open_.resize(base);
    return false;
  };
  while (true) {
    const char c = peek();
    if (c == '{' || c == '[') {
      ++pos_;
      // An empty container is a complete value at once. Otherwise the container is pushed and, for
      // an object, its first key is read before its first value.
      if (!take(c == '{' ? '}' : ']')) {
        open_.push_back(c);
        if (c == '{' && !skip_key()) return fail();
        continue;
      }
    } else if (!skip_scalar()) {
      return fail();
    }
    // After each value, the walk ends when back at base, moves to the next element after a comma,
    // or else requires the innermost container to close. For [1,{"a":2}], this closes '{' and then
    // '[' after the 2.
    while (true) {
      if (open_.size() == base) return true;
      if (take(',')) {
        if (open_.back() == '{' && !skip_key()) return fail();
        break;
      }
      if (!take(open_.back() == '{' ? '}' : ']')) return fail();
      open_.pop_back();
    }
  }
}

}  // namespace harlowmere::library
