#pragma once
// A whole folder tree captured for byte-for-byte comparison: every path under
// the root with its kind, permission bits, and file bytes or link target.
// Symbolic links are recorded as links, never followed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace TolvarTest {

struct TreeEntry {
  enum class Kind { File, Folder, Symlink, Other };
  Kind Type = Kind::Other;
  unsigned Mode = 0;     // permission bits (links: 0)
  std::string Content;   // file bytes, or the link's target

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Keyed by the path relative to the root, with forward slashes.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Captures the tree under root. Relative paths listed in `skip` are left out
// together with everything below them. Throws std::runtime_error on failure.
TreeSnapshot SnapshotTree(const std::filesystem::path& root, const std::vector<std::string>& skip = {});

// The differences between two snapshots, one line each ("" when they are equal).
std::string DescribeTreeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual);

}  // namespace TolvarTest
