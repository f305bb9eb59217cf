#pragma once
// The refusal of an unwanted rollback, shared by both update paths: a release
// on the installed channel (letter case ignored) with a lower release sequence
// than the installed one is refused unless rollback was allowed. An equal
// sequence and any other channel pass.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/manifests/local_install_state.hpp"
#include "engine/manifests/release_manifest.hpp"

namespace TolvarExpress::Engine {

// RollbackRefusedText1 + release sequence + RollbackRefusedText2 + installed
// sequence + RollbackRefusedText3 + installed channel.
inline constexpr std::string_view RollbackRefusedText1 = "Rollback refused: release sequence ";
inline constexpr std::string_view RollbackRefusedText2 = " is below the installed ";
inline constexpr std::string_view RollbackRefusedText3 = " on channel ";
static_assert(RollbackRefusedText1.size() + RollbackRefusedText2.size() + RollbackRefusedText3.size() == 71);

// The one comparison of channel texts: ordinal, ignoring ASCII letter case.
bool SameChannel(std::string_view a, std::string_view b) noexcept;

std::string RollbackRefusedMessage(std::int64_t release_seq, std::int64_t installed_seq,
                                   std::string_view installed_channel);

// Raises Abstractions::TolvarException with RollbackRefusedMessage when the
// release would roll the install back and allow_rollback is false.
void CheckRollback(const Manifests::ReleaseManifest& release, const Manifests::LocalInstallState& installed,
                   bool allow_rollback);

}  // namespace TolvarExpress::Engine
