#include "library/library.h"

#include <algorithm>
#include <cstdint>

namespace harlowmere::library {

Library::Library(std::vector<Meeting> meetings) {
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
  place_of_slot_.assign(terms_ ? terms_->slot_count() : 0, SIZE_MAX);
  passages_before_.resize(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    place_of_slot_[items_[i].slot] = i;
    passages_before_[i] = passage_count_;
    const MeetingIndex& index = items_[i].meeting->index;
    for (const PassageSpan& span : index.passages()) passage_lengths_.push_back(span.length);
    passage_count_ += index.passages().size();
    token_count_ += index.token_count();
  }
}

bool library_order_less(const IndexedMeeting& a, const IndexedMeeting& b) {
  const Meeting& ma = a.meeting;
  const Meeting& mb = b.meeting;
  if (ma.start_ms != mb.start_ms) return ma.start_ms > mb.start_ms;
  if (ma.id != mb.id) return ma.id < mb.id;
  return relative_path_less(a.path_or_id(), b.path_or_id());
}

std::size_t Library::place_for(const IndexedMeeting& meeting) const {
  const auto at = std::lower_bound(items_.begin(), items_.end(), meeting,
                                   [](const Item& item, const IndexedMeeting& m) {
                                     return library_order_less(*item.meeting, m);
                                   });
  return static_cast<std::size_t>(at - items_.begin());
}

void Library::insert(std::size_t place, Item item) {
  const std::vector<PassageSpan>& passages = item.meeting->index.passages();
  const std::uint64_t first = place < items_.size() ? passages_before_[place] : passage_count_;
  std::vector<std::uint32_t> lengths;
  lengths.reserve(passages.size());
  for (const PassageSpan& span : passages) lengths.push_back(span.length);
  passage_lengths_.insert(passage_lengths_.begin() + static_cast<std::ptrdiff_t>(first),
                          lengths.begin(), lengths.end());
  passages_before_.insert(passages_before_.begin() + static_cast<std::ptrdiff_t>(place), first);
  for (std::size_t i = place + 1; i < passages_before_.size(); ++i) {
    passages_before_[i] += passages.size();
  }
  passage_count_ += passages.size();
  token_count_ += item.meeting->index.token_count();
  if (item.slot >= place_of_slot_.size()) place_of_slot_.resize(item.slot + 1, SIZE_MAX);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(place), std::move(item));
  for (std::size_t i = place; i < items_.size(); ++i) place_of_slot_[items_[i].slot] = i;
}

void Library::erase(std::size_t place) {
  const Item& item = items_[place];
  const std::size_t passages = item.meeting->index.passages().size();
  const auto first = static_cast<std::ptrdiff_t>(passages_before_[place]);
  passage_lengths_.erase(passage_lengths_.begin() + first,
                         passage_lengths_.begin() + first + static_cast<std::ptrdiff_t>(passages));
  passages_before_.erase(passages_before_.begin() + static_cast<std::ptrdiff_t>(place));
  for (std::size_t i = place; i < passages_before_.size(); ++i) passages_before_[i] -= passages;
  passage_count_ -= passages;
  token_count_ -= item.meeting->index.token_count();
  place_of_slot_[item.slot] = SIZE_MAX;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(place));
  for (std::size_t i = place; i < items_.size(); ++i) place_of_slot_[items_[i].slot] = i;
}

std::size_t Library::meeting_of_passage(std::uint64_t order) const {
  // The last meeting whose passages begin at or before `order`; meetings
  // without passages have none, so the last of equal starts holds it.
  const auto after = std::upper_bound(passages_before_.begin(), passages_before_.end(), order);
  return static_cast<std::size_t>(after - passages_before_.begin()) - 1;
}

const Meeting* Library::find(std::string_view id) const {
  for (const auto& item : items_) {
    if (item.meeting->meeting.id == id) return &item.meeting->meeting;
  }
  return nullptr;
}

}  // namespace harlowmere::library
