/*
 * Keeps meetings in library order together with three derived tables. place_of_slot_ maps a
 * TermIndex slot to a place, passages_before_ holds the number of each place's first passage, and
 * passage_lengths_ holds every passage's length end to end. The constructors fill these through
 * count(). change() merges leaving and arriving meetings, rebuilding only from the first changed
 * place, and renumber() remaps slots after the index is compacted.
 */
#include "library/library.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace harlowmere::library {

Library::Library(std::vector<Meeting> meetings) {
  // Slots come from one new TermIndex in the order the meetings are given; they are not sorted
  // here.
  auto terms = std::make_shared<TermIndex>();
  items_.reserve(meetings.size());
  for (Meeting& m : meetings) {
    auto indexed = std::make_shared<IndexedMeeting>(std::move(m));
    const std::uint32_t slot = terms->add(indexed->index);
    items_.push_back({std::move(indexed), slot});
  }
  terms_ = std::move(terms);
  count();
}

Library::Library(std::vector<Item> items, std::shared_ptr<const TermIndex> terms)
    : items_(std::move(items)), terms_(std::move(terms)) {
  count();
}

void Library::count() {
  // Every slot starts as unknown (SIZE_MAX), and count_from(0) sets the slots of the meetings
  // held.
  place_of_slot_.assign(terms_ ? terms_->slot_count() : 0, SIZE_MAX);
  token_count_ = 0;
  for (const Item& item : items_) token_count_ += item.meeting->index.token_count();
  passages_before_.clear();
  passage_lengths_.clear();
  passage_count_ = 0;
  count_from(0);
}

bool library_order_less(const IndexedMeeting& a, const IndexedMeeting& b) {
  const Meeting& ma = a.meeting;
  const Meeting& mb = b.meeting;
  // The larger start_ms comes first, so the newest meetings lead.
  if (ma.start_ms != mb.start_ms) return ma.start_ms > mb.start_ms;
  if (ma.id != mb.id) return ma.id < mb.id;
  return relative_path_less(a.path_or_id(), b.path_or_id());
}

void Library::change(const std::vector<std::uint32_t>& left, std::vector<Item> arrived) {
  std::vector<bool> leaving(items_.size(), false);
  // first ends as the lowest place that a leaving meeting or the first arrival touches; places
  // before it are left as they are.
  std::size_t first = items_.size();
  for (const std::uint32_t slot : left) {
    const std::size_t place = place_of_slot(slot);
    if (place == SIZE_MAX) continue;
    leaving[place] = true;
    place_of_slot_[slot] = SIZE_MAX;
    first = std::min(first, place);
    token_count_ -= items_[place].meeting->index.token_count();
  }
  const auto less = [](const Item& a, const Item& b) {
    return library_order_less(*a.meeting, *b.meeting);
  };
  std::sort(arrived.begin(), arrived.end(), less);
  if (!arrived.empty()) {
    const auto at = std::lower_bound(items_.begin(), items_.end(), arrived.front(), less);
    first = std::min(first, static_cast<std::size_t>(at - items_.begin()));
  }
  // Everything before `first` stays where it is. After it, the meetings
  // that stay keep their passages' lengths, copied a run of places at a
  // time from where they were: only the arrivals' own passages are read,
  // and an arrival's place is found by binary search rather than by
  // comparing it with every meeting it passes (each a meeting of its own
  // in memory, at 50,000 meetings most of the call after a burst).
  std::vector<Item> items;
  items.reserve(items_.size() - first + arrived.size());
  std::vector<std::uint64_t> before;
  before.reserve(items.capacity());
  std::vector<std::uint32_t> lengths;
  // Passages before first keep their numbers; this is the first passage renumbered.
  const std::uint64_t first_passage =
      first < passages_before_.size() ? passages_before_[first] : passage_count_;
  lengths.reserve(passage_count_ - first_passage);
  const auto old_passages_before = [&](std::size_t place) {
    return place < passages_before_.size() ? passages_before_[place] : passage_count_;
  };
  // Copies the staying meetings of places [from, to).
  const auto keep = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      if (leaving[from]) {
        ++from;
        continue;
      }
      std::size_t end = from;
      while (end < to && !leaving[end]) ++end;
      for (std::size_t i = from; i < end; ++i) {
        // A kept meeting's first passage is its offset within its run plus where the run lands.
        // For example, with first_passage 10, four lengths already copied and a run starting at
        // old passage 20, a meeting at old passage 23 gets 10 + 4 + 3 = 17.
        before.push_back(first_passage + lengths.size() + passages_before_[i] -
                         passages_before_[from]);
        items.push_back(std::move(items_[i]));
      }
      // old_passages_before covers end == items_.size(), where the run ends at passage_count_.
      lengths.insert(lengths.end(), passage_lengths_.begin() + passages_before_[from],
                     passage_lengths_.begin() + old_passages_before(end));
      from = end;
    }
  };
  std::size_t at = first;
  for (Item& item : arrived) {
    // The arrivals are sorted, so each search starts where the previous one stopped, over items
    // not yet moved; upper_bound places an arrival after any meetings equal to it.
    const std::size_t place = static_cast<std::size_t>(
        std::upper_bound(items_.begin() + at, items_.end(), item, less) - items_.begin());
    keep(at, place);
    at = place;
    before.push_back(first_passage + lengths.size());
    for (const PassageSpan& span : item.meeting->index.passages()) lengths.push_back(span.length);
    token_count_ += item.meeting->index.token_count();
    items.push_back(std::move(item));
  }
  keep(at, items_.size());
  // The tail after first is replaced by the merged list, and both passage tables are cut back and
  // extended in the same way.
  items_.resize(first);
  items_.insert(items_.end(), std::make_move_iterator(items.begin()),
                std::make_move_iterator(items.end()));
  passages_before_.resize(first);
  passages_before_.insert(passages_before_.end(), before.begin(), before.end());
  passage_lengths_.resize(first_passage);
  passage_lengths_.insert(passage_lengths_.end(), lengths.begin(), lengths.end());
  passage_count_ = passage_lengths_.size();
  if (terms_ && place_of_slot_.size() < terms_->slot_count()) {
    place_of_slot_.resize(terms_->slot_count(), SIZE_MAX);
  }
  // Only places from first on have moved, so only their slots are written; the slots of leaving
  // meetings were cleared above.
  for (std::size_t i = first; i < items_.size(); ++i) place_of_slot_[items_[i].slot] = i;
}

