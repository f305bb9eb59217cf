// Reads arbitrary bytes as each legacy document type. A read either fails
// with JsonException or yields a value whose written form reads back to the
// same written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "legacy-manifests/my_json_context.hpp"

namespace {

using namespace Quarn::UpdateSystem;

template <class T>
void RoundTrip(const JsonTypeInfoOf<T>& info, std::string_view input) {
  T value;
  try {
    value = info.Deserialize(input);
  } catch (const JsonException&) {
    return;
  }
  std::string written;
  try {
    written = info.Serialize(value);
  } catch (const ArgumentNullException&) {
    return;  // a local install state read without a dictionary cannot be written
  }
  const std::string again = info.Serialize(info.Deserialize(written));
  if (again != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const MyJsonContext& json = MyJsonContext::Default();
  RoundTrip(json.GlobalConfig(), input);
  RoundTrip(json.UpdateManifest(), input);
  RoundTrip(json.LocalInstallState(), input);
  RoundTrip(json.DeltaManifest(), input);
  RoundTrip(json.DeltaPatchMetadata(), input);
  RoundTrip(json.ListString(), input);
  return 0;
}
