/*
 * Checks the JSON reader and writer of the manifest documents, along with the ordered map they use
 * for keyed members. Sample values go through ExpectDocument, which writes them, compares the text
 * with a literal and reads both layouts back. The reading rules are driven by a table of deferred
 * reads, each marked as accepted or refused, while later tests look at defaults, member order,
 * error paths and encoding. FullPackageManifest and FullState are shared by several tests, so a
 * change to either must be followed in the expected texts and lookups that use them.
 */
#include "engine/manifests/tolvar_json.hpp"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/json_value.hpp"
#include "engine/manifests/manifest_texts.hpp"

namespace TolvarExpress::Manifests {
namespace {

using TolvarJson::Deserialize;
using TolvarJson::Serialize;
using TolvarJson::SerializePretty;

// The value writes exactly `golden` (compact), its indented text is the same
// document in the indented layout, and both texts read back to the value.
template <class T>
void ExpectDocument(const T& value, const std::string& golden) {
  // Compares the text byte for byte, so member order and omitted members count too, which a
  // comparison of parsed values would not show.
  EXPECT_EQ(Serialize(value), golden);
  const std::string pretty = SerializePretty(value);
  // The expected indented text is derived by reparsing the compact literal, so a test supplies
  // only one text per value. This covers content but takes the layout itself from WriteJson;
  // InstallStateIndentedLayout pins the layout with literals.
  EXPECT_EQ(pretty, WriteJson(ParseJson(golden), JsonLayout::Indented));
  auto from_compact = Deserialize<T>(golden);
  // A failed ASSERT returns from this helper only, before the empty optional is dereferenced. The
  // calling test then goes on with its next document.
  ASSERT_TRUE(from_compact.has_value());
  EXPECT_TRUE(*from_compact == value);
  auto from_pretty = Deserialize<T>(pretty);
  ASSERT_TRUE(from_pretty.has_value());
  EXPECT_TRUE(*from_pretty == value);
}

// Shortens the nested references in the samples. The one-argument overload further down returns
// JSON text instead, so the number of arguments decides which of the two is called.
ArtifactRef Artifact(std::string key, std::string hash, std::int64_t size) {
  return ArtifactRef{std::move(key), std::move(hash), size};
}

// The sample combines edge values: a chunk size at the 32-bit maximum, a zero size, a file size of
// 5000000000 that needs 64 bits, and a file without regions. The second file and the second hook
// omit their last flag, so the default false has to appear in the text.
// ErrorsNameThePathOfTheValue relies on the first zero length belonging to the second region of
// the first file.
PackageManifest FullPackageManifest() {
  return PackageManifest{
      1,
      "core",
      "1.2.3",
      "app/core",
      {ChunkEntry{"c1", 2147483647}, ChunkEntry{"c2", 0}},
      {FileEntry{"bin/tool", "fh", 5000000000, {RegionEntry{"c1", 0, 2147483647}, RegionEntry{"c2", 0, 0}}, true},
       FileEntry{"empty", "e3", 0, {}}},
      {HookDef{"v", std::string(TextHookKind), std::string(VersionQuery), std::nullopt, "VERSION", true},
       HookDef{"c", std::string(CopyHookKind), std::nullopt, "a.cfg", "b.cfg"}}};
}

// The second mirror gives only its host, so its regions are omitted while priority 0 and scheme
// https are still written. The channel keys "stable" and "Stable" differ only in case and must
// both survive the round trip.
TEST(TolvarJsonDocuments, ConfigManifest) {
  SCOPED_TRACE("full");
  ExpectDocument(
      ConfigManifest{1,
                     {MirrorEntry{"m1.example", std::vector<std::string>{"EU", "*"}, -2, "http"},
                      MirrorEntry{"m2.example"}},
                     {{"stable", "releases/stable.json"}, {"Stable", "x"}},
                     {PublicKeyEntry{"k1", "ed25519", "AAAA"}},
                     "1.2.0",
                     SignatureEnvelope{"k1", "ed25519", "c2ln"}},
      R"({"schemaVersion":1,"mirrors":[{"host":"m1.example","regions":["EU","*"],"priority":-2,"scheme":"http"},)"
      R"({"host":"m2.example","priority":0,"scheme":"https"}],"channels":{"stable":"releases/stable.json",)"
      R"("Stable":"x"},"publicKeys":[{"id":"k1","alg":"ed25519","key":"AAAA"}],"minBootstrapper":"1.2.0",)"
      R"("signature":{"keyId":"k1","alg":"ed25519","sig":"c2ln"}})");
  // Both traces stay active until the test ends, so a failure from here on lists "empty" as well
  // as "full".
  SCOPED_TRACE("empty");
  // Empty lists and maps still appear as [] and {}, and numbers as 0. Only the signature, an
  // optional member, is missing from the text.
  ExpectDocument(ConfigManifest{},
                 R"({"schemaVersion":0,"mirrors":[],"channels":{},"publicKeys":[],"minBootstrapper":""})");
}

// The sequence number is the largest signed 64-bit value. Passing it through a double would round
// it to 9223372036854775808, so the exact digits show that integers keep full precision both ways.
// The second launch record has no working directory and therefore no workingDir member.
TEST(TolvarJsonDocuments, ReleaseManifest) {
  SCOPED_TRACE("full");
  ExpectDocument(
      ReleaseManifest{2,
                      "beta",
                      9223372036854775807,
                      "r-42",
                      "2026-01-02T03:04:05Z",
                      {PackageRef{"core", "1.2.3", true, {"base"}, Artifact("packages/core.json", "ab", 1234)},
                       PackageRef{"base", "1.0.0", false, {}, Artifact("k", "h", 0)}},
                      LaunchSpec{"bin/app", {"--x"}, "work"},
                      LegacyBootstrapperRef{"0.9.0", Artifact("b.zip", "cd", 5000000000)},
                      SignatureEnvelope{"k", "ed25519", "s"},
                      MonolithRef{Artifact("app.tar", "ef", 7), "App.app", "1.2.3"},
                      LaunchSpec{"App.app", {}}},
      R"({"schemaVersion":2,"channel":"beta","releaseSeq":9223372036854775807,"releaseId":"r-42",)"
      R"("createdAt":"2026-01-02T03:04:05Z","packages":[{"name":"core","version":"1.2.3","required":true,)"
      R"("deps":["base"],"manifest":{"key":"packages/core.json","hash":"ab","size":1234}},{"name":"base",)"
      R"("version":"1.0.0","required":false,"deps":[],"manifest":{"key":"k","hash":"h","size":0}}],)"
      R"("launch":{"bin":"bin/app","args":["--x"],"workingDir":"work"},"bootstrapper":{"version":"0.9.0",)"
      R"("full":{"key":"b.zip","hash":"cd","size":5000000000}},"signature":{"keyId":"k","alg":"ed25519",)"
      R"("sig":"s"},"macApp":{"artifact":{"key":"app.tar","hash":"ef","size":7},"bundleName":"App.app",)"
      R"("version":"1.2.3"},"macLaunch":{"bin":"App.app","args":[]}})");
  SCOPED_TRACE("empty");
  ExpectDocument(ReleaseManifest{},
                 R"({"schemaVersion":0,"channel":"","releaseSeq":0,"releaseId":"","createdAt":"","packages":[]})");
}

// The macFull member comes after the signature because the text follows declaration order; the
// signature is not moved to the end.
TEST(TolvarJsonDocuments, BootstrapperManifest) {
  SCOPED_TRACE("full");
  ExpectDocument(BootstrapperManifest{1, "stable", 9223372036854775807, "2.0.0", "2026-01-01",
                                      Artifact("bs/full", "aa", 100), SignatureEnvelope{"k", "ed25519", "s"},
                                      Artifact("bs/mac.zip", "bb", 200)},
                 R"({"schemaVersion":1,"channel":"stable","seq":9223372036854775807,"version":"2.0.0",)"
                 R"("createdAt":"2026-01-01","full":{"key":"bs/full","hash":"aa","size":100},)"
                 R"("signature":{"keyId":"k","alg":"ed25519","sig":"s"},)"
                 R"("macFull":{"key":"bs/mac.zip","hash":"bb","size":200}})");
  SCOPED_TRACE("empty");
  // The full artifact is not optional, so even an empty manifest writes it as an object with empty
  // strings and size 0. The signature and macFull are optional and disappear.
  ExpectDocument(BootstrapperManifest{},
                 R"({"schemaVersion":0,"channel":"","seq":0,"version":"","createdAt":"",)"
                 R"("full":{"key":"","hash":"","size":0}})");
}

TEST(TolvarJsonDocuments, PackageManifestWithRegionsHooksAndExec) {
  SCOPED_TRACE("full");
  ExpectDocument(
      FullPackageManifest(),
      R"({"schemaVersion":1,"name":"core","version":"1.2.3","targetRoot":"app/core","chunks":[{"hash":"c1",)"
      R"("size":2147483647},{"hash":"c2","size":0}],"files":[{"path":"bin/tool","hash":"fh","size":5000000000,)"
      R"("regions":[{"chunk":"c1","offset":0,"length":2147483647},{"chunk":"c2","offset":0,"length":0}],)"
      R"("exec":true},{"path":"empty","hash":"e3","size":0,"regions":[],"exec":false}],"hooks":[{"id":"v",)"
      R"("kind":"text","query":"{version}","target":"VERSION","override":true},{"id":"c","kind":"copy",)"
      R"("origin":"a.cfg","target":"b.cfg","override":false}]})");
  SCOPED_TRACE("empty");
  ExpectDocument(PackageManifest{},
                 R"({"schemaVersion":0,"name":"","version":"","targetRoot":"","chunks":[],"files":[],"hooks":[]})");
}

// The pinned key ids "k1" and "K1" carry different values, so a map that ignored case would lose
// one of them and fail the comparison.
TEST(TolvarJsonDocuments, InstallerRuntimeConfig) {
  SCOPED_TRACE("full");
  ExpectDocument(InstallerRuntimeConfig{{"h1.example", "h2.example"}, {{"k1", "AAA="}, {"K1", "BBB="}}, "setup",
                                        "beta", "http"},
                 R"({"seedHosts":["h1.example","h2.example"],"pinnedKeys":{"k1":"AAA=","K1":"BBB="},)"
                 R"("bootstrapperFileName":"setup","defaultChannel":"beta","scheme":"http"})");
  SCOPED_TRACE("empty");
  // This record declares no visible defaults of its own: the scheme is an empty string here,
  // whereas TolvarProjectConfig starts with https.
  ExpectDocument(InstallerRuntimeConfig{},
                 R"({"seedHosts":[],"pinnedKeys":{},"bootstrapperFileName":"","defaultChannel":"","scheme":""})");
}

TEST(TolvarJsonDocuments, TolvarProjectConfig) {
  // Each member is set to something other than its default. A member that the reader skipped would
  // fall back to the default and make the read-back comparison fail, so a newly added member
  // should get a non-default value here too.
  TolvarProjectConfig full;
  full.AppName = "Notes";
  full.BootstrapperFileName = "notes-setup";
  full.DefaultChannel = "beta";
  full.Channels = {"beta"};
  full.SeedHosts = {"s1"};
  full.Scheme = "http";
  full.MinBootstrapper = "1.0.0";
  full.KeyId = "k2";
  full.PublicKey = "PK=";
  full.Mirrors = {MirrorEntry{"m"}};
  full.Launch = LaunchSpec{"notes", {"-a"}};
  full.WorkerUrl = "https://w";
  SCOPED_TRACE("full");
  ExpectDocument(full,
                 R"({"appName":"Notes","bootstrapperFileName":"notes-setup","defaultChannel":"beta",)"
                 R"("channels":["beta"],"seedHosts":["s1"],"scheme":"http","minBootstrapper":"1.0.0","keyId":"k2",)"
                 R"("publicKey":"PK=","mirrors":[{"host":"m","priority":0,"scheme":"https"}],)"
                 R"("launch":{"bin":"notes","args":["-a"]},"workerUrl":"https://w"})");
  SCOPED_TRACE("default");
  // A default-constructed config is not blank: names, channels and scheme come out with their
  // preset values. Launch is the one member left out, being optional and unset.
  ExpectDocument(TolvarProjectConfig{},
                 R"({"appName":"MyApp","bootstrapperFileName":"bootstrapper","defaultChannel":"stable",)"
                 R"("channels":["stable","beta","dev"],"seedHosts":[],"scheme":"https","minBootstrapper":"0.0.0",)"
                 R"("keyId":"publisher-key","publicKey":"","mirrors":[],"workerUrl":""})");
}

// Gives one package with a manifest and one without, so both forms of the optional member are
// written. Schema version 3 and channel beta differ from the defaults 1 and stable, and 5000000000
// does not fit in 32 bits.
LocalInstallState FullState() {
  LocalInstallState state;
  state.SchemaVersion = 3;
  state.Channel = "beta";
  state.ReleaseSeq = 5000000000;
  state.ReleaseId = "r-7";
  state.BootstrapperVersion = "2.0.0";
  state.Packages.Set("App", InstalledPackage{"App", "1.0", "AB", PackageManifest{1, "App", "1.0", "app", {}, {}, {}}});
  // The manifest argument is omitted and stays std::nullopt, so this entry ends after manifestHash
  // in the text. The map key and the name inside the entry are the same constant.
  state.Packages.Set(std::string(MonolithPackageName),
                     InstalledPackage{std::string(MonolithPackageName), "3.1", "cd"});
  return state;
}

TEST(TolvarJsonDocuments, LocalInstallState) {
  SCOPED_TRACE("full");
  ExpectDocument(FullState(),
                 R"({"schemaVersion":3,"channel":"beta","releaseSeq":5000000000,"releaseId":"r-7",)"
                 R"("bootstrapperVersion":"2.0.0","packages":{"App":{"name":"App","version":"1.0","manifestHash":"AB",)"
                 R"("manifest":{"schemaVersion":1,"name":"App","version":"1.0","targetRoot":"app","chunks":[],)"
                 R"("files":[],"hooks":[]}},"app-bundle":{"name":"app-bundle","version":"3.1","manifestHash":"cd"}}})");
  SCOPED_TRACE("default");
  ExpectDocument(LocalInstallState{},
                 R"({"schemaVersion":1,"channel":"stable","releaseSeq":0,"releaseId":"",)"
                 R"("bootstrapperVersion":"","packages":{}})");
}

// Compares the indented text with literals rather than with WriteJson output, so a change of
// indentation or line breaks shows up here even if SerializePretty and WriteJson change together.
TEST(TolvarJsonDocuments, InstallStateIndentedLayout) {
  // An empty map stays on one line as {}, and the text ends at the closing brace with no line
  // break after it.
  EXPECT_EQ(SerializePretty(LocalInstallState{}),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"channel\": \"stable\",\n"
            "  \"releaseSeq\": 0,\n"
            "  \"releaseId\": \"\",\n"
            "  \"bootstrapperVersion\": \"\",\n"
            "  \"packages\": {}\n"
            "}");
  // Nests an object in a list in an object to check that indentation adds up. The chunk's members
  // sit at level 6 (root, packages, p, manifest, chunks, element), which gives 12 spaces.
  LocalInstallState state;
  state.Packages.Set("p", InstalledPackage{"p", "1", "h", PackageManifest{1, "p", "1", "r", {ChunkEntry{"c", 4}},
                                                                          {}, {}}});
  EXPECT_EQ(SerializePretty(state),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"channel\": \"stable\",\n"
            "  \"releaseSeq\": 0,\n"
            "  \"releaseId\": \"\",\n"
            "  \"bootstrapperVersion\": \"\",\n"
            "  \"packages\": {\n"
            "    \"p\": {\n"
            "      \"name\": \"p\",\n"
            "      \"version\": \"1\",\n"
            "      \"manifestHash\": \"h\",\n"
            "      \"manifest\": {\n"
            "        \"schemaVersion\": 1,\n"
            "        \"name\": \"p\",\n"
            "        \"version\": \"1\",\n"
            "        \"targetRoot\": \"r\",\n"
            "        \"chunks\": [\n"
            "          {\n"
            "            \"hash\": \"c\",\n"
            "            \"size\": 4\n"
            "          }\n"
            "        ],\n"
            "        \"files\": [],\n"
            "        \"hooks\": []\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

// ---------------------------------------------------------------------------
// Reading rules.

struct ReadCase {
  // Shown as the trace of a failing case, since the checks in the loop are the same two lines for
  // the whole table.
  const char* name;
  // Holds the read back until the loop calls it; reading while the table is being built would
  // throw outside the EXPECT macros.
  std::function<void()> read;
  // True means the read must not throw, false that it must raise Core::JsonException. The value
  // read is not examined.
  bool reads;
};

// The lambda captures its own copy of the text, which must outlive the temporary strings the table
// is built from because Deserialize takes a string_view. The result is discarded, as only an
// exception matters.
template <class T>
std::function<void()> As(std::string text) {
  return [text] { (void)Deserialize<T>(text); };
}

// Builds objects nested to the given number of levels around the number 1; Nested(2) gives
// {"a":{"a":1}}.
std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

// The size is pasted in as raw JSON, not as a number, so a case can pass tokens such as 1.0, null
// or a quoted "5" that an integer parameter could not express.
std::string Chunk(const std::string& size) { return R"({"hash":"h","size":)" + size + "}"; }
std::string Artifact(const std::string& size) { return R"({"key":"k","hash":"h","size":)" + size + "}"; }

// Limits are tested in pairs on both sides of the edge: 2147483647 is read and 2147483648 refused,
// and likewise at the lower end and for 64 bits. Null cases set optional members, which accept it,
// against required or defaulted ones, which do not.
TEST(TolvarJsonReading, RuleTable) {
  // Deliberately lacks its closing brace, so that each case can append either the brace alone or
  // an exec member followed by the brace.
  const std::string file = R"({"path":"p","hash":"h","size":0,"regions":[])";
  const ReadCase cases[] = {
      // 32-bit integers.
      {"int32 max", As<ChunkEntry>(Chunk("2147483647")), true},
      {"int32 min", As<ChunkEntry>(Chunk("-2147483648")), true},
      {"int32 minus zero", As<ChunkEntry>(Chunk("-0")), true},
      {"int32 above max", As<ChunkEntry>(Chunk("2147483648")), false},
      {"int32 below min", As<ChunkEntry>(Chunk("-2147483649")), false},
      {"int32 fraction 1.0", As<ChunkEntry>(Chunk("1.0")), false},
      {"int32 exponent 1e3", As<ChunkEntry>(Chunk("1e3")), false},
      {"int32 quoted", As<ChunkEntry>(Chunk(R"("5")")), false},
      {"int32 null", As<ChunkEntry>(Chunk("null")), false},
      {"int32 boolean", As<ChunkEntry>(Chunk("true")), false},
      // 64-bit integers.
      {"int64 max", As<ArtifactRef>(Artifact("9223372036854775807")), true},
      {"int64 min", As<ArtifactRef>(Artifact("-9223372036854775808")), true},
      {"int64 above max", As<ArtifactRef>(Artifact("9223372036854775808")), false},
      {"int64 huge", As<ArtifactRef>(Artifact("123456789012345678901234567890")), false},
      {"int64 exponent", As<ArtifactRef>(Artifact("5E9")), false},
      {"int64 fraction", As<ArtifactRef>(Artifact("5000000000.0")), false},
      // Booleans.
      {"exec absent", As<FileEntry>(file + "}"), true},
      {"exec false", As<FileEntry>(file + R"(,"exec":false})"), true},
      {"exec quoted", As<FileEntry>(file + R"(,"exec":"true"})"), false},
      {"exec number", As<FileEntry>(file + R"(,"exec":1})"), false},
      {"exec null", As<FileEntry>(file + R"(,"exec":null})"), false},
      // Presence and nulls.
      {"required member missing", As<ArtifactRef>(R"({"key":"k","hash":"h"})"), false},
      {"required string null", As<ArtifactRef>(R"({"key":null,"hash":"h","size":1})"), false},
      {"name differs in case only", As<ArtifactRef>(R"({"Key":"k","hash":"h","size":1})"), false},
      {"nullable string null", As<HookDef>(R"({"id":"i","kind":"k","query":null})"), true},
      {"hook kind null", As<HookDef>(R"({"id":"i","kind":null})"), false},
      {"nullable record null", As<MirrorEntry>(R"({"host":"h","regions":null})"), true},
      {"required list null", As<LaunchSpec>(R"({"bin":"b","args":null})"), false},
      {"null list element", As<LaunchSpec>(R"({"bin":"b","args":["a",null]})"), false},
      {"state packages null", As<LocalInstallState>(R"({"packages":null})"), false},
      {"state package entry null", As<LocalInstallState>(R"({"packages":{"a":null}})"), false},
      {"state channel null", As<LocalInstallState>(R"({"channel":null})"), false},
      {"settings launch null", As<TolvarProjectConfig>(R"({"launch":null})"), true},
      {"settings app name null", As<TolvarProjectConfig>(R"({"appName":null})"), false},
      // Wrong kinds.
      {"root array", As<ArtifactRef>("[]"), false},
      {"root string", As<LocalInstallState>(R"("x")"), false},
      {"number in seed hosts", As<InstallerRuntimeConfig>(
                                   R"({"seedHosts":[1],"pinnedKeys":{},"bootstrapperFileName":"",)"
                                   R"("defaultChannel":"","scheme":""})"),
       false},
      {"array as pinned key", As<InstallerRuntimeConfig>(
                                  R"({"seedHosts":[],"pinnedKeys":{"k":[]},"bootstrapperFileName":"",)"
                                  R"("defaultChannel":"","scheme":""})"),
       false},
      {"string for channels list", As<TolvarProjectConfig>(R"({"channels":"stable"})"), false},
      {"number for app name", As<TolvarProjectConfig>(R"({"appName":5})"), false},
      {"object where regions expects array", As<FileEntry>(R"({"path":"p","hash":"h","size":0,"regions":{}})"),
       false},
      // Unknown members of every kind are skipped.
      {"unknown members", As<ArtifactRef>(R"({"x":{"y":[1,{"z":null}]},"key":"k","n":1.5e300,"hash":"h",)"
                                          R"("s":"t","b":false,"size":1,"a":[]})"),
       true},
      // Nesting: the root is level 1, the unknown member's value starts at 2.
      {"depth 64 in a skipped member", As<LocalInstallState>(R"({"skip":)" + Nested(63) + "}"), true},
      {"depth 65 in a skipped member", As<LocalInstallState>(R"({"skip":)" + Nested(64) + "}"), false},
      // Text-level errors.
      {"empty text", As<LocalInstallState>(""), false},
      {"whitespace", As<LocalInstallState>(" \n"), false},
      {"comment", As<LocalInstallState>("{} // x"), false},
      {"trailing comma", As<LocalInstallState>(R"({"releaseSeq":1,})"), false},
      {"second value", As<LocalInstallState>("{}{}"), false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop body, so the trace ends with each iteration and a failure names
    // only its own case.
    SCOPED_TRACE(c.name);
    if (c.reads) {
      EXPECT_NO_THROW(c.read());
    } else {
      // An exception of an unrelated type also fails the case, so refusing the text is not enough;
      // it has to be reported as a JSON error.
      EXPECT_THROW(c.read(), Core::JsonException);
    }
  }
}

TEST(TolvarJsonReading, LastDuplicateWinsAndCaseVariantsAreSkipped) {
  // "KEY" and "Size" hold values of the wrong kind for key and size. Matching them without regard
  // to case would therefore raise an error, not merely give another value.
  auto artifact =
      Deserialize<ArtifactRef>(R"({"size":1,"key":"a","hash":"b","size":2,"key":"c","KEY":5,"Size":"x"})");
  ASSERT_TRUE(artifact);
  EXPECT_EQ(*artifact, (ArtifactRef{"c", "b", 2}));

  // The variants are skipped, so releaseSeq stays 4 although 9 came first, and channel keeps its
  // default because only "Channel" was given.
  auto state = Deserialize<LocalInstallState>(R"({"ReleaseSeq":9,"releaseSeq":4,"Channel":"beta"})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ReleaseSeq, 4);
  EXPECT_EQ(state->Channel, "stable");
}

TEST(TolvarJsonReading, MapsKeepCaseDistinctKeysOrderAndLastValue) {
  // The repeated key "b" keeps the place of its first occurrence but takes the last value, giving
  // b=4, a=2, A=3. Copying the entries to a vector makes the order part of the comparison.
  auto config = Deserialize<InstallerRuntimeConfig>(
      R"({"seedHosts":[],"pinnedKeys":{"b":"1","a":"2","A":"3","b":"4"},"bootstrapperFileName":"",)"
      R"("defaultChannel":"","scheme":""})");
  ASSERT_TRUE(config);
  std::vector<std::pair<std::string, std::string>> entries(config->PinnedKeys.begin(), config->PinnedKeys.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"b", "4"}, {"a", "2"}, {"A", "3"}}));
}

TEST(TolvarJsonReading, NullTextAndNullRoot) {
  EXPECT_FALSE(Deserialize<LocalInstallState>("null").has_value());
  EXPECT_FALSE(Deserialize<ReleaseManifest>(" null ").has_value());
  EXPECT_EQ(Serialize(std::optional<ConfigManifest>()), "null");
  // A default string_view has a null data pointer, and that is an argument error. The "empty text"
  // case of the rule table passes an empty but non-null string and gets a JsonException.
  EXPECT_THROW(Deserialize<LocalInstallState>(std::string_view()), Core::ArgumentException);
}

TEST(TolvarJsonReading, ErrorsNameThePathOfTheValue) {
  std::string text = Serialize(FullPackageManifest());
  // The first region's length begins with 2, so the first match is the zero length of the second
  // region. The count 10 covers exactly "length":0 with its quotes, leaving the text valid JSON
  // apart from the 0.5.
  text.replace(text.find(R"("length":0)"), 10, R"("length":0.5)");
  try {
    (void)Deserialize<PackageManifest>(text);
    // FAIL returns from the test, so the second half runs only if this read throws.
    FAIL() << "read a fraction as an integer";
  } catch (const Core::JsonException& e) {
    EXPECT_NE(std::string(e.what()).find("$.files[0].regions[1].length"), std::string::npos) << e.what();
  }
  try {
    (void)Deserialize<LocalInstallState>(R"({"packages":{"a b":{"name":"x"}}})");
    FAIL() << "read an entry without its version";
  } catch (const Core::JsonException& e) {
    // For a missing member the path stops at the record that lacks it, and the member's name
    // appears separately in the message. A map key containing a space is shown in brackets and
    // quotes instead of after a dot.
    EXPECT_NE(std::string(e.what()).find(R"($.packages["a b"])"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("version"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Defaults and write rules of particular documents.

TEST(TolvarJsonRecords, RecordDefaultsApplyToAbsentMembers) {
  auto mirror = Deserialize<MirrorEntry>(R"({"host":"m"})");
  ASSERT_TRUE(mirror);
  EXPECT_EQ(*mirror, (MirrorEntry{"m", std::nullopt, 0, std::string(DefaultScheme)}));
  // Writing fills in defaults the input did not have, so reading and writing back need not
  // reproduce the original text. The absent regions stay absent.
  EXPECT_EQ(Serialize(*mirror), R"({"host":"m","priority":0,"scheme":"https"})");
  // An empty region list is distinct from an absent one and is written as [].
  EXPECT_EQ(Serialize(MirrorEntry{"m", std::vector<std::string>{}}), R"({"host":"m","regions":[],"priority":0,"scheme":"https"})");

  auto hook = Deserialize<HookDef>(R"({"id":"i","kind":"text"})");
  ASSERT_TRUE(hook);
  EXPECT_EQ(*hook, (HookDef{"i", "text"}));
  EXPECT_EQ(Serialize(*hook), R"({"id":"i","kind":"text","override":false})");

  auto launch = Deserialize<LaunchSpec>(R"({"bin":"b","args":[]})");
  ASSERT_TRUE(launch);
  // An absent working directory stays std::nullopt and is not turned into an empty string, which
  // would be written out.
  EXPECT_FALSE(launch->WorkingDir.has_value());
  EXPECT_EQ(Serialize(*launch), R"({"bin":"b","args":[]})");

  auto release = Deserialize<ReleaseManifest>(
      R"({"schemaVersion":1,"channel":"c","releaseSeq":3,"releaseId":"r","createdAt":"t","packages":[]})");
  ASSERT_TRUE(release);
  // The optional members are left out of the expected value too, so equality also shows that
  // reading set none of them.
  EXPECT_EQ(*release, (ReleaseManifest{1, "c", 3, "r", "t", {}}));
}

TEST(TolvarJsonRecords, SignatureIsLeftOutWhenAbsentAndOtherwiseSitsInDeclarationOrder) {
  ConfigManifest config{1, {}, {}, {}, "0.0.0"};
  EXPECT_EQ(Serialize(config).find(R"("signature")"), std::string::npos);
  config.Signature = SignatureEnvelope{"k", std::string(SignatureAlgorithm), "s"};
  const std::string signed_text = Serialize(config);
  // Taking the rest of the text from minBootstrapper onward proves that the signature follows it
  // directly and is the last member.
  EXPECT_EQ(signed_text.substr(signed_text.find(R"("minBootstrapper")")),
            R"("minBootstrapper":"0.0.0","signature":{"keyId":"k","alg":"ed25519","sig":"s"}})");

  // Here the signature has optional members on both sides, so it must land between them. The
  // offsets of the quoted names show the order in which they were written.
  ReleaseManifest release{1, "c", 1, "r", "t", {}};
  release.Bootstrapper = LegacyBootstrapperRef{"1", ArtifactRef{}};
  release.Signature = SignatureEnvelope{"k", "a", "s"};
  release.MacApp = MonolithRef{};
  const std::string text = Serialize(release);
  EXPECT_LT(text.find(R"("bootstrapper")"), text.find(R"("signature")"));
  EXPECT_LT(text.find(R"("signature")"), text.find(R"("macApp")"));
  // Ties the constant to the member name the serializer really writes; renaming one without the
  // other fails here.
  EXPECT_EQ(SignatureProperty, "signature");
}

TEST(TolvarJsonRecords, InstallStateDefaultsAndMapKeys) {
  // An empty object is accepted because each member of the install state has a default, unlike
  // ArtifactRef, where a missing size is an error.
  auto empty = Deserialize<LocalInstallState>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LocalInstallState{});
  EXPECT_EQ(empty->SchemaVersion, 1);
  EXPECT_EQ(empty->Channel, "stable");
  EXPECT_EQ(empty->ReleaseSeq, 0);
  EXPECT_TRUE(empty->ReleaseId.empty());
  EXPECT_TRUE(empty->BootstrapperVersion.empty());
  EXPECT_TRUE(empty->Packages.empty());

  auto seq_only = Deserialize<LocalInstallState>(R"({"releaseSeq":5000000000})");
  ASSERT_TRUE(seq_only);
  LocalInstallState expected;
  expected.ReleaseSeq = 5000000000;
  EXPECT_EQ(*seq_only, expected);

  // Goes through the indented text, the layout used for the install-state file.
  auto full = Deserialize<LocalInstallState>(SerializePretty(FullState()));
  ASSERT_TRUE(full);
  EXPECT_NE(full->Packages.Find("App"), nullptr);
  // Package lookup respects case: "App" is found, "app" gives a null pointer.
  EXPECT_EQ(full->Packages.Find("app"), nullptr);
  const InstalledPackage* bundle = full->Packages.Find(MonolithPackageName);
  ASSERT_NE(bundle, nullptr);
  EXPECT_FALSE(bundle->Manifest.has_value());
  EXPECT_EQ(full->SchemaVersion, 3);
}

TEST(TolvarJsonRecords, ProjectSettingsListsAreReplacedAndOwned) {
  auto settings = Deserialize<TolvarProjectConfig>(R"({"channels":["beta"],"mirrors":[{"host":"m"}]})");
  ASSERT_TRUE(settings);
  // The default has three channels. One entry after the read shows that the list was replaced;
  // appending would have given four.
  EXPECT_EQ(settings->Channels, std::vector<std::string>{"beta"});
  ASSERT_EQ(settings->Mirrors.size(), 1u);
  EXPECT_EQ(settings->AppName, DefaultAppName);

  auto defaults = Deserialize<TolvarProjectConfig>("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, TolvarProjectConfig{});
  EXPECT_EQ(defaults->Channels, (std::vector<std::string>{"stable", "beta", "dev"}));
  EXPECT_FALSE(defaults->Launch.has_value());

  // Changing the lists of one config must leave another untouched, so each object needs its own
  // copy of the default lists.
  TolvarProjectConfig first;
  TolvarProjectConfig second;
  first.Channels.push_back("extra");
  first.SeedHosts.push_back("h");
  EXPECT_EQ(second.Channels.size(), 3u);
  EXPECT_TRUE(second.SeedHosts.empty());
}

TEST(TolvarJsonRecords, StringsThatAreNotUtf8AreNotWritten) {
  PackageManifest manifest;
  // The byte FF cannot occur in valid UTF-8, so the writer has to refuse the string.
  manifest.Name = "bad\xFF";
  EXPECT_THROW(Serialize(manifest), Core::JsonException);
  InstallerRuntimeConfig config;
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow. Placing them in a
  // map key checks that keys are validated as well as values.
  config.PinnedKeys.Set("\xED\xA0\x80", "k");
  EXPECT_THROW(Serialize(config), Core::JsonException);
  LocalInstallState state;
  // The opposite case: two-byte and four-byte characters, quotes, a backslash and a control
  // character are valid and must come back unchanged. The space after \x80 also ends that escape,
  // since a hex digit there would be taken as part of it.
  state.ReleaseId = "\xC3\xA9\xF0\x9F\x98\x80 \"quoted\" \\ \x01";
  auto back = Deserialize<LocalInstallState>(SerializePretty(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ReleaseId, state.ReleaseId);
}

TEST(OrderedMapTest, KeepsInsertionOrderAcrossReplaceAndRemove) {
  OrderedMap<int> map{{"b", 1}, {"a", 2}, {"c", 3}};
  // Setting an existing key changes the value in place. Removing "b" and setting it again puts it
  // at the end, so the order goes from b, a, c to a, c, b.
  map.Set("a", 20);
  EXPECT_TRUE(map.Remove("b"));
  EXPECT_FALSE(map.Remove("B"));
  map.Set("b", 10);
  std::vector<std::pair<std::string, int>> entries(map.begin(), map.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"a", 20}, {"c", 3}, {"b", 10}}));
  EXPECT_FALSE(map.Contains("A"));
  // Equality takes order into account: the same three pairs in another order compare as different.
  EXPECT_NE(map, (OrderedMap<int>{{"c", 3}, {"a", 20}, {"b", 10}}));
  EXPECT_EQ(map, (OrderedMap<int>{{"a", 20}, {"c", 3}, {"b", 10}}));
}

TEST(OrderedMapTest, FromEntriesReplacesRepeatedKeysWhereTheyStand) {
  // Short keys live inside their strings, long ones on the heap: both kinds
  // must stay findable while the map is built.
  const std::string long_key(100, 'k');
  // A repeated key overwrites the value at its first position, so b becomes 4 and the long key 5
  // without moving. "B" is a separate key and goes last.
  OrderedMap<int> map = OrderedMap<int>::FromEntries(
      {{"b", 1}, {long_key, 2}, {"a", 3}, {"b", 4}, {long_key, 5}, {"B", 6}});
  EXPECT_EQ(map, (OrderedMap<int>{{"b", 4}, {long_key, 5}, {"a", 3}, {"B", 6}}));

  std::vector<std::pair<std::string, int>> many;
  // The numbers 0 to 4999 share 2500 keys, so each key occurs twice. Key 0 ends with 2500 and key
  // 2499 with 4999, which the checks below use to confirm that the later value won across a large
  // map.
  for (int i = 0; i < 5000; ++i) many.emplace_back(fmt::format("{}-{}", long_key, i % 2500), i);
  OrderedMap<int> big = OrderedMap<int>::FromEntries(std::move(many));
  ASSERT_EQ(big.size(), 2500u);
  // The first entry is still key 0, holding its second value, so replacing values did not disturb
  // the order.
  EXPECT_EQ(big.begin()->second, 2500);
  ASSERT_NE(big.Find(long_key + "-2499"), nullptr);
  EXPECT_EQ(*big.Find(long_key + "-2499"), 4999);
}

}  // namespace
}  // namespace TolvarExpress::Manifests
