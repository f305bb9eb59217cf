#pragma once
// Where and how the legacy documents are fetched. The defaults are the
// service's own endpoints and the HTTP client's ordinary limits; deployments
// and tests override them.

#include <chrono>
#include <cstdint>
#include <string>

namespace Quarn::UpdateSystem {

struct FetchSettings {
  // The configuration document, and the second copy asked after a failed request.
  std::string ConfigUrl = "https://updates.quarn.app/legacy/global-config.json";
  std::string FallbackConfigUrl = "https://updates-backup.quarn.app/legacy/global-config.json";
  // Whole-request time limit (connect, headers and body).
  std::chrono::milliseconds RequestTimeout{100'000};
  // Largest response body accepted.
  std::int64_t MaxResponseBytes = 2'147'483'647;
  // PEM file of extra trusted certificate authorities; empty uses the system store.
  std::string CaFile;
};

}  // namespace Quarn::UpdateSystem
