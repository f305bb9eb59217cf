#pragma once
// Shapes shared by the legacy records. Records are immutable and handed around
// by reference (`Ref<T>`, null for "no record"); lists are plain growable lists
// shared by reference (`SharedList<T>`), so two records holding the same list
// object compare equal while equal contents in two lists do not.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quarn::UpdateSystem {

// A string that may be absent (JSON null).
using NullableString = std::optional<std::string>;

template <class T>
using Ref = std::shared_ptr<const T>;

template <class T>
using SharedList = std::shared_ptr<std::vector<T>>;

using StringList = SharedList<NullableString>;

namespace Detail {

inline void HashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Records held by reference compare by value; both absent is equal.
template <class T>
bool RefEquals(const Ref<T>& a, const Ref<T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// A member's share of its record's hash, agreeing with the record equality:
// nested records by value, lists (shared pointers to vectors) by identity.
template <class T>
std::size_t HashPart(const T& value) {
  return std::hash<T>{}(value);
}
template <class R>
std::size_t HashPart(const Ref<R>& value) {
  return value ? value->GetHashCode() : 0;
}

template <class... T>
std::size_t HashValues(const T&... values) {
  std::size_t seed = 0;
  (HashCombine(seed, HashPart(values)), ...);
  return seed;
}

}  // namespace Detail
}  // namespace Quarn::UpdateSystem
