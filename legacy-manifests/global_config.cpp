/*
 * Builds the request URLs of the legacy update service from a configuration record, and downloads
 * that record. Each builder starts with the URL prefix, takes its host from the first endpoint or
 * from a mirror, and then fills a configured template or joins fixed path pieces. Placeholders are
 * filled one after another in the same string, so the order of the steps is part of the result.
 * The builders keep no state of their own. Fetch asks a second address when the first request
 * fails in transport.
 */
#include "legacy-manifests/global_config.hpp"

#include <typeinfo>

#include "legacy-manifests/http_json_client.hpp"
#include "legacy-manifests/legacy_exceptions.hpp"
#include "legacy-manifests/member_names.hpp"
#include "legacy-manifests/my_json_context.hpp"

namespace Quarn::UpdateSystem {
namespace {

using namespace UrlTexts;

// Characters that would change a URL's structure when a value carries them:
// '%' (an escape of its own), '?' and '#' (query and fragment), the space and
// control characters. Everything else (including '/') passes unchanged.
std::string EncodeValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the c <
    // 0x20 test and index kHex out of range. With it, the UTF-8 bytes of "β" go through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '?' || c == '#' || c == ' ' || c < 0x20 || c == 0x7F) {
      // The high four bits give the first digit and the low four the second: '#' is 0x23 and
      // becomes "%23".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

NullableString Encoded(const NullableString& value) {
  if (!value) return std::nullopt;
  return EncodeValue(*value);
}

void Append(std::string& text, const NullableString& part) {
  if (part) text += *part;
}

// Replaces every occurrence of `placeholder`, scanning from the start, with
// non-overlapping matches and never searching what was just inserted; a null
// value removes the placeholder.
void Replace(std::string& text, std::string_view placeholder, const NullableString& value) {
  const std::string_view replacement = value ? std::string_view(*value) : std::string_view();
  std::string out;
  std::size_t from = 0;
  // The search stays in `text` while the result grows in `out`, so a replacement that spells the
  // placeholder again is not expanded. `from` is the end of the last match. The placeholder must
  // not be empty, since `from` would then stand still and the loop would not end.
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + placeholder.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

const GlobalConfig& Require(const Ref<GlobalConfig>& config) {
  if (!config) throw NullReferenceException("The configuration is null.");
  return *config;
}

const NullableString& FirstEndpoint(const GlobalConfig& config) {
  if (!config.Endpoints()) throw ArgumentNullException("The configuration has no endpoint list (Endpoints).");
  if (config.Endpoints()->empty())
    throw InvalidOperationException("The configuration's endpoint list is empty.");
  return config.Endpoints()->front();
}

// A blank such as " " counts as a host here, unlike the package Url, which IsWhiteSpaceOnly
// judges.
bool MirrorAbsent(const NullableString& host) { return !host || host->empty(); }

// Unicode White_Space, decoded from UTF-8. A sequence that is not UTF-8 (a
// lead byte without its continuation bytes, an overlong form) is no space,
// whatever code point its payload bits would spell.
bool IsWhiteSpaceOnly(std::string_view text) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  // The bound is tested before the read, so a sequence cut off by the end of the text is rejected.
  const auto continues = [&](std::size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = byte(i);
    char32_t code;
    std::size_t length;
    if (c < 0x80) {
      code = c;
      length = 1;
    } else if ((c & 0xE0) == 0xC0 && continues(i + 1)) {
      code = ((c & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      length = 2;
      // Overlong form: C0 A0 would decode to 0x20, a space. The valid C2 A0 gives (0x02 << 6) |
      // 0x20 = 0xA0 and goes on.
      if (code < 0x80) return false;
    } else if ((c & 0xF0) == 0xE0 && continues(i + 1) && continues(i + 2)) {
      code = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      length = 3;
      if (code < 0x800) return false;
    } else {
      return false;  // no white space lies beyond three bytes; anything else is not UTF-8
    }
    const bool space = (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
                       code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                       code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
    if (!space) return false;
    i += length;
  }
  // Empty text gets here without entering the loop, so "" makes BuildPackageUrl take the template.
  return true;
}

// The endpoint and mirror builders differ only in the host they pass. The variant step also
// searches the inserted component name, so a component named "{variant}" ends up as the variant.
std::string ComponentManifestUrl(const GlobalConfig& config, const NullableString& host,
                                 const NullableString& component_name, const NullableString& variant) {
  std::string url(UrlPrefix);
  Append(url, host);
  url += ComponentPathSeparator;
  Append(url, config.ComponentManifest());
  Replace(url, ComponentPlaceholder, Encoded(component_name));
  Replace(url, VariantPlaceholder, Encoded(variant));
  return url;
}

std::string DeltaManifestUrl(const NullableString& host, const NullableString& first,
                             const NullableString& second) {
  std::string url(UrlPrefix);
  Append(url, host);
  url += ComponentPathSeparator;
  Append(url, Encoded(first));
  url += DeltaInfix;
  Append(url, Encoded(second));
  url += DeltaSuffix;
  return url;
}

}  // namespace

// Configurations whose lists have equal content but are separate objects are unequal. GetHashCode
// covers the same nine fields; keep the two in step.
bool GlobalConfig::operator==(const GlobalConfig& other) const noexcept {
  return endpoints_ == other.endpoints_ && limited_regions_ == other.limited_regions_ &&
         base_url_ == other.base_url_ && manifest_ == other.manifest_ &&
         Detail::RefEquals(self_, other.self_) && component_manifest_ == other.component_manifest_ &&
         components_ == other.components_ && alt_manifest_addr_ == other.alt_manifest_addr_ &&
         alt_self_update_addr_ == other.alt_self_update_addr_;
}

// The test is on the pointer, not the size, so an empty list does not bring in the defaults.
ComponentDefinitionList GlobalConfig::GetComponentDefinitions() const {
  if (components_) return components_;
  return std::make_shared<std::vector<Ref<ComponentDefinition>>>(std::vector<Ref<ComponentDefinition>>{
      std::make_shared<const ComponentDefinition>(std::string(CoreComponentKey.Text), true),
      std::make_shared<const ComponentDefinition>(std::string(UiComponentKey.Text), true),
      std::make_shared<const ComponentDefinition>(std::string(ToolsComponentKey.Text), true),
  });
}

// The manifest is checked only on the template branch, so a package with its own Url works without
// one. The endpoint list is needed on both branches, even if the template names no host.
std::string GlobalConfig::BuildPackageUrl(const Ref<GlobalConfig>& config,
                                          const Ref<UpdateManifest>& manifest,
                                          const Ref<UpdatePackage>& package, const NullableString& variant) {
  const GlobalConfig& cfg = Require(config);
  const NullableString& host = FirstEndpoint(cfg);
  if (!package) throw NullReferenceException("The package is null.");
  const NullableString& direct = package->Url();
  std::string url(UrlPrefix);
  if (direct && !IsWhiteSpaceOnly(*direct)) {
    Append(url, host);
    url += HostSeparator;
    // The separator is already in place, so "//files/p.zip" adds just "files/p.zip". For slashes
    // alone the search gives npos, and append would throw std::out_of_range for that start
    // position.
    const std::size_t start = direct->find_first_not_of('/');
    if (start != std::string::npos) url.append(*direct, start, std::string::npos);
    return url;
  }
  if (!manifest) throw NullReferenceException("The manifest is null.");
  Append(url, cfg.BaseUrl());
  // Each step also searches what earlier steps inserted: a variant of "{version}" becomes the
  // version, while a version of "{variant}" stays as text. Reordering these lines changes such
  // URLs.
  Replace(url, HostPlaceholder, host);
  Replace(url, PlatformPlaceholder, std::string(WindowsMember.Text));
  Replace(url, VariantPlaceholder, Encoded(variant));
  Replace(url, VersionPlaceholder, Encoded(manifest->Version()));
  Replace(url, PackageNamePlaceholder, Encoded(package->PackageName()));
  return url;
}

std::string GlobalConfig::BuildManifestUrl(const Ref<GlobalConfig>& config, QuarnComponentKind kind,
                                           const NullableString& variant) {
  const GlobalConfig& cfg = Require(config);
  std::string url(UrlPrefix);
  Append(url, FirstEndpoint(cfg));
  url += HostSeparator;
  Append(url, cfg.Manifest());
  Replace(url, ComponentPlaceholder, EncodeValue(ToName(kind)));
  Replace(url, VariantPlaceholder, Encoded(variant));
  return url;
}

std::string GlobalConfig::BuildComponentManifestUrl(const Ref<GlobalConfig>& config,
                                                    const NullableString& component_name,
                                                    const NullableString& variant) {
  const GlobalConfig& cfg = Require(config);
  return ComponentManifestUrl(cfg, FirstEndpoint(cfg), component_name, variant);
}

std::optional<std::string> GlobalConfig::BuildComponentManifestCdnUrl(const Ref<GlobalConfig>& config,
                                                                      const NullableString& component_name,
                                                                      const NullableString& variant) {
  const GlobalConfig& cfg = Require(config);
  if (MirrorAbsent(cfg.AltManifestAddr())) return std::nullopt;
  return ComponentManifestUrl(cfg, cfg.AltManifestAddr(), component_name, variant);
}

std::string GlobalConfig::BuildDeltaManifestUrl(const Ref<GlobalConfig>& config, const NullableString& first,
                                                const NullableString& second) {
  return DeltaManifestUrl(FirstEndpoint(Require(config)), first, second);
}

std::optional<std::string> GlobalConfig::BuildDeltaManifestCdnUrl(const Ref<GlobalConfig>& config,
                                                                  const NullableString& first,
                                                                  const NullableString& second) {
  const GlobalConfig& cfg = Require(config);
  if (MirrorAbsent(cfg.AltManifestAddr())) return std::nullopt;
  return DeltaManifestUrl(cfg.AltManifestAddr(), first, second);
}

// Self is checked before the endpoints, so a configuration lacking both raises
// NullReferenceException.
std::string GlobalConfig::BuildLauncherUrl(const Ref<GlobalConfig>& config) {
  const GlobalConfig& cfg = Require(config);
  if (!cfg.Self()) throw NullReferenceException("The configuration has no launcher entry (Self).");
  std::string url(UrlPrefix);
  Append(url, cfg.Self()->Url());
  Replace(url, HostPlaceholder, FirstEndpoint(cfg));
  return url;
}

// The mirror is checked before Self, so a configuration with neither gives nullopt and no
// exception.
std::optional<std::string> GlobalConfig::BuildLauncherCdnUrl(const Ref<GlobalConfig>& config) {
  const GlobalConfig& cfg = Require(config);
  const NullableString& mirror = cfg.AltSelfUpdateAddr();
  if (MirrorAbsent(mirror)) return std::nullopt;
  if (!cfg.Self()) throw NullReferenceException("The configuration has no launcher entry (Self).");
  std::string url(UrlPrefix);
  Append(url, mirror);
  url += HostSeparator;
  Append(url, cfg.Self()->Url());
  Replace(url, HostPlaceholder, mirror);
  return url;
}

Ref<GlobalConfig> GlobalConfig::Fetch(const FetchSettings& settings) {
  const auto& reader = MyJsonContext::Default().GlobalConfig();
  try {
    return reader.Deserialize(Detail::HttpGetBody(settings.ConfigUrl, settings));
  } catch (const HttpRequestException&) {
    // Any transport failure or failure status: the fallback copy decides.
  } catch (const TimeoutException& e) {
    // The handler also catches derived classes; typeid looks at the actual type, and the bare
    // throw passes those on as the same object.
    if (typeid(e) != typeid(TimeoutException)) throw;
  }
  // This call is outside the try block, so its failure goes to the caller and there is no third
  // request.
  return reader.Deserialize(Detail::HttpGetBody(settings.FallbackConfigUrl, settings));
}

}  // namespace Quarn::UpdateSystem
