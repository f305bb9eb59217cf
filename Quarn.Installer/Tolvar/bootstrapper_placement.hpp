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

  // Copies the program at running to target unless running is target (or
  // lies inside it, a bundle) or target already holds the same bytes: a
  // temporary sibling made PlacedFileMode, flushed to disk, then renamed
  // over target (the folder flushed too). True when a copy was placed.
  // Every failure is raised (the platform's errors); target is then as it
  // was.
  static bool Place(const std::string& running, const std::string& target);
};

}  // namespace Quarn::Tolvar
