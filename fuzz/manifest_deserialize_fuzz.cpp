// Reads arbitrary bytes as each root document. A read either fails with the
// JSON error or yields a value that writes (compact and indented) to text
// which reads back to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace {

using namespace TolvarExpress::Manifests;

template <class T>
void Check(std::string_view text) {
  std::optional<T> value;
  try {
    value = TolvarJson::Deserialize<T>(text);
  } catch (const TolvarExpress::Core::JsonException&) {
    return;
  }
  if (!value) return;
  auto compact = TolvarJson::Deserialize<T>(TolvarJson::Serialize(*value));
  auto pretty = TolvarJson::Deserialize<T>(TolvarJson::SerializePretty(*value));
  if (!compact || !(*compact == *value) || !pretty || !(*pretty == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<LocalInstallState>(text);
  Check<InstallerRuntimeConfig>(text);
  Check<ConfigManifest>(text);
  Check<ReleaseManifest>(text);
  Check<BootstrapperManifest>(text);
  Check<PackageManifest>(text);
  Check<TolvarProjectConfig>(text);
  return 0;
}
