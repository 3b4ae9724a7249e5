#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace harlowmere::library {

// One bubble as a value of its own.
struct Bubble {
  std::string name;
  std::string time;
  std::string text;  // the words, separated by single spaces
};

// One bubble of a meeting as the meeting keeps it; valid while the meeting
// lives and is not changed.
struct BubbleView {
  std::string_view name;
  std::string_view time;
  std::string_view text;
};

// The bubbles of one meeting in speaking order, packed into one block of
// bytes: a meeting can hold millions of one-word bubbles, and three strings
// each cost eight times the file. A bubble takes its words and time, a few
// bytes for their lengths and its speaker's number; each speaker's name is
// kept once. Walked in order; a walk can start again at a bubble's place.
class Bubbles {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BubbleView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = BubbleView;

    Iterator() = default;
    BubbleView operator*() const { return current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return place_ == other.place_; }
    // Where the bubble lies in the block, for at().
    std::uint32_t place() const { return static_cast<std::uint32_t>(place_); }

   private:
    friend class Bubbles;
    Iterator(const Bubbles* owner, std::size_t place);
    void decode();

    const Bubbles* owner_ = nullptr;
    std::size_t place_ = 0;
    std::size_t next_ = 0;
    BubbleView current_;
  };

  void push_back(std::string_view name, std::string_view time, std::string_view text);
  void push_back(const Bubble& bubble) { push_back(bubble.name, bubble.time, bubble.text); }
  void clear();
  // Gives back the room kept for more bubbles and the table that finds a
  // speaker's number; to be called once the last bubble is in.
  void shrink_to_fit();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, bytes_.size()); }
  // The walk from the bubble at `place` (an Iterator's place()).
  Iterator at(std::uint32_t place) const { return Iterator(this, place); }
  BubbleView front() const { return *begin(); }
  // The speakers' names, each once, in the order they first speak.
  const std::vector<std::string>& names() const { return names_; }

  // The heap bytes held, for measurements.
  std::size_t heap_bytes() const;

 private:
  std::string bytes_;  // per bubble: name number, time length, time, text length, text
  std::vector<std::string> names_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Each name's place in names_, kept only while bubbles are added.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers_;
  std::size_t size_ = 0;
};

}  // namespace harlowmere::library
