#include "tools/tolvar-publish/publish_tool.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/crypto/ed25519.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/manifests/json_value.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/manifests/tolvar_project_config.hpp"
#include "engine/publishing/cdn_index.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/publishing/cdn_publisher.hpp"
#include "engine/publishing/config_builder.hpp"
#include "engine/publishing/packager.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/versioning/channel.hpp"
#include "engine/versioning/channel_names.hpp"
#include "engine/versioning/package_version.hpp"
#include "engine/versioning/unicode_white_space.hpp"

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

// The text for a message, every byte that is not part of UTF-8 text written as
// \xHH (a Latin-1 name stays readable, and the message stays valid text).
std::string Shown(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (Manifests::IsValidUtf8(text.substr(i, length))) {
      shown += text.substr(i, length);
      i += length;
    } else {
      shown += fmt::format("\\x{:02X}", lead);
      ++i;
    }
  }
  return shown;
}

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

std::string_view Trimmed(std::string_view text) { return Versioning::TrimUnicodeWhiteSpace(text); }

// The first character of text a request URL cannot carry as it is (content
// keys and hosts go into URLs unescaped): white space, a control character,
// or one of extra; described for a message, or none.
std::optional<std::string> UrlBreakingCharacter(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
    const std::string_view character = text.substr(i, length);
    if (c == ' ') return "a space";
    if (c < 0x20 || c == 0x7F) return "a control character";
    if (Trimmed(character).empty()) return "white space";
    if (length == 1 && extra.find(text[i]) != std::string_view::npos) return "'" + std::string(character) + "'";
    i += length;
  }
  return std::nullopt;
}

// What the target root is given by in the command line.
std::string TargetRootOption(const PublishRequest& request) {
  return request.TargetRoot.empty() ? "--package, the target root by default" : "--target-root";
}

void CheckHosts(const std::vector<std::string>& hosts, std::string_view what, std::string_view option) {
  for (const auto& host : hosts) {
    const std::string named = std::string(what) + " '" + host + "' (" + std::string(option) + ")";
    Require(!Trimmed(host).empty(), "The " + std::string(what) + " '" + host + "' (" + std::string(option) +
                                        ") is empty; give a host name or address, with :port when not the scheme's.");
    Require(host.find("://") == std::string::npos,
            "The " + named + " carries a scheme; give the host alone, and the scheme with --scheme.");
    const auto bad = UrlBreakingCharacter(host, "");
    Require(!bad, "The " + named + " holds " + bad.value_or("") +
                      ", which request URLs carry as it is; give the host name or address alone.");
  }
}

// Manifests are JSON text: every text of the request that one carries must
// be UTF-8.
void CheckTexts(const PublishRequest& request, const std::string& target_root) {
  auto require_utf8 = [](std::string_view text, const std::string& what, const std::string& option) {
    Require(Manifests::IsValidUtf8(text),
            "The " + what + " '" + Shown(text) + "' (" + option +
                ") is not UTF-8 text, which manifests carry; give it in UTF-8.");
  };
  require_utf8(request.PackageName, "package name", "--package");
  require_utf8(target_root, "target root", TargetRootOption(request));
  require_utf8(request.ReleaseId, "release id", "--release-id");
  require_utf8(request.KeyId, "key id", "--key-id");
  require_utf8(request.LaunchBin, "launch program", "--launch");
  for (const auto& arg : request.LaunchArgs) require_utf8(arg, "launch argument", "--launch-arg");
  for (const auto& host : request.SeedHosts) require_utf8(host, "seed host", "--seed-host");
  for (const auto& host : request.Mirrors) require_utf8(host, "mirror host", "--mirror");
}

