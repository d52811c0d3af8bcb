#pragma once
// FlatTable: a hash table of small entries that are added and never removed,
// kept in one array (open addressing, linear probing) instead of a node per
// entry. For the per-connection tables a server keeps thousands of (the ids a
// peer has described, say): a handful of entries costs one small block, and
// a peer that adds many in any order still costs O(1) per entry.
//
// Traits supplies, as static members: Key; Key KeyOf(const Entry&);
// bool IsEmpty(const Entry&), true exactly for a default-constructed Entry,
// which no added entry may equal; and std::size_t Hash(const Key&).
// Pointers to entries are valid until the next Add.

#include <cstddef>
#include <utility>
#include <vector>

#include "base/version.h"

namespace chatrpc::base {

template <class Entry, class Traits>
class FlatTable {
 public:
  using Key = typename Traits::Key;

  const Entry* Find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = Start(key);; i = (i + 1) & Mask()) {
      const Entry& e = slots_[i];
      if (Traits::IsEmpty(e)) return nullptr;
      if (Traits::KeyOf(e) == key) return &e;
    }
  }
  Entry* Find(const Key& key) {
    return const_cast<Entry*>(std::as_const(*this).Find(key));
  }

  // REQUIRES: no entry with e's key, and !Traits::IsEmpty(e).
  Entry& Add(Entry e) {
    // At most three quarters full, so that probes stay short.
    if (4 * (size_ + 1) > 3 * slots_.size()) Grow();
    ++size_;
    return Place(std::move(e));
  }

  std::size_t size() const { return size_; }

 private:
  std::size_t Mask() const { return slots_.size() - 1; }
  std::size_t Start(const Key& key) const {
    return (Traits::Hash(key) * 0x9e3779b97f4a7c15ULL) >> 7 & Mask();
  }
  Entry& Place(Entry e) {
    std::size_t i = Start(Traits::KeyOf(e));
    while (!Traits::IsEmpty(slots_[i])) i = (i + 1) & Mask();
    slots_[i] = std::move(e);
    return slots_[i];
  }
  void Grow() {
    std::vector<Entry> old = std::exchange(
        slots_, std::vector<Entry>(slots_.empty() ? 8 : 2 * slots_.size()));
    for (Entry& e : old) {
      if (!Traits::IsEmpty(e)) Place(std::move(e));
    }
  }

  std::vector<Entry> slots_;  // a power of two of them, or none
  std::size_t size_ = 0;
};

}  // namespace chatrpc::base
