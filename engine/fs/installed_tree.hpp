#pragma once
// The install tree as a commit will find it, for planning one: a path is seen
// from the install root without following links, so anything under a link or
// a file counts as missing, as it does for the commit (which reaches every
// target through real folders only, and checks again). Which paths are real
// folders is remembered for the life of one probe: the tree does not change
// while a release or a commit is planned.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/folder_beneath.hpp"

namespace TolvarExpress::Fs {

class InstalledTree {
 public:
  explicit InstalledTree(std::string root);

  const std::string& Root() const noexcept { return root_; }

  // What is at path (lexically inside the root); Missing also where a folder
  // above it is missing or not a real folder.
  EntryType TypeOf(const std::string& path);
  // Whether path is a real folder reached through real folders only (the root
  // itself is one).
  bool IsRealFolder(const std::string& path);

  // The entries inside a real folder (full paths), each with its type.
  std::vector<std::pair<std::string, EntryType>> List(const std::string& folder);

 private:
  std::string root_;
  std::map<std::string, bool, std::less<>> folders_;
};

}  // namespace TolvarExpress::Fs
