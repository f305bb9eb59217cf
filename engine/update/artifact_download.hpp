#pragma once
// Downloads of whole artifacts (the bootstrapper, the application archive) to
// a fixed place. An interrupted download leaves a part file that a later
// attempt resumes, and a later attempt may be fetching another artifact (a
// channel that moved on to a newer version meanwhile): resuming the first
// artifact's bytes into the second could only end in a hash mismatch after a
// whole wasted download. So the download goes to a file whose name carries
// the artifact's hash (the part file beside it carries it too), and whatever
// part file or finished download another artifact left beside the place is
// deleted before the transfer starts. Only the same artifact is resumed.
// These names are the engine's own (in the control folder or a transaction's
// staged folder): whatever sits under one that is not a download of this
// artifact is deleted, folders included.

#include <stop_token>
#include <string>
#include <string_view>

#include "engine/abstractions/content_source.hpp"
#include "engine/manifests/artifact_ref.hpp"

namespace TolvarExpress::Engine {

// Separates the place's name from the hash in the download's file name.
inline constexpr std::string_view ArtifactDownloadSeparator = ".";
// The "actual" of the hash mismatch raised for an artifact whose hash is no
// SHA-256 text: no download could ever match it.
inline constexpr std::string_view NotAHashActual = "(the expected hash is no SHA-256 hex text)";

// Where the artifact with this hash is downloaded before it is moved to
// destination: destination + ArtifactDownloadSeparator + the hash in lower case.
std::string ArtifactDownloadPath(const std::string& destination, std::string_view hash);

// Fetches artifact through content into destination (its folder created when
// missing): deletes the part files and downloads of other artifacts beside
// destination (and anything but a regular file under this artifact's own
// download names), downloads to ArtifactDownloadPath (resuming this artifact's
// own part file; verified against the artifact's hash; at most max_bytes),
// then moves the file onto destination. The content source's errors
// propagate; a hash that is no SHA-256 text fails with HashMismatchException
// before anything is fetched or deleted.
void DownloadArtifact(Abstractions::IContentSource& content, const Manifests::ArtifactRef& artifact,
                      const std::string& destination, Abstractions::ByteLimit max_bytes,
                      const Abstractions::ContentProgressSink& progress, std::stop_token token);

}  // namespace TolvarExpress::Engine
