/*
 * Walks a folder tree into a sorted map and words the differences between two such maps as text.
 * SnapshotTree starts the recursive walk, which files each entry under its path relative to the
 * starting root; DescribeTreeDifferences then looks the paths up in both directions. Snapshots are
 * plain values, so one taken before an action can be compared with one taken after it.
 */
#include "test-support/tree_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "test-support/temp_dir.hpp"

namespace TolvarTest {

namespace {

const char* KindName(TreeEntry::Kind kind) {
  switch (kind) {
    case TreeEntry::Kind::File: return "file";
    case TreeEntry::Kind::Folder: return "folder";
    case TreeEntry::Kind::Symlink: return "symlink";
    case TreeEntry::Kind::Other: return "other";
  }
  return "?";
}

void Capture(const std::filesystem::path& root, const std::filesystem::path& folder,
             const std::vector<std::string>& skip, TreeSnapshot& out) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string relative = entry.path().lexically_relative(root).generic_string();
    // The match is on the whole relative path, such as a/b. Leaving here also skips the recursion
    // below, which drops everything under a skipped folder.
    if (std::find(skip.begin(), skip.end(), relative) != skip.end()) continue;
    struct stat info {};
    // With stat instead of lstat, a dangling link would fail here and a link to a parent folder
    // would make the walk recurse without end.
    if (::lstat(entry.path().c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + relative);
    TreeEntry item;
    if (S_ISLNK(info.st_mode)) {
      item.Type = TreeEntry::Kind::Symlink;
      item.Content = std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      item.Type = TreeEntry::Kind::Folder;
      // The mask keeps the setuid, setgid and sticky bits and drops the file type bits.
      item.Mode = info.st_mode & 07777;
    } else if (S_ISREG(info.st_mode)) {
      item.Type = TreeEntry::Kind::File;
      item.Mode = info.st_mode & 07777;
      item.Content = ReadFileText(entry.path());
    }
    out[relative] = item;
    if (item.Type == TreeEntry::Kind::Folder) Capture(root, entry.path(), skip, out);
  }
}

std::string Describe(const TreeEntry& entry) {
  std::ostringstream text;
  text << KindName(entry.Type) << " mode " << std::oct << entry.Mode << std::dec;
  if (entry.Type == TreeEntry::Kind::Symlink) text << " -> " << entry.Content;
  if (entry.Type == TreeEntry::Kind::File) {
    text << ", " << entry.Content.size() << " bytes";
    if (entry.Content.size() <= 40) text << " \"" << entry.Content << "\"";
  }
  return text.str();
}

}  // namespace

TreeSnapshot SnapshotTree(const std::filesystem::path& root, const std::vector<std::string>& skip) {
  TreeSnapshot snapshot;
  Capture(root, root, skip, snapshot);
  return snapshot;
}

std::string DescribeTreeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  std::ostringstream out;
  for (const auto& [path, entry] : expected) {
    auto found = actual.find(path);
    if (found == actual.end())
      out << "missing: " << path << " (" << Describe(entry) << ")\n";
    else if (!(found->second == entry))
      out << "differs: " << path << ": expected " << Describe(entry) << ", got " << Describe(found->second) << "\n";
  }
  // Paths present in both maps were compared above, so only additions are left.
  for (const auto& [path, entry] : actual)
    if (!expected.contains(path)) out << "unexpected: " << path << " (" << Describe(entry) << ")\n";
  return out.str();
}

}  // namespace TolvarTest
