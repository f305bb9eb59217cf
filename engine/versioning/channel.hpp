#pragma once
// A release channel name, normalised (surrounding Unicode white space removed,
// ASCII letters lower-cased) and checked against the three known channels.
// The documents keep channels as plain strings; this type is for validating
// and normalising user- or publisher-given channel texts.
//
// Lower-casing maps ASCII letters only. Culture-independent lower-casing would
// also turn U+0130 into 'i' and U+212A (Kelvin sign) into 'k'; the known names
// contain neither letter, so both mappings accept exactly the same texts.

#include <optional>
#include <string>
#include <string_view>

#include "engine/versioning/channel_names.hpp"

namespace TolvarExpress::Versioning {

class Channel {
 public:
  // No name: the value TryParse yields on failure.
  Channel() = default;
  // Stores the name as given; neither normalises nor checks it.
  explicit Channel(std::optional<std::string> name) : name_(std::move(name)) {}

  static const Channel First;
  static const Channel Second;
  static const Channel Third;

  const std::optional<std::string>& Name() const noexcept { return name_; }

  // Exactly (byte-wise, case-sensitive) one of the three known names.
  static bool IsKnown(std::string_view name) noexcept;
  static bool IsKnown(const char* name) noexcept;

  // The normalised known channel; Core::ArgumentException naming the text as
  // given when it does not normalise to a known name.
  static Channel Parse(std::string_view text);
  // The normalised known channel, or nothing. Never throws. A null pointer is
  // the empty text.
  static std::optional<Channel> TryParse(std::string_view text) noexcept;
  static std::optional<Channel> TryParse(const char* text) noexcept;

  // Name, or the empty text when there is none.
  std::string ToString() const { return name_.value_or(std::string()); }

  friend bool operator==(const Channel&, const Channel&) = default;

 private:
  std::optional<std::string> name_;
};

}  // namespace TolvarExpress::Versioning