void CheckRequest(const PublishRequest& request, const std::string& target_root) {
  CheckTexts(request, target_root);
  Require(Versioning::Channel::IsKnown(request.Channel),
          "The channel '" + request.Channel + "' (--channel) is not one of " + std::string(Versioning::FirstChannelName) +
              ", " + std::string(Versioning::SecondChannelName) + " or " + std::string(Versioning::ThirdChannelName) + ".");
  Require(request.ReleaseSeq > 0,
          "The release sequence " + std::to_string(request.ReleaseSeq) + " (--seq) is not a positive number.");
  Require(!request.PackageName.empty() && Fs::SafePath::IsSafeRelative(request.PackageName) &&
              request.PackageName.find('/') == std::string::npos,
          "The package name '" + request.PackageName + "' (--package) is not a plain name.");
  // The name is a part of content keys, which request URLs carry unescaped
  // and local trees use as paths.
  const auto bad = UrlBreakingCharacter(request.PackageName, "%#?\\");
  Require(!bad, "The package name '" + request.PackageName + "' (--package) holds " + bad.value_or("") +
                    ", which its content keys cannot carry; give a name without white space, control characters, "
                    "'%', '#', '?' or '\\'.");
  // The version is a part of content keys too: surrounding white space, which
  // reading a version forgives, is refused.
  Require(Versioning::PackageVersion::TryParse(request.PackageVersion).has_value() &&
              Trimmed(request.PackageVersion) == request.PackageVersion,
          "The package version '" + request.PackageVersion + "' (--version) is not a semantic version such as 1.2.0.");
  Require(Fs::SafePath::IsSafeRelative(target_root),
          "The target root '" + target_root + "' (" + TargetRootOption(request) + ") is not a safe relative path.");
  // Installers keep their state in a control folder under the install root
  // and refuse content that would go there (whatever the letter case): the
  // same predicate decides here, against any install root. (The installer's
  // own file lies outside it here: its name is not known to this tool.)
  const State::InstallPaths install_root("/install-root", "", std::nullopt, "/elsewhere/installer");
  Require(!install_root.IsReserved(install_root.ResolveUnderRoot(target_root)),
          "The target root '" + target_root + "' (" + TargetRootOption(request) + ") lies in the folder " +
              std::string(State::InstallPaths::ControlFolderName) +
              " where installers keep their own state and which they never install into; give another --target-root.");
  Require(!request.SeedHosts.empty(), "At least one seed host (--seed-host) is needed.");
  CheckHosts(request.SeedHosts, "seed host", "--seed-host");
  CheckHosts(request.Mirrors, "mirror host", "--mirror");
  Require(request.Scheme.empty() || request.Scheme == "http" || request.Scheme == "https",
          "The scheme '" + request.Scheme + "' (--scheme) is neither http nor https.");
  if (request.Bootstrapper)
    Require(Versioning::PackageVersion::TryParse(request.BootstrapperVersion).has_value() &&
                Trimmed(request.BootstrapperVersion) == request.BootstrapperVersion,
            "The bootstrapper version '" + request.BootstrapperVersion +
                "' (--bootstrapper-version) is not a semantic version such as 1.2.0.");
}

bool LiesIn(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

fs::path FullPath(const fs::path& path) {
  return Core::TranslateSystemErrors([&] { return fs::weakly_canonical(fs::absolute(path)); });
}

// Whether both paths name one existing file (a hard link or another path to it).
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether the file begins with the private key marker line (as a key file does).
bool IsPrivateKeyText(std::string_view text) {
  const std::string_view marker = PrivateKeyMarker;
  return text.starts_with(marker) && text.size() > marker.size() &&
         (text[marker.size()] == '\n' || text[marker.size()] == '\r');
}

bool FileIsPrivateKey(const fs::path& file) {
  Core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) Core::ThrowLastErrno("open", file);
  std::array<char, PrivateKeyMarker.size() + 1> head;
  const std::size_t want = head.size();
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd.Get(), head.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Core::ThrowLastErrno("read", file);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return IsPrivateKeyText(std::string_view(head.data(), got));
}

