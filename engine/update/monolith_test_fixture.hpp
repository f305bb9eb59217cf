#pragma once
// An install root with application bundle 1 recorded as the monolith, and a
// content folder holding the archive of bundle 2; shared by the monolith
// installer's tests and their crash helper process.
//
//   <dir>/root/App.app/Contents/MacOS/app   "bundle 1" (0755), Info.plist
//   <dir>/root/.tolvar/state.json           release 1, monolith 1.0.0, bootstrapper 0.9.0
//   <dir>/host/apps/2.0.0/app.zip           the archive of release 2
// The fake extractor "unpacks" bundle 2 (App.app/...) whatever the archive holds.

#include <filesystem>
#include <memory>
#include <string>

#include "engine/content/local_content_source.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/monolith_installer.hpp"
#include "test-support/fake_archive_extractor.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarTest::Monolith {

namespace fs = std::filesystem;
namespace E = TolvarExpress::Engine;
using TolvarExpress::Manifests::LocalInstallState;
using TolvarExpress::Manifests::ReleaseManifest;
using TolvarExpress::State::InstallPaths;
using TolvarExpress::State::StateStore;

inline constexpr const char* BundleName = "App.app";
inline constexpr const char* ArchiveKey = "apps/2.0.0/app.zip";
inline constexpr const char* ArchiveBytes = "zip bytes of application 2.0.0";
inline constexpr const char* OldArchiveHash = "1111111111111111111111111111111111111111111111111111111111111111";

inline fs::path RootOf(const fs::path& dir) { return dir / "root"; }
inline InstallPaths PathsFor(const fs::path& dir) { return InstallPaths(RootOf(dir).string(), "Bootstrapper"); }

inline std::string ArchiveHash() { return TolvarExpress::Crypto::Sha256Hasher::HashHex(std::string_view(ArchiveBytes)); }

// The files of bundle `release`, relative to the folder that holds the bundle.
inline std::map<std::string, std::string> BundleFiles(int release) {
  std::map<std::string, std::string> files = {
      {std::string(BundleName) + "/Contents/MacOS/app", "bundle " + std::to_string(release)},
      {std::string(BundleName) + "/Contents/Info.plist", "<plist v=\"" + std::to_string(release) + "\"/>"}};
  if (release == 2) files[std::string(BundleName) + "/Contents/Resources/new.txt"] = "only in 2";
  return files;
}

inline void WriteFiles(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files) WriteFileText(folder / path, text);
}

inline LocalInstallState StateOfRelease1() {
  LocalInstallState state;
  state.Channel = "stable";
  state.ReleaseSeq = 1;
  state.ReleaseId = "r1";
  state.BootstrapperVersion = "0.9.0";
  state.Packages.Set(std::string(E::MonolithPackageName),
                     {std::string(E::MonolithPackageName), "1.0.0", OldArchiveHash, std::nullopt});
  return state;
}

inline ReleaseManifest Release2() {
  ReleaseManifest release;
  release.Channel = "stable";
  release.ReleaseSeq = 2;
  release.ReleaseId = "r2";
  release.MacApp = TolvarExpress::Manifests::MonolithRef{{ArchiveKey, ArchiveHash(), 30}, BundleName, "2.0.0"};
  release.MacLaunch = TolvarExpress::Manifests::LaunchSpec{BundleName, {}, std::nullopt};
  return release;
}

// Installs bundle 1 with its state and publishes the archive of release 2.
inline void BuildFixture(const fs::path& dir) {
  WriteFiles(RootOf(dir), BundleFiles(1));
  StateStore(PathsFor(dir)).Write(StateOfRelease1());
  WriteFileText(dir / "host" / ArchiveKey, ArchiveBytes);
}

inline std::shared_ptr<FakeArchiveExtractor> Bundle2Extractor() {
  return std::make_shared<FakeArchiveExtractor>(BundleFiles(2));
}

inline E::MonolithInstaller InstallerFor(const fs::path& dir,
                                         std::shared_ptr<TolvarExpress::Abstractions::IArchiveExtractor> extractor,
                                         std::shared_ptr<TolvarExpress::Core::ILogger> logger = nullptr,
                                         E::UpdateSeams seams = {}) {
  auto paths = PathsFor(dir);
  StateStore store(paths);
  return E::MonolithInstaller(paths, store,
                              std::make_shared<TolvarExpress::Content::LocalContentSource>((dir / "host").string()),
                              std::make_shared<TolvarExpress::Transaction::RecoveryService>(paths, store),
                              std::move(extractor), std::move(logger), nullptr, std::move(seams));
}

}  // namespace TolvarTest::Monolith
