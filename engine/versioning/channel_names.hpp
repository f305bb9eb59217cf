#pragma once
// The three known release channels, in order; the first is the default channel
// of a new install state and of the publisher's project settings. Lower case,
// ASCII, no surrounding white space, so ASCII lower-casing of a channel text
// normalises exactly as invariant culture rules would.

#include <string_view>

namespace TolvarExpress::Versioning {

inline constexpr std::string_view FirstChannelName = "stable";
inline constexpr std::string_view SecondChannelName = "beta";
inline constexpr std::string_view ThirdChannelName = "dev";

}  // namespace TolvarExpress::Versioning
