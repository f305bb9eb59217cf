#include "engine/update/rollback_guard.hpp"

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"

namespace TolvarExpress::Engine {

std::string RollbackRefusedMessage(std::int64_t release_seq, std::int64_t installed_seq,
                                   std::string_view installed_channel) {
  return fmt::format("{}{}{}{}{}{}", RollbackRefusedText1, release_seq, RollbackRefusedText2, installed_seq,
                     RollbackRefusedText3, installed_channel);
}

void CheckRollback(const Manifests::ReleaseManifest& release, const Manifests::LocalInstallState& installed,
                   bool allow_rollback) {
  if (allow_rollback) return;
  if (!Core::EqualsIgnoreCase(release.Channel, installed.Channel)) return;
  if (release.ReleaseSeq >= installed.ReleaseSeq) return;
  throw Abstractions::TolvarException(
      RollbackRefusedMessage(release.ReleaseSeq, installed.ReleaseSeq, installed.Channel));
}

}  // namespace TolvarExpress::Engine