// The source must be a folder, and the tree must lie outside it: a tree
// inside the source would be packed into the next release of itself. The
// private key lies outside both, since each is published; and the runtime
// configuration is written where it destroys nothing and publishes nothing.
void CheckPlaces(const PublishRequest& request) {
  struct stat info {};
  if (::stat(request.Source.c_str(), &info) != 0) {
    int error = errno;
    ThrowFileError(error, "The source folder " + Quoted(request.Source) + " (--source) cannot be read: " +
                              std::strerror(error));
  }
  Require(S_ISDIR(info.st_mode), "The source " + Quoted(request.Source) + " (--source) is not a folder.");
  const fs::path source = FullPath(request.Source);
  const fs::path tree = FullPath(request.ContentTree);
  const fs::path key = FullPath(request.KeyFile);
  Require(!LiesIn(tree, source), "The output tree " + Quoted(request.ContentTree) + " (--out) lies in the source folder " +
                                   Quoted(request.Source) +
                                   " (--source), so it would be published as part of the package; give an --out "
                                   "outside the source.");
  Require(!LiesIn(key, source), "The key file " + Quoted(request.KeyFile) + " (--key) lies in the source folder " +
                                    Quoted(request.Source) +
                                    " (--source), so the private key would be published with the package; keep it "
                                    "outside the source.");
  Require(!LiesIn(key, tree), "The key file " + Quoted(request.KeyFile) + " (--key) lies in the output tree " +
                                  Quoted(request.ContentTree) +
                                  " (--out), so the private key would be published with the tree; keep it outside "
                                  "the tree.");
  if (!request.RuntimeConfigFile) return;
  const fs::path& config = *request.RuntimeConfigFile;
  const std::string named = "The runtime configuration file " + Quoted(config) + " (--runtime-config)";
  const fs::path full_config = FullPath(config);
  Require(full_config != key && !SameFile(config, request.KeyFile),
          named + " is the key file (--key), which writing it would destroy; give another --runtime-config.");
  Require(!LiesIn(full_config, source), named + " lies in the source folder " + Quoted(request.Source) +
                                            " (--source), so it would be published as part of the package; give a "
                                            "--runtime-config outside the source.");
  Require(!LiesIn(full_config, tree), named + " lies in the output tree " + Quoted(request.ContentTree) +
                                          " (--out), which is published as it is; give a --runtime-config outside the "
                                          "tree.");
  if (::stat(config.c_str(), &info) != 0) return;  // a new file, or one the write will report
  // Only an earlier runtime configuration is replaced: anything else there
  // was not made by this tool and would be lost.
  constexpr off_t Largest = 1 << 20;
  std::optional<Manifests::InstallerRuntimeConfig> earlier;
  if (S_ISREG(info.st_mode) && info.st_size <= Largest) {
    try {
      earlier = Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(Fs::ReadAllText(config));
    } catch (const Core::JsonException&) {
    }
  }
  Require(earlier.has_value(), named + " exists and is not a runtime configuration, which writing it would destroy; "
                                       "give a new file or an earlier runtime configuration.");
}

