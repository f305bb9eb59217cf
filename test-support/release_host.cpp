/*
 * Packs folders into chunks and archives, signs the manifests that describe them and writes
 * everything below one temporary folder, which the HTTP host (and nginx, when started) serves
 * directly. Publish carries each artifact reference returned by the publisher into the next
 * manifest up, so signing comes after the references are filled in. Keys, mirrors and channel map
 * are plain members read at publication time. The tampering methods work on the same files, and
 * Restore replays the manifest bytes that Publish read back.
 */
#include "test-support/release_host.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <stdexcept>

#include "engine/crypto/base64.hpp"
#include "engine/crypto/ed25519.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/publishing/cdn_publisher.hpp"
#include "engine/publishing/config_builder.hpp"
#include "engine/publishing/packager.hpp"

namespace TolvarTest {

namespace fs = std::filesystem;
using namespace TolvarExpress;
using Publishing::CdnKeys;

namespace {

// The span points into the string and copies nothing, so the string must outlive it. A temporary
// is good only until the end of the full expression, which is enough for an argument of a call.
std::span<const std::byte> AsBytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Appends one archive entry for path (a file, folder or symbolic link) named name.
void AddEntry(archive* zip, const fs::path& path, const std::string& name) {
  struct stat st {};
  // lstat, not stat: a symbolic link is described as itself, so a link to nowhere can be archived
  // too.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  // This also sets the entry's size from the stat. For a regular file that size goes into the
  // header before the data, so the file must not change between here and the read. Links and
  // folders have their size put back to zero, because no data follows them.
  archive_entry_copy_stat(entry, &st);
  std::string data;
  if (S_ISLNK(st.st_mode)) {
    archive_entry_set_symlink(entry, fs::read_symlink(path).c_str());
    archive_entry_set_size(entry, 0);
  } else if (S_ISREG(st.st_mode)) {
    data = ReadFileText(path);
  } else {
    archive_entry_set_size(entry, 0);
  }
  // A short write counts as a failure. An empty file has a header only, so the data call is
  // skipped for it.
  if (archive_write_header(zip, entry) != ARCHIVE_OK ||
      (!data.empty() && archive_write_data(zip, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))) {
    std::string error = archive_error_string(zip) ? archive_error_string(zip) : "unknown error";
    archive_entry_free(entry);
    throw std::runtime_error("cannot add " + name + " to the archive: " + error);
  }
  archive_entry_free(entry);
}

// The digit range of the first number value of a JSON text (after a colon).
std::size_t LastDigitOfFirstNumber(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != ':') continue;
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '-')) ++j;
    // A colon followed by a string, object or word is passed over and the scan goes on. In
    // {"a":"x","seq": 12} the colon at index 4 is skipped, the one at 14 leads past the space to
    // the 1 at 16, and the result is 17, the index of the 2.
    if (j >= text.size() || text[j] < '0' || text[j] > '9') continue;
    while (j + 1 < text.size() && text[j + 1] >= '0' && text[j + 1] <= '9') ++j;
    return j;
  }
  throw std::runtime_error("the text holds no number to change");
}

}  // namespace

SigningKey SigningKey::Generate(std::string id) {
  auto [private_key, public_key] = Crypto::Ed25519::GenerateKeyPair();
  return SigningKey{std::move(id), std::move(private_key), std::move(public_key)};
}

std::string SigningKey::PublicBase64() const { return Crypto::Base64::Encode(Public); }

