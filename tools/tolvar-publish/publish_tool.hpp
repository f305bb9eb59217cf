#pragma once
// The publisher's side of a deployment, as one command-line tool uses it: a
// signing key kept in a private file, and the publication of a folder as one
// package release of a channel into a local tree laid out like a content host
// (signed configuration, release and bootstrapper manifests; package manifest
// and chunks), plus the runtime configuration an installer embeds to trust it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chunking/chunker.hpp"

namespace TolvarPublish {

// The first line of every private key file: a public key (or any other
// Base64 text) given where a private key is expected is told apart by it.
inline constexpr std::string_view PrivateKeyMarker = "tolvar-private-key-v1";

// Creates key_file (mode 0600, never replacing an existing file) holding the
// marker line, then a new Ed25519 private key as one line of Base64, flushed
// to disk. Answers the public key in Base64, the form installers pin.
std::string GenerateKeyFile(const std::filesystem::path& key_file);

// The Base64 public key of the private key in key_file.
std::string PublicKeyOf(const std::filesystem::path& key_file);

struct PublishRequest {
  std::filesystem::path Source;      // the folder published as the package
  std::filesystem::path ContentTree;  // the local content-host tree (created when missing)
  std::filesystem::path KeyFile;
  std::string KeyId;
  std::string Channel;
  std::int64_t ReleaseSeq = 0;
  // Empty: the package version.
  std::string ReleaseId;
  std::string PackageName;
  std::string PackageVersion;
  // Folder under the install root the package's files go to; empty: the package name.
  std::string TargetRoot;
  // Program started after an install, relative to the install root; it must be
  // a file of the package. Empty: the release carries no launch specification.
  std::string LaunchBin;
  std::vector<std::string> LaunchArgs;
  // Seed hosts (where the manifests are fetched) and content mirrors (where
  // package manifests and chunks are fetched); no mirrors: the seed hosts.
  std::vector<std::string> SeedHosts;
  std::vector<std::string> Mirrors;
  std::string Scheme;
  // The installer file offered as the channel's bootstrapper, with its version;
  // none: no bootstrapper manifest is published.
  std::optional<std::filesystem::path> Bootstrapper;
  std::string BootstrapperVersion;
  // Where the installer's runtime configuration is written; none: not written.
  std::optional<std::filesystem::path> RuntimeConfigFile;
  std::optional<TolvarExpress::Chunking::ChunkerOptions> Chunking;
  std::int32_t SmallFileThreshold = DefaultSmallFileThreshold;
  // Publishes even when the tree already holds a release of the channel with
  // the same or a higher sequence and another version, or its configuration
  // lists another signing key or this key under another id. Without it these
  // are refused. Other content under a package or bootstrapper version the
  // tree already holds, or that version spelled in other letter case, is
  // refused even so.
  bool Force = false;

  static constexpr std::int32_t DefaultSmallFileThreshold = 1024 * 1024;
};

struct PublishSummary {
  std::size_t Files = 0;
  std::size_t Chunks = 0;
  // Chunks not yet in the tree before this publication.
  std::size_t NewChunks = 0;
  std::string PackageManifestKey;
};

// Everything is checked (key, names and hosts, the source's files, launch
// program, where the tree, the key and the runtime configuration lie, and what
// the tree already publishes) before the first file is written. Failures
// raise the engine's error kinds with a sentence naming the command-line
// option or file.
PublishSummary Publish(const PublishRequest& request);

}  // namespace TolvarPublish
