/*
 * Fetches a component manifest in one straight pass: the configuration gives the URL, a GET gives
 * the body, and the default JSON context turns that body into the record.
 */
#include "legacy-manifests/update_manifest.hpp"

#include "legacy-manifests/global_config.hpp"
#include "legacy-manifests/http_json_client.hpp"
#include "legacy-manifests/my_json_context.hpp"

namespace Quarn::UpdateSystem {

Ref<UpdateManifest> UpdateManifest::Fetch(const Ref<GlobalConfig>& config, QuarnComponentKind kind,
                                          const NullableString& variant, const FetchSettings& settings) {
  const std::string url = GlobalConfig::BuildManifestUrl(config, kind, variant);
  return MyJsonContext::Default().UpdateManifest().Deserialize(Detail::HttpGetBody(url, settings));
}

}  // namespace Quarn::UpdateSystem
