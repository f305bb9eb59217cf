#pragma once
// A release sequence number: a later release of a channel has a greater number.

#include <compare>
#include <cstdint>
#include <string>

namespace TolvarExpress::Versioning {

struct ReleaseSeq {
  std::int64_t Value = 0;

  constexpr ReleaseSeq() = default;
  constexpr explicit ReleaseSeq(std::int64_t value) : Value(value) {}

  constexpr int CompareTo(const ReleaseSeq& other) const noexcept {
    return Value < other.Value ? -1 : (Value > other.Value ? 1 : 0);
  }
  // Strictly later; the same sequence is not forward.
  constexpr bool IsForwardFrom(const ReleaseSeq& other) const noexcept { return Value > other.Value; }

  std::string ToString() const { return std::to_string(Value); }

  friend constexpr bool operator==(const ReleaseSeq&, const ReleaseSeq&) = default;
  friend constexpr std::strong_ordering operator<=>(const ReleaseSeq&, const ReleaseSeq&) = default;
};

}  // namespace TolvarExpress::Versioning
