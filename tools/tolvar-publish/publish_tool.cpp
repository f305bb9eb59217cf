#include "tools/tolvar-publish/publish_tool.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// Never quotes the file's content: it is a secret.
PrivateKey ReadPrivateKey(const fs::path& key_file) {
  std::string text = Fs::ReadAllText(key_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto bytes = Crypto::Base64::TryDecode(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!bytes || bytes->size() != Crypto::Ed25519::KeySize) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    throw Core::FormatException("The key file '" + key_file.string() + "' does not hold an Ed25519 private key.");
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

std::vector<std::byte> ReadBytes(const fs::path& path) {
  std::string text = Fs::ReadAllText(path);
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

void Require(bool condition, const std::string& message) {
  if (!condition) throw Core::ArgumentException(message);
}

void CheckRequest(const PublishRequest& request, const std::string& target_root) {
  Require(Versioning::Channel::IsKnown(request.Channel), "Unknown channel '" + request.Channel + "'.");
  Require(request.ReleaseSeq > 0, "The release sequence must be positive.");
  Require(!request.PackageName.empty() && Fs::SafePath::IsSafeRelative(request.PackageName) &&
              request.PackageName.find('/') == std::string::npos,
          "The package name '" + request.PackageName + "' is not a plain name.");
  Require(Versioning::PackageVersion::TryParse(request.PackageVersion).has_value(),
          "The package version '" + request.PackageVersion + "' is not a semantic version.");
  Require(Fs::SafePath::IsSafeRelative(target_root), "The target root '" + target_root + "' is not a safe relative path.");
  Require(!request.SeedHosts.empty(), "At least one seed host is needed.");
  if (request.Bootstrapper)
    Require(Versioning::PackageVersion::TryParse(request.BootstrapperVersion).has_value(),
            "The bootstrapper version '" + request.BootstrapperVersion + "' is not a semantic version.");
}

// The launch program must be one of the package's files, so an install can
// always start what the release names.
void CheckLaunch(const PublishRequest& request, const std::string& target_root,
                 const Manifests::PackageManifest& manifest) {
  if (request.LaunchBin.empty()) return;
  Require(Fs::SafePath::IsSafeRelative(request.LaunchBin),
          "The launch program '" + request.LaunchBin + "' is not a safe relative path.");
  std::string launch = Fs::SafePath::NormalizeRelative(request.LaunchBin);
  std::string prefix = Fs::SafePath::NormalizeRelative(target_root) + Fs::SafePath::Separator;
  bool found = false;
  for (const auto& file : manifest.Files)
    if (launch == prefix + file.Path) found = true;
  Require(found, "The launch program '" + request.LaunchBin + "' is not a file of the package (its files lie under '" +
                     prefix + "').");
}

}  // namespace

std::string GenerateKeyFile(const fs::path& key_file) {
  auto [private_bytes, public_bytes] = Crypto::Ed25519::GenerateKeyPair();
  PrivateKey key(std::move(private_bytes));
  std::string text = Crypto::Base64::Encode(key.Bytes()) + "\n";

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

std::string PublicKeyOf(const fs::path& key_file) { return PublicKeyText(ReadPrivateKey(key_file)); }

PublishSummary Publish(const PublishRequest& request) {
  std::string target_root = request.TargetRoot.empty() ? request.PackageName : request.TargetRoot;
  CheckRequest(request, target_root);
  PrivateKey key = ReadPrivateKey(request.KeyFile);
  std::string key_id = request.KeyId.empty() ? std::string(Manifests::DefaultKeyId) : request.KeyId;
  std::string scheme = request.Scheme.empty() ? std::string(Manifests::DefaultScheme) : request.Scheme;

  auto packed = Publishing::Packager::Pack(request.Source, request.PackageName, request.PackageVersion, target_root,
                                           std::nullopt, request.Chunking, request.SmallFileThreshold);
  CheckLaunch(request, target_root, packed.Manifest);
  std::optional<std::vector<std::byte>> bootstrapper;
  if (request.Bootstrapper) bootstrapper = ReadBytes(*request.Bootstrapper);

  Manifests::TolvarProjectConfig project;
  project.SeedHosts = request.SeedHosts;
  project.Scheme = scheme;
  project.KeyId = key_id;
  project.PublicKey = PublicKeyText(key);
  for (const auto& host : request.Mirrors.empty() ? request.SeedHosts : request.Mirrors)
    project.Mirrors.push_back(Manifests::MirrorEntry{.Host = host, .Scheme = scheme});

  PublishSummary summary;
  summary.Files = packed.Manifest.Files.size();
  summary.Chunks = packed.Manifest.Chunks.size();
  Publishing::CdnIndex index(request.ContentTree);
  for (const auto& chunk : packed.Manifest.Chunks)
    if (!index.Exists(Publishing::CdnKeys::Chunk(chunk.Hash))) ++summary.NewChunks;

  // Content first, the manifests that point at it after, the configuration
  // last: a host serving a half-published tree never names a missing object.
  Publishing::CdnPublisher publisher(request.ContentTree);
  Manifests::ArtifactRef package_ref = publisher.PublishPackage(packed);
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
