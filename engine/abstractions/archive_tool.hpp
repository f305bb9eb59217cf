#pragma once
// The command line of the archive tool that unpacks application archives:
//   <tool> <OptionOne> <OptionTwo> <archive> <destination folder>
// The default tool is the project's own tolvar-unarchive, shipped in the same
// folder as the executables that use it; it unpacks zip archives keeping
// structure, permissions and symbolic links, and refuses entries that would
// land outside the destination. Shared by the extractor and the tool itself.

#include <string_view>

namespace TolvarExpress::Abstractions {

inline constexpr std::string_view ArchiveToolFileName = "tolvar-unarchive";
inline constexpr std::string_view ArchiveToolOptionOne = "-x";  // extract
inline constexpr std::string_view ArchiveToolOptionTwo = "-k";  // the archive is a zip archive

}  // namespace TolvarExpress::Abstractions
