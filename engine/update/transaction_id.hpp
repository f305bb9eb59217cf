#pragma once
// Names of update transactions (the folder under the journal folder): the
// clock's UTC time, then a random GUID in the form of temporary files, cut to
// a fixed length. The time first makes the folders sort by start time; the
// GUID part keeps two runs in the same second apart. Both update paths (the
// monolith and the package path) name their transactions here.

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/abstractions/clock.hpp"

namespace TolvarExpress::Engine {

// strftime form of the time part: "20261217T135639Z" (16 characters).
inline constexpr std::string_view TxnIdTimeFormat = "%Y%m%dT%H%M%SZ";
inline constexpr char TxnIdSeparator = '-';
inline constexpr std::size_t TxnIdLength = 28;

// UTC time in TxnIdTimeFormat + TxnIdSeparator + Fs::NewGuidText(), cut to
// TxnIdLength characters: only letters, digits and the separator, so always
// one valid folder name.
std::string NewTransactionId(const Abstractions::IClock& clock);

}  // namespace TolvarExpress::Engine
