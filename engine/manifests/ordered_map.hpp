#pragma once
// The map type of every document: string keys compared exactly (ordinal,
// case-sensitive: "App" and "app" are two entries), entries kept in insertion
// order, which is also the order in which they are written. Setting an
// existing key replaces its value in place. Lookups scan the entries; the
// documents' maps hold a handful of channels, keys or packages.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TolvarExpress::Manifests {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& entry : entries) Set(entry.first, entry.second);
  }

  // Adds the entry, or replaces the value of an existing key where it stands.
  V& Set(std::string key, V value) {
    if (V* existing = Find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
  }

  // The map of the entries in order, a repeated key replacing the earlier
  // value where it stands (as Set would), in O(n log n) also in the worst
  // case: for maps read from received documents, which may hold any number
  // of entries with keys chosen to defeat a hash.
  static OrderedMap FromEntries(std::vector<value_type> entries) {
    const std::size_t n = entries.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Equal keys stay in text order: the first gives the place, the last the value.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; });
    std::vector<std::size_t> value_of(n, n);  // n: a later repeat, not kept
    for (std::size_t run = 0; run < n;) {
      std::size_t last = run;
      while (last + 1 < n && entries[order[last + 1]].first == entries[order[run]].first) ++last;
      value_of[order[run]] = order[last];
      run = last + 1;
    }
    OrderedMap map;
    map.entries_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (value_of[i] == n) continue;
      map.entries_.emplace_back(std::move(entries[i].first), std::move(entries[value_of[i]].second));
    }
    return map;
  }

  V* Find(std::string_view key) noexcept {
    auto it = Locate(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const V* Find(std::string_view key) const noexcept {
    return const_cast<OrderedMap*>(this)->Find(key);
  }
  bool Contains(std::string_view key) const noexcept { return Find(key) != nullptr; }

  // Removes the entry; the others keep their order. False when there is none.
  bool Remove(std::string_view key) {
    auto it = Locate(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  // Equal when both hold the same entries in the same order.
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  iterator Locate(std::string_view key) noexcept {
    return std::find_if(entries_.begin(), entries_.end(),
                        [key](const value_type& entry) { return entry.first == key; });
  }

  std::vector<value_type> entries_;
};

}  // namespace TolvarExpress::Manifests