void Library::renumber(const std::vector<std::uint32_t>& renumbered,
                       std::shared_ptr<const TermIndex> terms) {
  terms_ = std::move(terms);
  // renumbered maps each old slot to its slot in terms, and every slot held must index into it.
  place_of_slot_.assign(terms_->slot_count(), SIZE_MAX);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    items_[i].slot = renumbered[items_[i].slot];
    place_of_slot_[items_[i].slot] = i;
  }
}

void Library::count_from(std::size_t first) {
  // Passages before first stay; the lengths and counts after it are thrown away and rebuilt.
  const std::uint64_t passages =
      first < passages_before_.size() ? passages_before_[first] : passage_count_;
  passage_lengths_.resize(passages);
  passage_count_ = passages;
  passages_before_.resize(items_.size());
  if (terms_ && place_of_slot_.size() < terms_->slot_count()) {
    place_of_slot_.resize(terms_->slot_count(), SIZE_MAX);
  }
  for (std::size_t i = first; i < items_.size(); ++i) {
    place_of_slot_[items_[i].slot] = i;
    passages_before_[i] = passage_count_;
    const MeetingIndex& index = items_[i].meeting->index;
    for (const PassageSpan& span : index.passages()) passage_lengths_.push_back(span.length);
    passage_count_ += index.passages().size();
  }
}

std::size_t Library::meeting_of_passage(std::uint64_t order) const {
  // The last meeting whose passages begin at or before `order`; meetings
  // without passages have none, so the last of equal starts holds it.
  const auto after = std::upper_bound(passages_before_.begin(), passages_before_.end(), order);
  // For example, with passages_before_ {0, 3, 3, 7}, passage 3 stops the search at the 7, so place
  // 2 holds it, since place 1 has no passages.
  return static_cast<std::size_t>(after - passages_before_.begin()) - 1;
}

const Meeting* Library::find(std::string_view id) const {
  // This is a linear scan, so the first match in library order is returned.
  for (const auto& item : items_) {
    if (item.meeting->meeting.id == id) return &item.meeting->meeting;
  }
  return nullptr;
}

}  // namespace harlowmere::library
