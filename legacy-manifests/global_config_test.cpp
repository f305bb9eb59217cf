/*
 * Checks the URL builders of GlobalConfig by comparing whole URLs and the type of exception
 * raised. Small helpers turn a ConfigParts value, whose defaults describe a configuration without
 * mirrors, into the records the builders take, so a case changes just the fields it is about. One
 * table pairs builder calls with the expected text or nullopt; further tables hold calls that must
 * all raise the same exception type. The calls are stored as closures and run later in a loop, so
 * whatever they capture by reference must live until that loop is done. No request is sent.
 */
#include "legacy-manifests/global_config.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace Quarn::UpdateSystem {
namespace {

// An empty initializer gives an empty list, which is not the same as a null list: FirstEndpoint
// raises a different exception for each. A std::nullopt element becomes a null entry.
StringList Strings(std::initializer_list<NullableString> values) {
  return std::make_shared<std::vector<NullableString>>(values);
}

struct ConfigParts {
  // No expected URL uses the second host; it would show up if a builder took any entry but the
  // first.
  StringList endpoints = Strings({"h1.example", "h2.example"});
  // Holds the five placeholders that BuildPackageUrl fills, in the order in which it fills them.
  NullableString base_url = "{host}/{platform}/{variant}/{version}/{package}.zip";
  NullableString manifest = "m/{component}/{variant}.json";
  // Names the host twice, so that a launcher URL shows whether every occurrence is replaced.
  NullableString self_url = "{host}/launcher/{host}.exe";
  // Separate from self_url because they give different results: false makes the Self record null,
  // which raises an exception, while a null self_url leaves a record whose template adds nothing.
  bool has_self = true;
  NullableString component_manifest = "{component}/{variant}.json";
  NullableString alt_manifest = std::nullopt;
  NullableString alt_self = std::nullopt;
};

// The component list is null and the region fixed, since no URL builder reads either.
Ref<GlobalConfig> Config(const ConfigParts& parts = {}) {
  return std::make_shared<const GlobalConfig>(
      parts.endpoints, Strings({"eu"}), parts.base_url, parts.manifest,
      parts.has_self ? std::make_shared<const UpdaterManifestInfo>("hash", parts.self_url) : nullptr,
      parts.component_manifest, nullptr, parts.alt_manifest, parts.alt_self);
}

// BuildPackageUrl reads nothing but the version from the manifest, so the kind and the null
// arguments have no effect on a URL.
Ref<UpdateManifest> Manifest(NullableString version) {
  return std::make_shared<const UpdateManifest>(QuarnComponentKind::Core, std::move(version), nullptr,
                                                nullptr, nullptr);
}

// Leaving out the url sends BuildPackageUrl down its template branch. The last three texts are
// fillers that no URL builder reads.
Ref<UpdatePackage> Package(NullableString name, NullableString url = std::nullopt) {
  return std::make_shared<const UpdatePackage>(std::move(name), std::move(url), "h", "t", "r");
}

// Goes all the way from parts to URL with a manifest and a package that are both present. Cases
// with a null record therefore call BuildPackageUrl directly.
std::string Package(const ConfigParts& parts, NullableString version, NullableString name, NullableString url,
                    NullableString variant) {
  return GlobalConfig::BuildPackageUrl(Config(parts), Manifest(std::move(version)),
                                       Package(std::move(name), std::move(url)), variant);
}

// NullableString as the result type lets builders that return std::string and those that return an
// optional share one table; a null `expected` means that no mirror URL is built.
struct UrlCase {
  const char* name;
  std::function<NullableString()> build;
  NullableString expected;
};

TEST(LegacyUrlBuilders, BuildTheServiceUrls) {
  ConfigParts plain;
  // The host carries a placeholder itself. The template branch fills it, so "h{variant}" with
  // variant "x" becomes "hx", while the direct branch does no replacing and keeps the text.
  ConfigParts variant_host;
  variant_host.endpoints = Strings({"h{variant}"});
  ConfigParts no_templates;
  no_templates.base_url.reset();
  no_templates.manifest.reset();
  no_templates.component_manifest.reset();
  no_templates.self_url.reset();
  ConfigParts mirrors;
  mirrors.alt_manifest = "mirror.example";
  mirrors.alt_self = "cdn.example";
  // Any read of the first endpoint would throw on this empty list, so the mirror cases also prove
  // that the endpoints stay unread.
  mirrors.endpoints = Strings({});
  ConfigParts blank_mirror;
  blank_mirror.alt_manifest = " ";
  ConfigParts empty_mirror;
  empty_mirror.alt_manifest = "";
  empty_mirror.alt_self = "";
  // The space and '?' would turn into "%20" and "%3F" if hosts were encoded like inserted values.
  ConfigParts structural_host;
  structural_host.endpoints = Strings({"h.example:8443/a b?"});
  // The list exists and has entries, so FirstEndpoint returns the null one; it neither throws nor
  // moves on to "h2".
  ConfigParts null_host;
  null_host.endpoints = Strings({std::nullopt, "h2"});

  // The closures capture the configurations above by reference and run only in the loop below, so
  // those must not change or go out of scope before it.
  const std::vector<UrlCase> cases = {
      // Package URLs: the template branch, every placeholder in its order.
      {"package template", [&] { return Package(plain, "1.2", "core-bin", std::nullopt, "x64"); },
       "https://h1.example/win/x64/1.2/core-bin.zip"},
      {"package blank url takes template", [&] { return Package(plain, "1", "p", " \t", "v"); },
       "https://h1.example/win/v/1/p.zip"},
      {"package empty url takes template", [&] { return Package(plain, "1", "p", "", "v"); },
       "https://h1.example/win/v/1/p.zip"},
      // White space beyond ASCII counts (U+0085, U+00A0, U+3000); bytes that
      // do not decode as UTF-8 are no white space at all, however their
      // payload bits would read: a stray continuation, an overlong form.
      {"package url of unicode white space takes template",
       [&] { return Package(plain, "1", "p", "\xC2\x85\xC2\xA0\xE3\x80\x80", "v"); },
       "https://h1.example/win/v/1/p.zip"},
      {"package url with a bad continuation byte is direct", [&] { return Package(plain, "1", "p", "\xC2\x05", "v"); },
       "https://h1.example/\xC2\x05"},
      {"package url with a bad third byte is direct",
       [&] { return Package(plain, "1", "p", "\xE3\x80\x40", "v"); }, "https://h1.example/\xE3\x80\x40"},
      {"package url of an overlong space is direct", [&] { return Package(plain, "1", "p", "\xC0\xA0", "v"); },
       "https://h1.example/\xC0\xA0"},
      {"package url of an overlong three-byte space is direct",
       [&] { return Package(plain, "1", "p", "\xE0\x80\xA0", "v"); }, "https://h1.example/\xE0\x80\xA0"},
      {"package direct url drops leading slashes",
       [&] { return Package(plain, "1", "p", "//files/p.zip", "v"); }, "https://h1.example/files/p.zip"},
      {"package direct url of slashes only leaves the bare host",
       [&] { return Package(plain, "1", "p", "//", "v"); }, "https://h1.example/"},
      {"package direct url keeps blanks before slash",
       [&] { return Package(plain, "1", "p", " /p.zip", "v"); }, "https://h1.example/ /p.zip"},
      {"package direct url kept as given", [&] { return Package(plain, "1", "p", "a?b=1#c", "v"); },
       "https://h1.example/a?b=1#c"},
      {"package variant twice, null removes both",
       [&] {
         // One slash follows the host and the other stood between the two removed placeholders,
         // hence the "//" at the end of the expected URL.
         ConfigParts parts;
         parts.base_url = "{host}/{variant}/{variant}";
         return Package(parts, "1", "p", std::nullopt, std::nullopt);
       },
       "https://h1.example//"},
      {"host inserted first, so its placeholder text is replaced",
       [&] { return Package(variant_host, "1", "p", std::nullopt, "x"); }, "https://hx/win/x/1/p.zip"},
      {"direct url leaves that host unchanged", [&] { return Package(variant_host, "1", "p", "f", "x"); },
       "https://h{variant}/f"},
      {"later steps search earlier values",
       [&] { return Package(plain, "9", "{version}", std::nullopt, "{version}"); },
       "https://h1.example/win/9/9/{version}.zip"},
      {"earlier steps do not see later values",
       [&] { return Package(plain, "{variant}", "p", std::nullopt, "v"); },
       "https://h1.example/win/v/{variant}/p.zip"},
      {"null template adds nothing", [&] { return Package(no_templates, "1", "p", std::nullopt, "v"); },
       "https://"},
      {"null first endpoint adds nothing", [&] { return Package(null_host, "1", "p", "f", "v"); },
       "https:///f"},
      // Inserted values are percent-encoded where they would change the
      // structure; ordinary values, hosts and templates stay as they are.
      {"values are encoded", [&] { return Package(plain, "1 0", "a#b", std::nullopt, "x?y%z\n\x7f"); },
       "https://h1.example/win/x%3Fy%25z%0A%7F/1%200/a%23b.zip"},
      {"ordinary values are unchanged",
       [&] { return Package(plain, "1.0-rc_1~", "dir/p", std::nullopt, "x64/β"); },
       "https://h1.example/win/x64/β/1.0-rc_1~/dir/p.zip"},
      {"hosts are not encoded", [&] { return Package(structural_host, "1", "p", std::nullopt, "v"); },
       "https://h.example:8443/a b?/win/v/1/p.zip"},
      // Manifest URLs.
      {"manifest by kind",
       [&] { return GlobalConfig::BuildManifestUrl(Config(), QuarnComponentKind::Ui, "x64"); },
       "https://h1.example/m/Ui/x64.json"},
      {"manifest by unnamed kind",
       [&] { return GlobalConfig::BuildManifestUrl(Config(), QuarnComponentKind{-7}, "x64"); },
       "https://h1.example/m/-7/x64.json"},
      {"manifest null template",
       [&] { return GlobalConfig::BuildManifestUrl(Config(no_templates), QuarnComponentKind::Core, "v"); },
       "https://h1.example/"},
      {"component manifest by name",
       [&] { return GlobalConfig::BuildComponentManifestUrl(Config(), "Ui", "x64"); },
       "https://h1.example/components/Ui/x64.json"},
      {"component manifest encodes the name",
       [&] { return GlobalConfig::BuildComponentManifestUrl(Config(), "a b#", std::nullopt); },
       "https://h1.example/components/a%20b%23/.json"},
      {"component manifest on mirror, endpoints unused",
       [&] { return GlobalConfig::BuildComponentManifestCdnUrl(Config(mirrors), "ui", "v"); },
       "https://mirror.example/components/ui/v.json"},
      {"component manifest mirror absent",
       [&] { return GlobalConfig::BuildComponentManifestCdnUrl(Config(), "ui", "v"); }, std::nullopt},
      {"component manifest mirror empty",
       [&] { return GlobalConfig::BuildComponentManifestCdnUrl(Config(empty_mirror), "ui", "v"); },
       std::nullopt},
      {"component manifest mirror blank is a host",
       [&] { return GlobalConfig::BuildComponentManifestCdnUrl(Config(blank_mirror), "ui", "v"); },
       "https:// /components/ui/v.json"},
      // Delta manifest URLs.
      {"delta", [&] { return GlobalConfig::BuildDeltaManifestUrl(Config(), "core", "1.0"); },
       "https://h1.example/components/core/deltas/1.0.delta.json"},
      {"delta nulls",
       [&] { return GlobalConfig::BuildDeltaManifestUrl(Config(), std::nullopt, std::nullopt); },
       "https://h1.example/components//deltas/.delta.json"},
      {"delta encodes", [&] { return GlobalConfig::BuildDeltaManifestUrl(Config(), "a?", "1#"); },
       "https://h1.example/components/a%3F/deltas/1%23.delta.json"},
      {"delta on mirror",
       [&] { return GlobalConfig::BuildDeltaManifestCdnUrl(Config(mirrors), "core", "2"); },
       "https://mirror.example/components/core/deltas/2.delta.json"},
      {"delta mirror empty",
       [&] { return GlobalConfig::BuildDeltaManifestCdnUrl(Config(empty_mirror), "core", "2"); },
       std::nullopt},
      {"delta mirror blank",
       [&] { return GlobalConfig::BuildDeltaManifestCdnUrl(Config(blank_mirror), "c", "2"); },
       "https:// /components/c/deltas/2.delta.json"},
      // Launcher URLs.
      {"launcher", [&] { return GlobalConfig::BuildLauncherUrl(Config()); },
       "https://h1.example/launcher/h1.example.exe"},
      {"launcher null template", [&] { return GlobalConfig::BuildLauncherUrl(Config(no_templates)); },
       "https://"},
      {"launcher on mirror carries the host twice",
       [&] { return GlobalConfig::BuildLauncherCdnUrl(Config(mirrors)); },
       "https://cdn.example/cdn.example/launcher/cdn.example.exe"},
      {"launcher mirror empty", [&] { return GlobalConfig::BuildLauncherCdnUrl(Config(empty_mirror)); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ goes on after a mismatch, and the case name tells which row failed. A build that
    // throws leaves the loop, so the rows after it do not run.
    EXPECT_EQ(c.build(), c.expected) << c.name;
  }
}

// The builder's result is thrown away; only the exception counts.
struct FailureCase {
  const char* name;
  std::function<void()> build;
};

// E appears in no parameter, so callers must name it. EXPECT_THROW also accepts exceptions derived
// from E.
template <class E>
void ExpectAll(const std::vector<FailureCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_THROW(c.build(), E) << c.name;
  }
}

TEST(LegacyUrlBuilders, FailuresOfEndpointsAndNullRecords) {
  ConfigParts empty;
  empty.endpoints = Strings({});
  empty.alt_manifest = "m";
  empty.alt_self = "c";
  // Copied after the mirrors are set, so `none` has them too; the mirror checks further down
  // depend on that.
  ConfigParts none = empty;
  none.endpoints = nullptr;
  ConfigParts no_self;
  no_self.has_self = false;
  // The mirror has to be present here, because BuildLauncherCdnUrl would otherwise return nullopt
  // before it looks at Self.
  no_self.alt_self = "c";
  // Lacks both Self and endpoints, so the exception type shows which of the two BuildLauncherUrl
  // checks first.
  ConfigParts no_self_no_hosts = no_self;
  no_self_no_hosts.endpoints = Strings({});

  // Gives six cases for the five builders that read the first endpoint, as BuildPackageUrl is
  // called once for each of its branches. The null manifest in the first case does no harm: the
  // endpoint check fails before a manifest could matter.
  const auto five = [](const ConfigParts& parts) {
    // The cases outlive this local, so they copy the shared pointer with [=]; a capture by
    // reference would dangle once the lambda returns.
    const auto config = Config(parts);
    return std::vector<FailureCase>{
        {"package direct", [=] { GlobalConfig::BuildPackageUrl(config, nullptr, Package("p", "f"), "v"); }},
        {"package template",
         [=] { GlobalConfig::BuildPackageUrl(config, Manifest("1"), Package("p"), "v"); }},
        {"manifest", [=] { GlobalConfig::BuildManifestUrl(config, QuarnComponentKind::Core, "v"); }},
        {"component manifest", [=] { GlobalConfig::BuildComponentManifestUrl(config, "c", "v"); }},
        {"delta", [=] { GlobalConfig::BuildDeltaManifestUrl(config, "a", "b"); }},
        {"launcher", [=] { GlobalConfig::BuildLauncherUrl(config); }},
    };
  };
  // The same calls run on both configurations: an empty list must raise InvalidOperationException,
  // a null one ArgumentNullException.
  ExpectAll<InvalidOperationException>(five(empty));
  ExpectAll<ArgumentNullException>(five(none));
  // The mirror builders never read the endpoints.
  EXPECT_EQ(GlobalConfig::BuildComponentManifestCdnUrl(Config(none), "c", "v"),
            "https://m/components/c/v.json");
  EXPECT_EQ(GlobalConfig::BuildDeltaManifestCdnUrl(Config(none), "a", "b"),
            "https://m/components/a/deltas/b.delta.json");
  // The host "c" comes once from the part put in front and twice from the template
  // "{host}/launcher/{host}.exe".
  EXPECT_EQ(GlobalConfig::BuildLauncherCdnUrl(Config(none)), "https://c/c/launcher/c.exe");

  // These cases use the default endpoints except for the one that also empties them, so the null
  // record is what must raise the exception. Package("p") has no Url, which forces the template
  // branch and with it the read of the null manifest.
  ExpectAll<NullReferenceException>({
      {"null config", [] { GlobalConfig::BuildManifestUrl(nullptr, QuarnComponentKind::Core, "v"); }},
      {"null config mirror", [] { GlobalConfig::BuildLauncherCdnUrl(nullptr); }},
      {"null package", [] { GlobalConfig::BuildPackageUrl(Config(), Manifest("1"), nullptr, "v"); }},
      {"null manifest on template branch",
       [] { GlobalConfig::BuildPackageUrl(Config(), nullptr, Package("p"), "v"); }},
      {"null self", [=] { GlobalConfig::BuildLauncherUrl(Config(no_self)); }},
      {"null self is read before the endpoints",
       [=] { GlobalConfig::BuildLauncherUrl(Config(no_self_no_hosts)); }},
      {"null self with mirror present", [=] { GlobalConfig::BuildLauncherCdnUrl(Config(no_self)); }},
  });
  // Counterpart to the null manifest case above: with a Url of its own the package takes the
  // direct branch, which returns before the manifest is checked.
  EXPECT_EQ(GlobalConfig::BuildPackageUrl(Config(), nullptr, Package("p", "/f"), "v"),
            "https://h1.example/f");
  // Without a mirror the builder returns before it reads Self, so the null record raises nothing.
  ConfigParts no_self_no_mirror;
  no_self_no_mirror.has_self = false;
  EXPECT_EQ(GlobalConfig::BuildLauncherCdnUrl(Config(no_self_no_mirror)), std::nullopt);
}

}  // namespace
}  // namespace Quarn::UpdateSystem
