#include "engine/update/artifact_download.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/update/chunk_download.hpp"

namespace TolvarExpress::Engine {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t HashTextLength = 64;

// A leftover of some artifact's download to the place named `place`: the
// part file of the download without a hash in its name (as earlier versions
// left it), or a download or part file whose name carries a hash.
bool IsDownloadLeftover(std::string_view name, std::string_view place) {
  if (name.size() <= place.size() || name.substr(0, place.size()) != place) return false;
  std::string_view rest = name.substr(place.size());
  if (rest == Content::PartFileSuffix) return true;
  if (!rest.starts_with(ArtifactDownloadSeparator)) return false;
  rest.remove_prefix(ArtifactDownloadSeparator.size());
  if (rest.size() < HashTextLength || !IsChunkHashText(rest.substr(0, HashTextLength))) return false;
  rest.remove_prefix(HashTextLength);
  return rest.empty() || rest == Content::PartFileSuffix;
}

// Deletes whatever downloads left beside destination, except keep and its
// part file when they are regular files (this artifact's own download,
// resumed or overwritten). Anything else under those names (a folder, a
// link) would only make the download fail, every time.
void DeleteLeftovers(const stdfs::path& destination, const std::string& keep) {
  const stdfs::path folder = destination.parent_path().empty() ? stdfs::path(".") : destination.parent_path();
  const std::string place = destination.filename().string();
  const std::string keep_name = stdfs::path(keep).filename().string();
  const std::string keep_part = keep_name + std::string(Content::PartFileSuffix);
  std::vector<std::pair<stdfs::path, bool>> stale;  // path, is a folder
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsDownloadLeftover(name, place)) continue;
    std::error_code gone;
    const stdfs::file_type type = it->symlink_status(gone).type();
    if (gone) continue;  // gone meanwhile
    if ((name == keep_name || name == keep_part) && type == stdfs::file_type::regular) continue;
    stale.emplace_back(it->path(), type == stdfs::file_type::directory);
  }
  // A folder that is not there yet holds nothing to delete.
  if (ec && ec != std::errc::no_such_file_or_directory) Core::ThrowErrno(ec.value(), "list folder", folder);
  for (const auto& [path, is_folder] : stale) {
    if (is_folder)
      Fs::AtomicFile::DeleteDirectory(path);
    else
      Fs::AtomicFile::Delete(path);
  }
}

}  // namespace

std::string ArtifactDownloadPath(const std::string& destination, std::string_view hash) {
  std::string path = destination + std::string(ArtifactDownloadSeparator);
  std::transform(hash.begin(), hash.end(), std::back_inserter(path), Core::AsciiToLower);
  return path;
}

void DownloadArtifact(Abstractions::IContentSource& content, const Manifests::ArtifactRef& artifact,
                      const std::string& destination, Abstractions::ByteLimit max_bytes,
                      const Abstractions::ContentProgressSink& progress, std::stop_token token) {
  // The hash becomes part of a file name: only a hash text may.
  if (!IsChunkHashText(artifact.Hash))
    throw Abstractions::HashMismatchException(artifact.Key, artifact.Hash, std::string(NotAHashActual));
  const std::string download = ArtifactDownloadPath(destination, artifact.Hash);
  DeleteLeftovers(destination, download);
  content.DownloadToFile(artifact.Key, download, artifact.Hash, max_bytes, progress, std::move(token));
  Fs::AtomicFile::Move(download, destination, /*overwrite=*/true);
}

}  // namespace TolvarExpress::Engine
