#pragma once
// A component manifest of the legacy service: the component's kind and
// version, its packages, the hooks it lists for after installation and its
// executable target.

#include <cstddef>

#include "legacy-manifests/exec_os.hpp"
#include "legacy-manifests/fetch_settings.hpp"
#include "legacy-manifests/legacy_exceptions.hpp"
#include "legacy-manifests/quarn_component_kind.hpp"
#include "legacy-manifests/record_support.hpp"

namespace Quarn::UpdateSystem {

class GlobalConfig;

class UpdatePackage {
 public:
  UpdatePackage(NullableString package_name, NullableString url, NullableString hash, NullableString tool,
                NullableString relative_path)
      : package_name_(std::move(package_name)),
        url_(std::move(url)),
        hash_(std::move(hash)),
        tool_(std::move(tool)),
        relative_path_(std::move(relative_path)) {}

  const NullableString& PackageName() const noexcept { return package_name_; }
  // The package's own location on the service host; when it holds more than
  // white space it replaces the configuration's package template.
  const NullableString& Url() const noexcept { return url_; }
  const NullableString& Hash() const noexcept { return hash_; }
  const NullableString& Tool() const noexcept { return tool_; }
  const NullableString& RelativePath() const noexcept { return relative_path_; }

  bool operator==(const UpdatePackage&) const = default;
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(package_name_, url_, hash_, tool_, relative_path_);
  }

 private:
  NullableString package_name_;
  NullableString url_;
  NullableString hash_;
  NullableString tool_;
  NullableString relative_path_;
};

class PostInstallHook {
 public:
  PostInstallHook(NullableString hook_name, NullableString tool, NullableString query, NullableString origin,
                  NullableString target, bool override_flag)
      : hook_name_(std::move(hook_name)),
        tool_(std::move(tool)),
        query_(std::move(query)),
        origin_(std::move(origin)),
        target_(std::move(target)),
        override_(override_flag) {}

  const NullableString& HookName() const noexcept { return hook_name_; }
  const NullableString& Tool() const noexcept { return tool_; }
  const NullableString& Query() const noexcept { return query_; }
  const NullableString& Origin() const noexcept { return origin_; }
  const NullableString& Target() const noexcept { return target_; }
  bool Override() const noexcept { return override_; }

  bool operator==(const PostInstallHook&) const = default;
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(hook_name_, tool_, query_, origin_, target_, override_);
  }

 private:
  NullableString hook_name_;
  NullableString tool_;
  NullableString query_;
  NullableString origin_;
  NullableString target_;
  bool override_;
};

using PackageList = SharedList<Ref<UpdatePackage>>;
using PostInstallHookList = SharedList<Ref<PostInstallHook>>;

class UpdateManifest {
 public:
  UpdateManifest(QuarnComponentKind component, NullableString version, PackageList packages,
                 PostInstallHookList post_install_hooks, Ref<UpdateSystem::ExecOs> exec_os)
      : component_(component),
        version_(std::move(version)),
        packages_(std::move(packages)),
        post_install_hooks_(std::move(post_install_hooks)),
        exec_os_(std::move(exec_os)) {}

  QuarnComponentKind Component() const noexcept { return component_; }
  const NullableString& Version() const noexcept { return version_; }
  const PackageList& Packages() const noexcept { return packages_; }
  const PostInstallHookList& PostInstallHooks() const noexcept { return post_install_hooks_; }
  const Ref<UpdateSystem::ExecOs>& ExecOs() const noexcept { return exec_os_; }

  // Lists compare by identity; ExecOs by value.
  bool operator==(const UpdateManifest& other) const noexcept {
    return component_ == other.component_ && version_ == other.version_ && packages_ == other.packages_ &&
           post_install_hooks_ == other.post_install_hooks_ && Detail::RefEquals(exec_os_, other.exec_os_);
  }
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(component_, version_, packages_, post_install_hooks_, exec_os_);
  }

  // GETs the manifest of `kind` from GlobalConfig::BuildManifestUrl(config,
  // kind, variant) and reads the whole body as a manifest (null for a `null`
  // document). A failure to build the URL is raised before any request; a
  // failed request raises HttpRequestException (HttpIOException for a body cut
  // short) or TimeoutException, an unreadable body JsonException. No retry.
  static Ref<UpdateManifest> Fetch(const Ref<GlobalConfig>& config, QuarnComponentKind kind,
                                   const NullableString& variant, const FetchSettings& settings = {});

 private:
  QuarnComponentKind component_;
  NullableString version_;
  PackageList packages_;
  PostInstallHookList post_install_hooks_;
  Ref<UpdateSystem::ExecOs> exec_os_;
};

}  // namespace Quarn::UpdateSystem