// Every file of the source becomes a file of every install: its path must be
// one installers take and keep apart from the others, and no file may be a
// private key.
void CheckSourceFiles(const PublishRequest& request, const std::vector<std::string>& files) {
  const std::string folder = " of the source folder " + Quoted(request.Source) + " (--source)";
  std::map<std::string, std::string> installed;  // the installers' form of each path, to the file's own
  for (const auto& file : files) {
    const std::string named = "The file '" + Shown(file) + "'" + folder;
    // Manifests are JSON text and carry every path as it is.
    Require(Manifests::IsValidUtf8(file), named +
                                              " has a name that is not UTF-8 text, which package manifests "
                                              "cannot carry; rename it to UTF-8 (for example with convmv).");
    Require(Fs::SafePath::IsSafeRelative(file),
            named + " has a path that installers refuse (such as a drive form like C:name); rename it.");
    const auto [other, fresh] = installed.emplace(Fs::SafePath::NormalizeRelative(file), file);
    Require(fresh, "The files '" + other->second + "' and '" + file + "'" + folder +
                       " become one path under installers' path rules, which would write both onto one file; "
                       "rename one of them.");
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = file.find(Fs::SafePath::Separator, start);
      const std::string_view part = std::string_view(file).substr(start, end == std::string::npos ? end : end - start);
      Require(Trimmed(part) == part, named + " has a name that begins or ends with white space, which installers "
                                             "trim away; rename it.");
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const auto& file : files)
    Require(!FileIsPrivateKey(request.Source / file),
            "The file '" + file + "'" + folder +
                " is a private key file, which publishing would make public; move it out of the source folder.");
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
void CheckTree(const PublishRequest& request, const std::string& public_key, const std::string& key_id) {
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
    std::vector<std::string> ids;  // under which the configuration lists this key
    if (config)
      for (const auto& entry : config->PublicKeys)
        if (entry.Key == public_key) ids.push_back(entry.Id);
    Require(!ids.empty(), "The signing key " + Quoted(request.KeyFile) + " (--key) is not the key the configuration of the tree " +
                              Quoted(tree) + " (--out) lists; installers pinned to that key would refuse this and every "
                              "later release. Sign with the tree's key, or give --force to replace it.");
    // Installers look a signature's key up by its id: the same key under
    // another id is a key they do not know.
    Require(std::find(ids.begin(), ids.end(), key_id) != ids.end(),
            "The key id '" + key_id + "' (--key-id) is not the id '" + ids.front() +
                "' under which the configuration of the tree " + Quoted(tree) +
                " (--out) lists this signing key; installers pinned to it would refuse this and every later release. "
                "Give --key-id " + ids.front() + ", or --force to replace it.");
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
  Require(request.ReleaseSeq > release->ReleaseSeq ||
              Core::EqualsIgnoreCase(published_version, request.PackageVersion),
          "The release sequence " + seq + " (--seq) is the one " + published +
              "; installers that have it would never take version " + request.PackageVersion +
              ". Give --seq " + next + " or higher, or --force to replace it anyway.");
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

// The spellings under which the tree holds the object key_of(spelling) of a
// version that installers take as this one: they compare versions ignoring
// case. The version's own spelling is among them when the tree holds it.
std::vector<std::string> HeldSpellings(const fs::path& tree, const std::string& version,
                                       const std::function<std::string(std::string_view)>& key_of) {
  // Each version is one folder level of its key: <versions>/<version>/<object>.
  const fs::path versions = (tree / key_of(version)).parent_path().parent_path();
  std::vector<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    std::string spelling = it->path().filename().string();
    if (Core::EqualsIgnoreCase(spelling, version) &&
        Core::TranslateSystemErrors([&] { return fs::exists(tree / key_of(spelling)); }))
      held.push_back(std::move(spelling));
  }
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    Core::ThrowErrno(ec.value(), "list the folder", versions);
  std::sort(held.begin(), held.end());
  return held;
}

// A version spelled otherwise than the tree holds it is still that version to
// installers: they would keep the one they have.
void RequireHeldSpelling(const PublishRequest& request, const std::vector<std::string>& held,
                         const std::string& version, const std::string& what, const std::string& of,
                         std::string_view option) {
  for (const auto& spelling : held)
    Require(spelling == version,
            "The tree " + Quoted(request.ContentTree) + " (--out) already publishes " + what + " " +
                spelling + of + ", which installers take as the same version as " + version + " (" +
                std::string(option) + ") since they compare versions ignoring letter case; give " +
                std::string(option) + " " + spelling + " for that version, or raise " + std::string(option) +
                ".");
}

// A version of a package is published once: installers keep a package
// whose version they have, and releases of other channels name its manifest
// by hash. The same content again is no change. Answers the manifest text the
// tree holds for the version, if any (the publication must write the same).
std::optional<std::string> CheckPackageVersion(const PublishRequest& request, const std::string& target_root) {
  RequireHeldSpelling(request,
                      HeldSpellings(request.ContentTree, request.PackageVersion,
                                    [&](std::string_view version) {
                                      return Publishing::CdnKeys::PackageManifest(request.PackageName,
                                                                                  version);
                                    }),
                      request.PackageVersion, "version", " of package " + request.PackageName, "--version");
  const fs::path held = request.ContentTree / Publishing::CdnKeys::PackageManifest(request.PackageName, request.PackageVersion);
  if (!Core::TranslateSystemErrors([&] { return fs::exists(held); })) return std::nullopt;
  std::string text = Fs::ReadAllText(held);
  // Packed without storing anything, the same way as the publication packs.
  auto manifest = Publishing::Packager::PackStreaming(request.Source, request.PackageName, request.PackageVersion,
                                                      target_root, std::nullopt, request.Chunking,
                                                      request.SmallFileThreshold, [](const auto&, const auto&) {});
  Require(Manifests::TolvarJson::Serialize(manifest) == text,
          "The tree " + Quoted(request.ContentTree) + " (--out) already publishes version " + request.PackageVersion +
              " of package " + request.PackageName +
              " with other content (files, target root or chunk sizes), and installers that have that version would "
              "never take this one; raise --version.");
  return text;
}

// The bootstrapper is published as it is: never a private key, and never
// other bytes under a version the tree already holds (installers that have
// that version would keep theirs, and other channels name it by hash).
void CheckBootstrapper(const PublishRequest& request, std::span<const std::byte> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Require(!IsPrivateKeyText(text), "The bootstrapper file " + Quoted(*request.Bootstrapper) +
                                       " (--bootstrapper) is a private key file, which publishing would make public; "
                                       "give the installer program.");
  RequireHeldSpelling(
      request,
      HeldSpellings(request.ContentTree, request.BootstrapperVersion,
                    [](std::string_view version) { return Publishing::CdnKeys::Bootstrapper(version); }),
      request.BootstrapperVersion, "bootstrapper version", "", "--bootstrapper-version");
  const fs::path held = request.ContentTree / Publishing::CdnKeys::Bootstrapper(request.BootstrapperVersion);
  if (!Core::TranslateSystemErrors([&] { return fs::exists(held); })) return;
  Require(Fs::ReadAllText(held) == text,
          "The tree " + Quoted(request.ContentTree) + " (--out) already publishes bootstrapper version " +
              request.BootstrapperVersion +
              " with other content, and installers that have that version would never take this one; raise "
              "--bootstrapper-version.");
}

// The runtime configuration written to a temporary sibling, put in place by
// Finish. Until then a failure, here or in the publication, takes back the
// temporary and the folders made for it.
class RuntimeConfigWrite {
 public:
  RuntimeConfigWrite(const fs::path& file, std::string_view text) {
    std::error_code ec;
    for (fs::path folder = Core::TranslateSystemErrors([&] { return fs::absolute(file); }).parent_path();
         folder.has_relative_path() && !fs::exists(fs::symlink_status(folder, ec));
         folder = folder.parent_path())
      made_.push_back(folder);
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    const std::string sentence =
        "The runtime configuration file " + Quoted(file) + " (--runtime-config) cannot be written (";
    const std::string advice = "); give a --runtime-config in a folder that can be made and written.";
    try {
      pending_ = Fs::AtomicFile::WriteTemporary(file, bytes);
    } catch (const Core::FileNotFoundException& e) {
      TakeBack();
      throw Core::FileNotFoundException(sentence + e.Message() + advice, std::current_exception());
    } catch (const Core::IOException& e) {
      TakeBack();
      throw Core::IOException(sentence + e.Message() + advice, std::current_exception());
    } catch (const Core::UnauthorizedAccessException& e) {
      TakeBack();
      throw Core::UnauthorizedAccessException(sentence + e.Message() + advice, std::current_exception());
    }
  }
  RuntimeConfigWrite(const RuntimeConfigWrite&) = delete;
  RuntimeConfigWrite& operator=(const RuntimeConfigWrite&) = delete;
  ~RuntimeConfigWrite() { TakeBack(); }

  void Finish() {
    auto pending = std::move(*pending_);
    pending_.reset();
    made_.clear();  // the file is in them now, or a failure leaves them as a refusal would not
    Fs::AtomicFile::FinishWrite(pending, false);
    // What runs killed before their end left beside it goes (as far as it can).
    const fs::path target = pending.Target;
    const std::string name = target.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (Fs::IsTemporarySiblingOf(it->path().filename().string(), name)) ::unlink(it->path().c_str());
  }

 private:
  void TakeBack() noexcept {
    if (pending_) ::unlink(pending_->Temporary.c_str());
    pending_.reset();
    for (const auto& folder : made_) ::rmdir(folder.c_str());  // deepest first; one not empty stays
    made_.clear();
  }

  std::optional<Fs::AtomicFile::PendingWrite> pending_;
  std::vector<fs::path> made_;  // missing before the write, deepest first
};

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
  std::string key_id = request.KeyId.empty() ? std::string(Manifests::DefaultKeyId) : request.KeyId;
  std::string scheme = request.Scheme.empty() ? std::string(Manifests::DefaultScheme) : request.Scheme;
  CheckTree(request, PublicKeyText(key), key_id);

  // Everything that can refuse the request is checked before anything is written.
  const auto files = Publishing::Packager::RelativeFilePaths(request.Source);
  CheckSourceFiles(request, files);
  CheckLaunch(request, target_root, files);
  std::optional<std::vector<std::byte>> bootstrapper;
  if (request.Bootstrapper) {
    bootstrapper = ReadBytes(*request.Bootstrapper, "The bootstrapper file", "--bootstrapper");
    CheckBootstrapper(request, *bootstrapper);
  }
  const std::optional<std::string> held_manifest = CheckPackageVersion(request, target_root);

  Manifests::TolvarProjectConfig project;
  project.SeedHosts = request.SeedHosts;
  project.Scheme = scheme;
  project.KeyId = key_id;
  project.PublicKey = PublicKeyText(key);
  for (const auto& host : request.Mirrors.empty() ? request.SeedHosts : request.Mirrors)
    project.Mirrors.push_back(Manifests::MirrorEntry{.Host = host, .Scheme = scheme});

  // The runtime configuration goes to its temporary sibling before the tree
  // is touched: a place where it cannot be made or written refuses the
  // publication like any check. It is put in place with the tree.
  std::optional<RuntimeConfigWrite> runtime_config;
  if (request.RuntimeConfigFile)
    runtime_config.emplace(
        *request.RuntimeConfigFile,
        Manifests::TolvarJson::Serialize(Publishing::ConfigBuilder::BuildInstallerRuntime(project)));

  PublishSummary summary;
  Publishing::CdnIndex index(request.ContentTree);
  // Content first, the documents that point at it after, and the channel's
  // release last: a host serving a half-published tree never names a missing
  // object, and a run that fails before its end leaves the channel on the
  // release it had. The package is packed while its chunks are stored, in
  // bounded memory.
  Publishing::CdnPublisher publisher(request.ContentTree);
  Manifests::ArtifactRef package_ref = publisher.PublishPackage([&](const Publishing::ChunkSink& store) {
    auto manifest = Publishing::Packager::PackStreaming(
        request.Source, request.PackageName, request.PackageVersion, target_root, std::nullopt, request.Chunking,
        request.SmallFileThreshold, [&](const std::string& hash, std::span<const std::byte> plaintext) {
          if (!index.Exists(Publishing::CdnKeys::Chunk(hash))) ++summary.NewChunks;
          store(hash, plaintext);
        });
    // The version's manifest is never replaced by another, not even when the
    // source changed since it was compared.
    if (held_manifest && Manifests::TolvarJson::Serialize(manifest) != *held_manifest)
      throw Core::IOException("The source folder " + Quoted(request.Source) +
                              " (--source) changed while it was published; publish it again.");
    summary.Files = manifest.Files.size();
    summary.Chunks = manifest.Chunks.size();
    return manifest;
  });
  summary.PackageManifestKey = package_ref.Key;
  std::string created_at = UtcNowText();

  std::optional<Manifests::BootstrapperManifest> bootstrapper_manifest;
  if (bootstrapper) {
    Manifests::BootstrapperManifest manifest;
    manifest.SchemaVersion = 1;
    manifest.Channel = request.Channel;
    manifest.Seq = request.ReleaseSeq;
    manifest.Version = request.BootstrapperVersion;
    manifest.CreatedAt = created_at;
    manifest.Full = publisher.PublishBootstrapper(request.BootstrapperVersion, *bootstrapper);
    bootstrapper_manifest = Crypto::ManifestTrust::Sign(manifest, key_id, key.Bytes());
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

  publisher.PublishConfig(Crypto::ManifestTrust::Sign(Publishing::ConfigBuilder::BuildConfig(project), key_id, key.Bytes()));
  if (runtime_config) runtime_config->Finish();
  if (bootstrapper_manifest) publisher.PublishBootstrapperManifest(*bootstrapper_manifest);
  publisher.PublishRelease(Crypto::ManifestTrust::Sign(release, key_id, key.Bytes()));
  return summary;
}

}  // namespace TolvarPublish
