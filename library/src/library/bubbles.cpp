/*
 * Packs a meeting's bubbles into one byte string, each as its speaker's number followed by the
 * length-prefixed bytes of its time and its text. push_back finds or assigns speaker numbers
 * through numbers_; shrink_to_fit drops that table, and the next push_back rebuilds it from
 * names_. An Iterator decodes one bubble at a byte place into views of bytes_ and names_, and its
 * next place is where that decode ended.
 */
#include "library/bubbles.h"

namespace harlowmere::library {
namespace {

// Numbers in seven-bit groups, low group first, the top bit set on every
// group but the last: most lengths and speaker numbers take one byte.
void put_number(std::string& out, std::size_t n) {
  // For example, 300 is written as 0xAC (its low seven bits 0x2C with the top bit set) and then
  // 0x02.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::size_t get_number(const std::string& in, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    // Reads until a byte without the top bit, so 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
    const auto byte = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return n;
  }
}

}  // namespace

void Bubbles::push_back(std::string_view name, std::string_view time, std::string_view text) {
  if (numbers_.empty() && !names_.empty()) {
    // Filled again after shrink_to_fit: the table is made anew.
    for (std::uint32_t i = 0; i < names_.size(); ++i) numbers_.emplace(names_[i], i);
  }
  auto found = numbers_.find(name);
  if (found == numbers_.end()) {
    // The new number is names_.size() before the append, so names_[number] is that speaker's name.
    found = numbers_.emplace(std::string(name), static_cast<std::uint32_t>(names_.size())).first;
    names_.emplace_back(name);
  }
  put_number(bytes_, found->second);
  put_number(bytes_, time.size());
  bytes_.append(time);
  put_number(bytes_, text.size());
  bytes_.append(text);
  ++size_;
}

void Bubbles::clear() {
  bytes_.clear();
  names_.clear();
  numbers_.clear();
  size_ = 0;
}

void Bubbles::shrink_to_fit() {
  bytes_.shrink_to_fit();
  names_.shrink_to_fit();
  // Swapping with an empty map also gives back its buckets, which clear() may keep.
  decltype(numbers_)().swap(numbers_);
}

std::size_t Bubbles::heap_bytes() const {
  std::size_t bytes = bytes_.capacity() + names_.capacity() * sizeof(std::string);
  for (const std::string& name : names_) {
    if (name.capacity() > 15) bytes += name.capacity() + 1;
  }
  return bytes;
}

Bubbles::Iterator::Iterator(const Bubbles* owner, std::size_t place)
    : owner_(owner), place_(place) {
  decode();
}

void Bubbles::Iterator::decode() {
  const std::string& bytes = owner_->bytes_;
  // At end()'s place, bytes_.size(), the bubble is empty and next_ stays put.
  if (place_ >= bytes.size()) {
    current_ = {};
    next_ = place_;
    return;
  }
  std::size_t at = place_;
  current_.name = owner_->names_[get_number(bytes, at)];
  const std::size_t time_length = get_number(bytes, at);
  current_.time = std::string_view(bytes).substr(at, time_length);
  at += time_length;
  const std::size_t text_length = get_number(bytes, at);
  current_.text = std::string_view(bytes).substr(at, text_length);
  next_ = at + text_length;
}

Bubbles::Iterator& Bubbles::Iterator::operator++() {
  place_ = next_;
  decode();
  return *this;
}

}  // namespace harlowmere::library
