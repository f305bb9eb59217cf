#pragma once
// The legacy service's global configuration: its hosts, URL templates, the
// launcher's entry, its components and two mirror hosts; the URL builders over
// it; and the fetch of the configuration itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "legacy-manifests/fetch_settings.hpp"
#include "legacy-manifests/legacy_exceptions.hpp"
#include "legacy-manifests/quarn_component_kind.hpp"
#include "legacy-manifests/record_support.hpp"
#include "legacy-manifests/update_manifest.hpp"

namespace Quarn::UpdateSystem {

// Fixed texts of the service's URL scheme.
namespace UrlTexts {
inline constexpr std::string_view UrlPrefix = "https://";
inline constexpr std::string_view HostSeparator = "/";
inline constexpr std::string_view ComponentPathSeparator = "/components/";
inline constexpr std::string_view DeltaInfix = "/deltas/";
inline constexpr std::string_view DeltaSuffix = ".delta.json";
inline constexpr std::string_view HostPlaceholder = "{host}";
inline constexpr std::string_view PlatformPlaceholder = "{platform}";
inline constexpr std::string_view VariantPlaceholder = "{variant}";
inline constexpr std::string_view VersionPlaceholder = "{version}";
inline constexpr std::string_view PackageNamePlaceholder = "{package}";
inline constexpr std::string_view ComponentPlaceholder = "{component}";
}  // namespace UrlTexts

class UpdaterManifestInfo {
 public:
  UpdaterManifestInfo(NullableString latest_hash, NullableString url)
      : latest_hash_(std::move(latest_hash)), url_(std::move(url)) {}

  const NullableString& LatestHash() const noexcept { return latest_hash_; }
  // Template of the launcher URL; may hold the host placeholder.
  const NullableString& Url() const noexcept { return url_; }

  bool operator==(const UpdaterManifestInfo&) const = default;
  std::size_t GetHashCode() const noexcept { return Detail::HashValues(latest_hash_, url_); }

 private:
  NullableString latest_hash_;
  NullableString url_;
};

class ComponentDefinition {
 public:
  explicit ComponentDefinition(NullableString name, bool required = true)
      : name_(std::move(name)), required_(required) {}

  const NullableString& Name() const noexcept { return name_; }
  bool Required() const noexcept { return required_; }

  bool operator==(const ComponentDefinition&) const = default;
  std::size_t GetHashCode() const noexcept { return Detail::HashValues(name_, required_); }

 private:
  NullableString name_;
  bool required_;
};

using ComponentDefinitionList = SharedList<Ref<ComponentDefinition>>;

class GlobalConfig {
 public:
  GlobalConfig(StringList endpoints, StringList limited_regions, NullableString base_url,
               NullableString manifest, Ref<UpdaterManifestInfo> self, NullableString component_manifest,
               ComponentDefinitionList components = nullptr, NullableString alt_manifest_addr = std::nullopt,
               NullableString alt_self_update_addr = std::nullopt)
      : endpoints_(std::move(endpoints)),
        limited_regions_(std::move(limited_regions)),
        base_url_(std::move(base_url)),
        manifest_(std::move(manifest)),
        self_(std::move(self)),
        component_manifest_(std::move(component_manifest)),
        components_(std::move(components)),
        alt_manifest_addr_(std::move(alt_manifest_addr)),
        alt_self_update_addr_(std::move(alt_self_update_addr)) {}

  // The service's hosts; builders that use no mirror take the first, and only the first.
  const StringList& Endpoints() const noexcept { return endpoints_; }
  const StringList& LimitedRegions() const noexcept { return limited_regions_; }
  // Package URL template, placed right after the URL prefix.
  const NullableString& BaseUrl() const noexcept { return base_url_; }
  // Template of a component manifest's path, placed after the host.
  const NullableString& Manifest() const noexcept { return manifest_; }
  const Ref<UpdaterManifestInfo>& Self() const noexcept { return self_; }
  // Template of the path of a component manifest named by the caller.
  const NullableString& ComponentManifest() const noexcept { return component_manifest_; }
  const ComponentDefinitionList& Components() const noexcept { return components_; }
  // Mirror host of component-manifest and delta-manifest URLs.
  const NullableString& AltManifestAddr() const noexcept { return alt_manifest_addr_; }
  // Mirror host of the launcher URL.
  const NullableString& AltSelfUpdateAddr() const noexcept { return alt_self_update_addr_; }

  // Lists compare by identity, Self by value.
  bool operator==(const GlobalConfig& other) const noexcept;
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(endpoints_, limited_regions_, base_url_, manifest_, self_, component_manifest_,
                              components_, alt_manifest_addr_, alt_self_update_addr_);
  }

  // The configuration's own component list (an empty one included); without
  // one, a new list of the three well-known components, each required.
  ComponentDefinitionList GetComponentDefinitions() const;

  // URL builders. Hosts and templates are used as they stand; every other
  // inserted value (variant, version, names, delta texts) has '%', '?', '#',
  // spaces and control characters percent-encoded so that it cannot change
  // the URL's structure. Builders that use the first endpoint fail with
  // ArgumentNullException when Endpoints is null and InvalidOperationException
  // when it is empty; a null configuration or a null record they must read
  // fails with NullReferenceException. Mirror builders return nullopt when
  // their mirror host is null or empty.
  static std::string BuildPackageUrl(const Ref<GlobalConfig>& config, const Ref<UpdateManifest>& manifest,
                                     const Ref<UpdatePackage>& package, const NullableString& variant);
  static std::string BuildManifestUrl(const Ref<GlobalConfig>& config, QuarnComponentKind kind,
                                      const NullableString& variant);
  static std::string BuildComponentManifestUrl(const Ref<GlobalConfig>& config,
                                               const NullableString& component_name,
                                               const NullableString& variant);
  static std::optional<std::string> BuildComponentManifestCdnUrl(const Ref<GlobalConfig>& config,
                                                                 const NullableString& component_name,
                                                                 const NullableString& variant);
  static std::string BuildDeltaManifestUrl(const Ref<GlobalConfig>& config, const NullableString& first,
                                           const NullableString& second);
  static std::optional<std::string> BuildDeltaManifestCdnUrl(const Ref<GlobalConfig>& config,
                                                             const NullableString& first,
                                                             const NullableString& second);
  static std::string BuildLauncherUrl(const Ref<GlobalConfig>& config);
  static std::optional<std::string> BuildLauncherCdnUrl(const Ref<GlobalConfig>& config);

  // GETs the configuration from settings.ConfigUrl. When that request fails
  // with an HttpRequestException (or a kind derived from it) or exactly a
  // TimeoutException, one request to settings.FallbackConfigUrl decides the
  // outcome; any other failure (an unreadable document among them) is raised
  // unchanged. Returns null for a `null` document.
  static Ref<GlobalConfig> Fetch(const FetchSettings& settings = {});

 private:
  StringList endpoints_;
  StringList limited_regions_;
  NullableString base_url_;
  NullableString manifest_;
  Ref<UpdaterManifestInfo> self_;
  NullableString component_manifest_;
  ComponentDefinitionList components_;
  NullableString alt_manifest_addr_;
  NullableString alt_self_update_addr_;
};

}  // namespace Quarn::UpdateSystem
