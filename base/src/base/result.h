#pragma once

#include <string>
#include <utility>
#include <variant>

namespace harlowmere::base {

// A value, or one sentence for a person saying what went wrong. The sentence
// travels unchanged to whoever shows it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose

  static Result failure(std::string sentence) {
    return Result(std::in_place_index<1>, std::move(sentence));
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Only when !ok().
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, typename U>
  Result(std::in_place_index_t<I> tag, U&& u) : state_(tag, std::forward<U>(u)) {}

  std::variant<T, std::string> state_;
};

// Ok or a sentence, for operations that give nothing back.
class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string sentence) { return Status(std::move(sentence)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Only when !ok().
  const std::string& error() const { return sentence_; }

 private:
  Status() = default;
  explicit Status(std::string sentence) : failed_(true), sentence_(std::move(sentence)) {}

  bool failed_ = false;
  std::string sentence_;
};

}  // namespace harlowmere::base