std::string ZipFolder(const fs::path& folder, const std::string& name_in_archive) {
  std::string bytes;
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  // The lambda captures nothing, so it converts to the C callback libarchive expects. The target
  // string travels as the client data pointer instead and must stay in place until the archive is
  // closed.
  auto on_write = [](archive*, void* out, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  if (archive_write_open(zip, &bytes, nullptr, on_write, nullptr) != ARCHIVE_OK) {
    archive_write_free(zip);
    throw std::runtime_error("cannot start a zip archive");
  }
  try {
    // The folder itself becomes the first entry, ahead of its contents.
    AddEntry(zip, folder, name_in_archive);
    // Sorted, so the same folder always gives the same entry order.
    std::vector<fs::path> paths;
    // The iterator does not follow links to folders, so a linked folder is stored as a link and a
    // link cycle cannot trap the walk.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      paths.push_back(it->path());
    // A path also sorts before the paths below it, so each folder's entry precedes its contents.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths)
      AddEntry(zip, path, name_in_archive + "/" + path.lexically_relative(folder).generic_string());
  } catch (...) {
    archive_write_free(zip);
    throw;
  }
  // Closing writes the zip's central directory through the callback, so the bytes are a complete
  // archive only after this succeeds.
  if (archive_write_close(zip) != ARCHIVE_OK) {
    archive_write_free(zip);
    throw std::runtime_error("cannot finish the zip archive");
  }
  archive_write_free(zip);
  return bytes;
}

// Members are initialized in the order the class declares them: tree_ is built from dir_ and http_
// from tree_, so those declarations must keep their order.
ReleaseHost::ReleaseHost()
    : tree_(dir_ / "tree"),
      http_(tree_),
      config_key_(SigningKey::Generate("config-key")),
      release_key_(SigningKey::Generate(std::string(Manifests::DefaultKeyId))) {
}

// The caller owns the server, but the tree belongs to this object's temporary folder, so the
// server should be gone before the ReleaseHost is.
std::unique_ptr<NginxHost> ReleaseHost::StartNginx() const {
  if (!NginxHost::Available()) return nullptr;
  return std::make_unique<NginxHost>(tree_);
}

Manifests::ConfigManifest ReleaseHost::BuildSignedConfig() const {
  Manifests::TolvarProjectConfig project;
  project.SeedHosts = {Host()};
  project.Scheme = "http";
  project.KeyId = release_key_.Id;
  project.PublicKey = release_key_.PublicBase64();
  // The optional tells "never set" from "set to an empty list"; only the first falls back to this
  // host.
  project.Mirrors = mirrors_.value_or(std::vector{Manifests::MirrorEntry{.Host = Host(), .Scheme = "http"}});
  auto config = Publishing::ConfigBuilder::BuildConfig(project);
  if (!listed_keys_.empty()) {
    // The listed keys replace the one from the project settings. Unless release_key_ is among
    // them, the configuration does not vouch for the releases this host signs.
    config.PublicKeys.clear();
    for (const auto& key : listed_keys_)
      config.PublicKeys.push_back(
          Manifests::PublicKeyEntry{key.Id, std::string(Manifests::SignatureAlgorithm), key.PublicBase64()});
  }
  if (!channels_.empty()) config.Channels = channels_;
  // Signing comes last because the signature covers the key list and channel map changed above.
  return Crypto::ManifestTrust::Sign(config, config_key_.Id, config_key_.Private);
}

Manifests::ConfigManifest ReleaseHost::PublishConfig() {
  // Manifests already in the tree keep the signatures they have. After SetReleaseKey, a release is
  // signed with the new key only by another Publish.
  auto config = BuildSignedConfig();
  Publishing::CdnPublisher(tree_).PublishConfig(config);
  return config;
}

PublishedRelease ReleaseHost::Publish(const ReleaseSpec& spec) {
  Publishing::CdnPublisher publisher(tree_);
  PublishedRelease published;

  // Content first, the manifests that name it after, the configuration last.
  Manifests::ReleaseManifest release;
  release.SchemaVersion = 1;
  release.Channel = spec.Channel;
  release.ReleaseSeq = spec.ReleaseSeq;
  release.ReleaseId = spec.ReleaseId.empty() ? "release-" + std::to_string(spec.ReleaseSeq) : spec.ReleaseId;
  release.Launch = spec.Launch;
  for (const auto& package : spec.Packages) {
    auto packed = Publishing::Packager::Pack(package.Folder, package.Name, package.Version,
                                             package.TargetRoot.empty() ? package.Name : package.TargetRoot,
                                             package.Hooks, spec.Chunking, spec.SmallFileThreshold);
    // PublishPackage stores the content and returns the reference kept here, so the release names
    // only packages already written.
    release.Packages.push_back(Manifests::PackageRef{
        .Name = package.Name, .Version = package.Version, .Required = true, .Deps = package.Deps,
        .Manifest = publisher.PublishPackage(packed)});
  }
  if (spec.MacApp) {
    const auto& app = *spec.MacApp;
    // The same name is the archive's top folder, the name in the release and the launch path, so
    // the three agree. For build/Demo.app it is Demo.app. The folder path must not end in a slash,
    // as filename() would then be empty.
    std::string bundle = app.BundleName.empty() ? app.BundleFolder.filename().string() : app.BundleName;
    auto archive = ZipFolder(app.BundleFolder, bundle);
    release.MacApp = Manifests::MonolithRef{publisher.PublishMacApp(app.Version, AsBytes(archive)), bundle, app.Version};
    release.MacLaunch = Manifests::LaunchSpec{.Bin = bundle, .Args = app.LaunchArgs};
  }

  if (spec.Bootstrapper) {
    const auto& boot = *spec.Bootstrapper;
    Manifests::BootstrapperManifest manifest;
    manifest.SchemaVersion = 1;
    manifest.Channel = spec.Channel;
    // The bootstrapper shares the release's sequence number, so one spec moves both forward.
    manifest.Seq = spec.ReleaseSeq;
    manifest.Version = boot.Version;
    manifest.Full = publisher.PublishBootstrapper(boot.Version, AsBytes(boot.Executable));
    if (boot.MacBundleFolder)
      manifest.MacFull = publisher.WriteArtifact(CdnKeys::BootstrapperMac(boot.Version),
                                                 AsBytes(ZipFolder(*boot.MacBundleFolder, boot.MacBundleName)));
    published.Bootstrapper = Crypto::ManifestTrust::Sign(manifest, release_key_.Id, release_key_.Private);
    publisher.PublishBootstrapperManifest(*published.Bootstrapper);
  }
  published.Release = Crypto::ManifestTrust::Sign(release, release_key_.Id, release_key_.Private);
  publisher.PublishRelease(published.Release);
  published.Config = BuildSignedConfig();
  publisher.PublishConfig(published.Config);

  // Where a client looks for them: the configuration may map the channel elsewhere.
  published.ReleaseKey = CdnKeys::Release(spec.Channel);
  published.BootstrapperKey = CdnKeys::BootstrapperManifest(spec.Channel);
  // Read back from the tree instead of serialized again, so Restore can later write the very same
  // bytes.
  for (const auto& key : {std::string(CdnKeys::ConfigManifestKey), published.ReleaseKey})
    published.Manifests[key] = Read(key);
  // BootstrapperKey is filled in even when this call wrote no bootstrapper manifest. Only the map
  // shows whether one was written, and Restore then leaves any other one in place.
  if (published.Bootstrapper) published.Manifests[published.BootstrapperKey] = Read(published.BootstrapperKey);
  return published;
}

std::set<std::string> ReleaseHost::ChunkHashes(const PublishedRelease& release) const {
  // A set, so a chunk shared by several packages appears once.
  std::set<std::string> hashes;
  for (const auto& package : release.Release.Packages) {
    const auto manifest = Manifests::TolvarJson::Deserialize<Manifests::PackageManifest>(Read(package.Manifest.Key));
    if (!manifest) throw std::runtime_error("unreadable package manifest " + package.Manifest.Key);
    for (const auto& chunk : manifest->Chunks) hashes.insert(chunk.Hash);
  }
  return hashes;
}

// The key must be relative: joining an absolute path would replace tree_ instead of extending it.
std::string ReleaseHost::Read(const std::string& key) const { return ReadFileText(tree_ / key); }

void ReleaseHost::Write(const std::string& key, const std::string& bytes) { http_.Put(key, bytes); }

void ReleaseHost::Drop(const std::string& key) {
  // remove() returns false for a missing file. Throwing keeps a mistyped key from looking like a
  // successful removal.
  if (!fs::remove(tree_ / key)) throw std::runtime_error("nothing to drop at " + key);
}

void ReleaseHost::FlipByte(const std::string& key, std::size_t offset) {
  std::string bytes = Read(key);
  if (offset >= bytes.size()) throw std::runtime_error("offset past the end of " + key);
  // Flipping the lowest bit always changes the byte and keeps the length; a second flip at the
  // same offset undoes it.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  Write(key, bytes);
}

// Digits pair up under the flip (0 with 1, up to 8 with 9), so a digit stays a digit. The last one
// is taken because changing the first could leave a leading zero: 10 becomes 11 here, while its
// first digit would give 00, which is not valid JSON.
void ReleaseHost::TamperManifest(const std::string& key) { FlipByte(key, LastDigitOfFirstNumber(Read(key))); }

void ReleaseHost::Restore(const PublishedRelease& earlier) {
  // The earlier configuration comes back too, but config_key_ does not change. If SetConfigKey was
  // called in between, ClientOptions pins a key that did not sign the restored configuration.
  for (const auto& [key, bytes] : earlier.Manifests) Write(key, bytes);
}

}  // namespace TolvarTest
