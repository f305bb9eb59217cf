/*
 * Chooses the sequence in which content mirrors are tried and builds the failover source over
 * them. OrderMirrors ranks the configured mirrors by how well they suit a region, then by priority
 * and host name, and Build makes one HTTP source for each in that sequence. The region is given by
 * the caller; CurrentRegion can supply one from the process's locale variables through
 * RegionFromLocale. No state is kept between calls.
 */
#include "engine/content/mirror_resolver.hpp"

#include <algorithm>
#include <cstdlib>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "engine/core/name_comparer.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/versioning/unicode_white_space.hpp"

namespace TolvarExpress::Content {

namespace {

// Changes only a to z, so the result does not depend on the C locale as std::toupper would.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// Trims and uppercases, so " de " becomes "DE". No region stays none, while a blank one becomes an
// empty string.
std::optional<std::string> Normalise(const std::optional<std::string>& region) {
  if (!region) return std::nullopt;
  std::string out(Versioning::TrimUnicodeWhiteSpace(*region));
  std::transform(out.begin(), out.end(), out.begin(), AsciiUpper);
  return out;
}

}  // namespace

// 2 for a mirror that names the region, 1 for one open to any region, 0 for one meant for other
// regions. The named match is tested before the wildcard, so a mirror listing both gets 2. The
// region is not trimmed here; OrderMirrors does that first.
int MirrorResolver::RegionRank(const Manifests::MirrorEntry& mirror, const std::optional<std::string>& region) {
  if (!mirror.Regions || mirror.Regions->empty()) return 1;
  const auto& regions = *mirror.Regions;
  if (region && std::any_of(regions.begin(), regions.end(),
                            [&](const std::string& r) { return EqualsIgnoringCase(r, *region); }))
    return 2;
  if (std::find(regions.begin(), regions.end(), Manifests::Wildcard) != regions.end()) return 1;
  return 0;
}

// Sorts but drops nothing: mirrors of rank 0 stay at the end as a last resort.
std::vector<Manifests::MirrorEntry> MirrorResolver::OrderMirrors(std::span<const Manifests::MirrorEntry> mirrors,
                                                                 const std::optional<std::string>& region) {
  const auto normalised = Normalise(region);
  struct Keyed {
    int rank;
    const Manifests::MirrorEntry* mirror;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(mirrors.size());
  // Sorts pointers into the caller's span and copies the entries only afterwards, so the span must
  // stay valid during the call.
  for (const auto& m : mirrors) keyed.push_back({RegionRank(m, normalised), &m});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Rank beats priority: for "DE", a mirror naming DE with priority 5 comes before an
    // unrestricted one with priority 1.
    if (a.rank != b.rank) return a.rank > b.rank;
    // Within a rank the lower number goes first; the host name then settles ties, whatever the
    // sequence in the manifest.
    if (a.mirror->Priority != b.mirror->Priority) return a.mirror->Priority < b.mirror->Priority;
    return NameComparer::Compare(a.mirror->Host, b.mirror->Host) < 0;
  });
  std::vector<Manifests::MirrorEntry> ordered;
  ordered.reserve(keyed.size());
  for (const auto& k : keyed) ordered.push_back(*k.mirror);
  return ordered;
}

std::shared_ptr<Abstractions::IContentSource> MirrorResolver::Build(const Manifests::ConfigManifest& config,
                                                                    std::shared_ptr<HttpClient> http,
                                                                    const std::optional<std::string>& region,
                                                                    std::shared_ptr<Core::ILogger> log,
                                                                    const HttpTransferLimits& limits) {
  auto ordered = OrderMirrors(config.Mirrors, region);
  // Tested before the mirror source is built, whose constructor would refuse an empty list with a
  // more general ArgumentException.
  if (ordered.empty()) throw Abstractions::TolvarException(std::string(NoMirrorsMessage));
  std::vector<std::shared_ptr<Abstractions::IContentSource>> sources;
  sources.reserve(ordered.size());
  // All sources share one HTTP client, and their position here becomes the index
  // MirrorContentSource knows them by.
  for (const auto& mirror : ordered)
    sources.push_back(std::make_shared<HttpContentSource>(mirror.Host, http, mirror.Scheme, limits));
  return std::make_shared<MirrorContentSource>(std::move(sources), std::move(log));
}

// Takes the two letters after the underscore: "de_AT.UTF-8@euro" is cut to "AT.UTF-8@euro" and
// then to "AT". "C" has no underscore and "es_419" no two-letter territory, so both give no
// region.
std::optional<std::string> MirrorResolver::RegionFromLocale(std::string_view locale) {
  auto underscore = locale.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  auto territory = locale.substr(underscore + 1);
  // Without a dot or at sign the search yields npos, and substr then keeps the whole rest.
  territory = territory.substr(0, territory.find_first_of(".@"));
  if (territory.size() != 2 || !std::all_of(territory.begin(), territory.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }))
    return std::nullopt;
  std::string out(territory);
  std::transform(out.begin(), out.end(), out.begin(), AsciiUpper);
  return out;
}

std::optional<std::string> MirrorResolver::CurrentRegion() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides, even if it holds no region: LC_ALL=C
    // gives none although LANG may be de_DE.
    if (value != nullptr && *value != '\0') return RegionFromLocale(value);
  }
  return std::nullopt;
}

}  // namespace TolvarExpress::Content
