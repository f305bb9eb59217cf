/*
 * Turns a text into a Channel by normalising it and looking it up among the known names. TryParse
 * does both steps, and Parse builds on it, adding the exception for a rejected text.
 */
#include "engine/versioning/channel.hpp"

#include <fmt/format.h>

#include "engine/core/exceptions.hpp"
#include "engine/versioning/unicode_white_space.hpp"

namespace TolvarExpress::Versioning {
namespace {

// Message of Parse's error; the rejected text follows it in quotes.
constexpr std::string_view UnknownChannelMessage = "Unknown release channel";

std::string NormaliseChannelText(std::string_view text) {
  std::string normalised(TrimUnicodeWhiteSpace(text));
  for (char& c : normalised) {
    // The bytes of a multi-byte UTF-8 character lie outside A to Z, so they pass unchanged and
    // IsKnown then rejects the text.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalised;
}

}  // namespace

const Channel Channel::First{std::string(FirstChannelName)};
const Channel Channel::Second{std::string(SecondChannelName)};
const Channel Channel::Third{std::string(ThirdChannelName)};

bool Channel::IsKnown(std::string_view name) noexcept {
  return name == FirstChannelName || name == SecondChannelName || name == ThirdChannelName;
}

// The null test must come first, since building a string_view from a null pointer is undefined.
bool Channel::IsKnown(const char* name) noexcept { return name != nullptr && IsKnown(std::string_view(name)); }

std::optional<Channel> Channel::TryParse(std::string_view text) noexcept {
  try {
    std::string normalised = NormaliseChannelText(text);
    if (!IsKnown(normalised)) return std::nullopt;
    return Channel(std::move(normalised));
  } catch (...) {
    // Only allocation can fail here; "not a channel" is the contract.
    return std::nullopt;
  }
}

std::optional<Channel> Channel::TryParse(const char* text) noexcept {
  // Null becomes the empty text, which matches no known name, so the result is nullopt.
  return TryParse(text == nullptr ? std::string_view() : std::string_view(text));
}

Channel Channel::Parse(std::string_view text) {
  auto channel = TryParse(text);
  if (!channel) throw Core::ArgumentException(fmt::format("{}: '{}'", UnknownChannelMessage, text));
  return std::move(*channel);
}

}  // namespace TolvarExpress::Versioning
