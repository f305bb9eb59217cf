#pragma once
// Fixed texts of the document formats. Each is one text of the system, used
// identically by every writer and reader; several end up in published
// documents and install states, so none may change.

#include <cstdint>
#include <string_view>

namespace TolvarExpress::Manifests {

// The most bytes read of any one manifest whose size nothing pins down (the
// signed manifests from the seed hosts, a package manifest whose recorded size
// is 0): far above any real manifest, far below what hurts.
inline constexpr std::int64_t MaxManifestBytes = 16 * 1024 * 1024;

// The one name of Ed25519: written into signature envelopes and public-key
// entries, and the only algorithm a verifier accepts (compared exactly).
inline constexpr std::string_view SignatureAlgorithm = "ed25519";

// The default URL scheme of mirrors, project settings and client options.
inline constexpr std::string_view DefaultScheme = "https";

// A mirror region entry that serves every client region (compared exactly).
inline constexpr std::string_view Wildcard = "*";

// The install-state key under which the application bundle (the monolith
// path) is recorded.
inline constexpr std::string_view MonolithPackageName = "app-bundle";

// Hook kinds (compared exactly) and the text-hook query that stands for the
// package version.
inline constexpr std::string_view TextHookKind = "text";
inline constexpr std::string_view CopyHookKind = "copy";
inline constexpr std::string_view VersionQuery = "{version}";

// Defaults of the publisher's project settings.
inline constexpr std::string_view DefaultAppName = "MyApp";
inline constexpr std::string_view DefaultBootstrapperFileName = "bootstrapper";
inline constexpr std::string_view DefaultMinBootstrapper = "0.0.0";
inline constexpr std::string_view DefaultKeyId = "publisher-key";

}  // namespace TolvarExpress::Manifests
