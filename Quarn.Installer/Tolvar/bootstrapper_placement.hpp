#pragma once
// Puts the running installer at its bootstrapper location, so that what the
// URL handler, the login start and the next start run is there. On macOS the
// bundle the installer runs from is that location and nothing is copied; on
// Linux an installer started from elsewhere (a download folder) copies its
// own program there.

#include <string>

namespace Quarn::Tolvar {

class BootstrapperPlacement {
 public:
  static constexpr unsigned PlacedFileMode = 0755;

  // Fills an empty place: copies the running program to target when no
  // regular file is there, or when the one there holds other bytes and no
  // installer version is recorded for it (recorded_version empty). A placed
  // and recorded installer is replaced by the self-updater alone, so an
  // older copy started from elsewhere never downgrades it and the recorded
  // version keeps describing the file in place; except that a copy of the
  // recorded version itself (own_version) puts its bytes over other ones
  // there, since the file in place then is damaged. Nothing either when
  // running is target (or lies inside it, a bundle).
  //
  // The bytes are read from image, the running program's own executable
  // (which stays readable after its file was deleted); empty: running. The
  // copy is a temporary sibling made PlacedFileMode, flushed to disk, then
  // renamed over target (the folder flushed too). True when a copy was
  // placed. Every failure is raised (the platform's errors); target is then
  // as it was.
  static bool Place(const std::string& running, const std::string& target,
                    const std::string& recorded_version, const std::string& own_version,
                    const std::string& image = {});
};

}  // namespace Quarn::Tolvar
