#include "tools/tolvar-publish/publish_tool.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/crypto/ed25519.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/manifests/tolvar_project_config.hpp"
#include "engine/publishing/cdn_index.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/publishing/cdn_publisher.hpp"
#include "engine/publishing/config_builder.hpp"
#include "engine/publishing/packager.hpp"
#include "engine/versioning/channel.hpp"
#include "engine/versioning/channel_names.hpp"
#include "engine/versioning/package_version.hpp"

namespace TolvarPublish {

namespace fs = std::filesystem;
using namespace TolvarExpress;

namespace {

// Private key bytes, wiped when they go out of scope.
class PrivateKey {
 public:
  explicit PrivateKey(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::span<const std::byte> Bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// A sentence of our own carrying the error kind the errno mapper gives.
[[noreturn]] void ThrowFileError(int error, const std::string& sentence) {
  std::exception_ptr mapped = Core::MakeErrnoError(error, "open");
  try {
    std::rethrow_exception(mapped);
  } catch (const Core::FileNotFoundException&) {
    throw Core::FileNotFoundException(sentence, mapped);
  } catch (const Core::UnauthorizedAccessException&) {
    throw Core::UnauthorizedAccessException(sentence, mapped);
  } catch (...) {
    throw Core::IOException(sentence, mapped);
  }
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// "The key file 'k' (--key)", or without the option when the file was given
// as a command's plain argument.
std::string KeyFileName(const fs::path& key_file, std::string_view option) {
  std::string name = "The key file " + Quoted(key_file);
  if (!option.empty()) name += " (" + std::string(option) + ")";
  return name;
}

// Never quotes the file's content: it is a secret.
PrivateKey ReadPrivateKey(const fs::path& key_file, std::string_view option) {
  // A key file is two short lines; anything much longer is not one.
  constexpr std::size_t Limit = 4096;
  const std::string name = KeyFileName(key_file, option);
  Core::UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    int error = errno;
    ThrowFileError(error, name + " cannot be opened: " + std::strerror(error));
  }
  std::string text(Limit + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    ssize_t got = ::read(fd.Get(), text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      OPENSSL_cleanse(text.data(), text.size());
      ThrowFileError(error, name + " cannot be read: " + std::strerror(error));
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  text.resize(size);
  const std::string marker_line = std::string(PrivateKeyMarker) + "\n";
  std::optional<std::vector<std::byte>> bytes;
  if (size <= Limit && text.starts_with(marker_line)) {
    std::string_view key = std::string_view(text).substr(marker_line.size());
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.remove_suffix(1);
    bytes = Crypto::Base64::TryDecode(key);
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (!bytes || bytes->size() != Crypto::Ed25519::KeySize) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    throw Core::FormatException(name + " is not a private key file (a public key cannot sign); make one with " +
                                "'tolvar-publish keygen KEY_FILE'.");
  }
  return PrivateKey(std::move(*bytes));
}

std::string PublicKeyText(const PrivateKey& key) {
  return Crypto::Base64::Encode(Crypto::Ed25519::PublicKeyFromPrivate(key.Bytes()));
}

std::string UtcNowText() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::vector<std::byte> ReadBytes(const fs::path& path, std::string_view what, std::string_view option) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int error = errno;
    ThrowFileError(error, std::string(what) + " " + Quoted(path) + " (" + std::string(option) +
                              ") cannot be opened: " + std::strerror(error));
  }
  std::string text = Fs::ReadAllText(path);
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

void Require(bool condition, const std::string& message) {
  if (!condition) throw Core::ArgumentException(message);
}

void CheckRequest(const PublishRequest& request, const std::string& target_root) {
  Require(Versioning::Channel::IsKnown(request.Channel),
          "The channel '" + request.Channel + "' (--channel) is not one of " + std::string(Versioning::FirstChannelName) +
              ", " + std::string(Versioning::SecondChannelName) + " or " + std::string(Versioning::ThirdChannelName) + ".");
  Require(request.ReleaseSeq > 0,
          "The release sequence " + std::to_string(request.ReleaseSeq) + " (--seq) is not a positive number.");
  Require(!request.PackageName.empty() && Fs::SafePath::IsSafeRelative(request.PackageName) &&
              request.PackageName.find('/') == std::string::npos,
          "The package name '" + request.PackageName + "' (--package) is not a plain name.");
  Require(Versioning::PackageVersion::TryParse(request.PackageVersion).has_value(),
          "The package version '" + request.PackageVersion + "' (--version) is not a semantic version such as 1.2.0.");
  Require(Fs::SafePath::IsSafeRelative(target_root),
          "The target root '" + target_root + "' (--target-root) is not a safe relative path.");
  Require(!request.SeedHosts.empty(), "At least one seed host (--seed-host) is needed.");
  Require(request.Scheme.empty() || request.Scheme == "http" || request.Scheme == "https",
          "The scheme '" + request.Scheme + "' (--scheme) is neither http nor https.");
  if (request.Bootstrapper)
    Require(Versioning::PackageVersion::TryParse(request.BootstrapperVersion).has_value(),
            "The bootstrapper version '" + request.BootstrapperVersion +
                "' (--bootstrapper-version) is not a semantic version such as 1.2.0.");
}

bool LiesIn(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The source must be a folder, and the tree must lie outside it: a tree
// inside the source would be packed into the next release of itself.
void CheckPlaces(const PublishRequest& request) {
  struct stat info {};
  if (::stat(request.Source.c_str(), &info) != 0) {
    int error = errno;
    ThrowFileError(error, "The source folder " + Quoted(request.Source) + " (--source) cannot be read: " +
                              std::strerror(error));
  }
  Require(S_ISDIR(info.st_mode), "The source " + Quoted(request.Source) + " (--source) is not a folder.");
  auto [source, tree] = Core::TranslateSystemErrors([&] {
    return std::pair(fs::weakly_canonical(fs::absolute(request.Source)),
                     fs::weakly_canonical(fs::absolute(request.ContentTree)));
  });
  Require(!LiesIn(tree, source), "The output tree " + Quoted(request.ContentTree) + " (--out) lies in the source folder " +
                                   Quoted(request.Source) +
                                   " (--source), so it would be published as part of the package; give an --out "
                                   "outside the source.");
}

template <class T>
std::optional<T> ReadTreeDocument(const fs::path& file) {
  std::optional<T> document;
  try {
    document = Manifests::TolvarJson::Deserialize<T>(Fs::ReadAllText(file));
  } catch (const Core::JsonException&) {
  }
  return document;
}

// What the tree already publishes must stay what installers can follow: no
// release that goes back or replaces another under the same sequence, and
// no second signing key an installer pinned to the first would refuse.
void CheckTree(const PublishRequest& request, const std::string& public_key) {
  const fs::path& tree = request.ContentTree;
  struct stat info {};
  if (::stat(tree.c_str(), &info) != 0) {
    int error = errno;
    if (error == ENOENT) return;
    ThrowFileError(error, "The output tree " + Quoted(tree) + " (--out) cannot be read: " + std::strerror(error));
  }
  Require(S_ISDIR(info.st_mode), "The output tree " + Quoted(tree) + " (--out) is a file, not a folder.");
  const fs::path config_file = tree / Publishing::CdnKeys::ConfigManifestKey;
  const bool is_tree = Core::TranslateSystemErrors([&] {
    return fs::exists(config_file) || fs::is_directory(tree / Publishing::CdnKeys::ChunkKeyPrefix);
  });
  if (!is_tree) {
    Require(Core::TranslateSystemErrors([&] { return fs::is_empty(tree); }),
            "The folder " + Quoted(tree) +
                " (--out) is not empty and holds no content tree; give a new or empty folder, or a tree this tool "
                "published.");
    return;
  }
  if (request.Force) return;

  if (Core::TranslateSystemErrors([&] { return fs::exists(config_file); })) {
    auto config = ReadTreeDocument<Manifests::ConfigManifest>(config_file);
    bool listed = false;
    if (config)
      for (const auto& entry : config->PublicKeys) listed = listed || entry.Key == public_key;
    Require(listed, "The signing key " + Quoted(request.KeyFile) + " (--key) is not the key the configuration of the tree " +
                        Quoted(tree) + " (--out) lists; installers pinned to that key would refuse this and every "
                        "later release. Sign with the tree's key, or give --force to replace it.");
  }

  const fs::path release_file = tree / Publishing::CdnKeys::Release(request.Channel);
  if (!Core::TranslateSystemErrors([&] { return fs::exists(release_file); })) return;
  auto release = ReadTreeDocument<Manifests::ReleaseManifest>(release_file);
  if (!release) return;
  std::string published_version;
  for (const auto& package : release->Packages)
    if (package.Name == request.PackageName) published_version = package.Version;
  const std::string seq = std::to_string(request.ReleaseSeq);
  const std::string published_seq = std::to_string(release->ReleaseSeq);
  const std::string next = std::to_string(release->ReleaseSeq + 1);
  const std::string published = "the tree " + Quoted(tree) + " (--out) already publishes for channel " + request.Channel +
                                (published_version.empty() ? "" : " (version " + published_version + ")");
  Require(request.ReleaseSeq >= release->ReleaseSeq,
          "The release sequence " + seq + " (--seq) is lower than the sequence " + published_seq + " " + published +
              "; installers refuse to go back. Give --seq " + next + " or higher, or --force to publish it anyway.");
  Require(request.ReleaseSeq > release->ReleaseSeq || published_version == request.PackageVersion,
          "The release sequence " + seq + " (--seq) is the one " + published +
              "; installers that have it would never take version " + request.PackageVersion + ". Give --seq " +
              next + " or higher, or --force to replace it anyway.");
}

// The launch program must be one of the package's files, so an install can
// always start what the release names.
void CheckLaunch(const PublishRequest& request, const std::string& target_root,
                 const std::vector<std::string>& package_files) {
  if (request.LaunchBin.empty()) return;
  Require(Fs::SafePath::IsSafeRelative(request.LaunchBin),
          "The launch program '" + request.LaunchBin + "' is not a safe relative path.");
  std::string launch = Fs::SafePath::NormalizeRelative(request.LaunchBin);
  std::string prefix = Fs::SafePath::NormalizeRelative(target_root) + Fs::SafePath::Separator;
  bool found = false;
  for (const auto& file : package_files)
    if (launch == prefix + file) found = true;
  Require(found, "The launch program '" + request.LaunchBin + "' is not a file of the package (its files lie under '" +
                     prefix + "').");
}

}  // namespace

std::string GenerateKeyFile(const fs::path& key_file) {
  auto [private_bytes, public_bytes] = Crypto::Ed25519::GenerateKeyPair();
  PrivateKey key(std::move(private_bytes));
  std::string text = std::string(PrivateKeyMarker) + "\n" + Crypto::Base64::Encode(key.Bytes()) + "\n";

  Core::UniqueFd fd(::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    OPENSSL_cleanse(text.data(), text.size());
    Core::ThrowLastErrno("create key file", key_file);
  }
  bool written = ::fchmod(fd.Get(), 0600) == 0 && ::write(fd.Get(), text.data(), text.size()) ==
                                                          static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd.Get()) == 0;
  int error = errno;
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    ::unlink(key_file.c_str());
    Core::ThrowErrno(error, "write key file", key_file);
  }
  fd.Close(key_file);
  fs::path folder = fs::absolute(key_file).parent_path();
  Core::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.Valid()) ::fsync(folder_fd.Get());
  return Crypto::Base64::Encode(public_bytes);
}

std::string PublicKeyOf(const fs::path& key_file) { return PublicKeyText(ReadPrivateKey(key_file, {})); }

PublishSummary Publish(const PublishRequest& request) {
  std::string target_root = request.TargetRoot.empty() ? request.PackageName : request.TargetRoot;
  CheckRequest(request, target_root);
  PrivateKey key = ReadPrivateKey(request.KeyFile, "--key");
  CheckPlaces(request);
  CheckTree(request, PublicKeyText(key));
  std::string key_id = request.KeyId.empty() ? std::string(Manifests::DefaultKeyId) : request.KeyId;
  std::string scheme = request.Scheme.empty() ? std::string(Manifests::DefaultScheme) : request.Scheme;

  // Everything that can refuse the request is checked before anything is written.
  CheckLaunch(request, target_root, Publishing::Packager::RelativeFilePaths(request.Source));
  std::optional<std::vector<std::byte>> bootstrapper;
  if (request.Bootstrapper) bootstrapper = ReadBytes(*request.Bootstrapper, "The bootstrapper file", "--bootstrapper");

  Manifests::TolvarProjectConfig project;
  project.SeedHosts = request.SeedHosts;
  project.Scheme = scheme;
  project.KeyId = key_id;
  project.PublicKey = PublicKeyText(key);
  for (const auto& host : request.Mirrors.empty() ? request.SeedHosts : request.Mirrors)
    project.Mirrors.push_back(Manifests::MirrorEntry{.Host = host, .Scheme = scheme});

  PublishSummary summary;
  Publishing::CdnIndex index(request.ContentTree);
  // Content first, the manifests that point at it after, the configuration
  // last: a host serving a half-published tree never names a missing object.
  // The package is packed while its chunks are stored, in bounded memory.
  Publishing::CdnPublisher publisher(request.ContentTree);
  Manifests::ArtifactRef package_ref = publisher.PublishPackage([&](const Publishing::ChunkSink& store) {
    auto manifest = Publishing::Packager::PackStreaming(
        request.Source, request.PackageName, request.PackageVersion, target_root, std::nullopt, request.Chunking,
        request.SmallFileThreshold, [&](const std::string& hash, std::span<const std::byte> plaintext) {
          if (!index.Exists(Publishing::CdnKeys::Chunk(hash))) ++summary.NewChunks;
          store(hash, plaintext);
        });
    summary.Files = manifest.Files.size();
    summary.Chunks = manifest.Chunks.size();
    return manifest;
  });
  summary.PackageManifestKey = package_ref.Key;
  std::string created_at = UtcNowText();

  if (bootstrapper) {
    Manifests::BootstrapperManifest manifest;
    manifest.SchemaVersion = 1;
    manifest.Channel = request.Channel;
    manifest.Seq = request.ReleaseSeq;
    manifest.Version = request.BootstrapperVersion;
    manifest.CreatedAt = created_at;
    manifest.Full = publisher.PublishBootstrapper(request.BootstrapperVersion, *bootstrapper);
    publisher.PublishBootstrapperManifest(Crypto::ManifestTrust::Sign(manifest, key_id, key.Bytes()));
  }

  Manifests::ReleaseManifest release;
  release.SchemaVersion = 1;
  release.Channel = request.Channel;
  release.ReleaseSeq = request.ReleaseSeq;
  release.ReleaseId = request.ReleaseId.empty() ? request.PackageVersion : request.ReleaseId;
  release.CreatedAt = created_at;
  release.Packages.push_back(Manifests::PackageRef{.Name = request.PackageName,
                                                   .Version = request.PackageVersion,
                                                   .Required = true,
                                                   .Deps = {},
                                                   .Manifest = package_ref});
  if (!request.LaunchBin.empty())
    release.Launch = Manifests::LaunchSpec{.Bin = Fs::SafePath::NormalizeRelative(request.LaunchBin),
                                           .Args = request.LaunchArgs};
  publisher.PublishRelease(Crypto::ManifestTrust::Sign(release, key_id, key.Bytes()));

  publisher.PublishConfig(Crypto::ManifestTrust::Sign(Publishing::ConfigBuilder::BuildConfig(project), key_id, key.Bytes()));

  if (request.RuntimeConfigFile)
    Fs::AtomicFile::WriteAllText(*request.RuntimeConfigFile,
                                 Manifests::TolvarJson::Serialize(Publishing::ConfigBuilder::BuildInstallerRuntime(project)),
                                 false);
  return summary;
}

}  // namespace TolvarPublish
