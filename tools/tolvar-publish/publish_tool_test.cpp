/*
 * Exercises publishing a folder into a local content tree, partly through direct library calls and
 * partly by running the command-line program, and reads the result back as an installer would. One
 * fixture builds a fresh request per publication and starts without a tree; the other starts from
 * a tree that already holds release 2 and runs the program inside the temporary folder, so that
 * messages quote relative paths. The detailed checks of a tree follow trust from the pinned key to
 * the signed configuration, from the keys it lists to the release, and from there by hash to the
 * package manifest. Refusals are checked against the disk too, since a refused request must leave
 * it as it was. Cases of one table share a folder, so a case that wrote something would disturb
 * the ones after it.
 */
#include "tools/tolvar-publish/publish_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/update/tolvar_client.hpp"
#include "test-support/content_host.hpp"
#include "test-support/program_run.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tree_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace TolvarExpress;
using TolvarTest::ReadFileText;
using TolvarTest::TempDir;
using TolvarTest::WriteFileText;

// A view of the string's own storage, not a copy: the string has to outlive the span. Passing a
// temporary, as in Bytes(ReadFileText(...)) inside a call's arguments, works because the temporary
// lives until the whole call expression ends; storing that span in a variable would leave it
// dangling.
std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(PublishKeyFile, IsPrivateNeverReplacedAndGivesThePinnedKey) {
  TempDir dir;
  fs::path key_file = dir / "signing.key";
  std::string public_key = TolvarPublish::GenerateKeyFile(key_file);

  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask keeps the nine permission bits alone. 0600
  // means the owner may read and write and nobody else has any access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An Ed25519 public key is 32 raw bytes, which Base64 spells in 44 characters. Decoding first
  // checks the key itself and not just the length of the text.
  EXPECT_EQ(Crypto::Base64::Decode(public_key).size(), 32u);
  EXPECT_EQ(TolvarPublish::PublicKeyOf(key_file), public_key);

  // The content is compared as well as the exception, because a version that truncated the file
  // first and threw afterwards would pass the check for the exception alone, and the private key
  // would be lost.
  std::string before = ReadFileText(key_file);
  EXPECT_THROW(TolvarPublish::GenerateKeyFile(key_file), Core::IOException);
  EXPECT_EQ(ReadFileText(key_file), before);
  // Two calls have to give different keys. A generator that answered a constant or was seeded the
  // same way each time would satisfy the other checks of this test.
  EXPECT_NE(TolvarPublish::GenerateKeyFile(dir / "other.key"), public_key);
}

// A public key is Base64 of the same length as a private one: only the
// marker line tells them apart.
TEST(PublishKeyFile, ABadKeyFileIsRefusedWithoutQuotingIt) {
  TempDir dir;
  const std::string public_key = TolvarPublish::GenerateKeyFile(dir / "good.key");
  const std::string marker(TolvarPublish::PrivateKeyMarker);
  // Each content fails for its own reason: text that is no key, Base64 without the marker, an
  // empty file, a whole public key without the marker, a marker followed by too few characters for
  // 32 bytes, and a marker with a valid-looking key but a further line after it. The last one
  // shows that trailing lines are refused and not ignored.
  for (const std::string& content : {std::string("not base64 at all\n"), std::string("c2hvcnQ=\n"), std::string(),
                                     public_key + "\n", marker + "\nc2hvcnQ=\n", marker + "\n" + public_key + "\nmore\n"}) {
    SCOPED_TRACE(content);
    WriteFileText(dir / "bad.key", content);
    // A plain try block stands here instead of EXPECT_THROW because the message is examined too.
    // An exception of another type is not caught by the handler and ends the test as a failure.
    try {
      TolvarPublish::PublicKeyOf(dir / "bad.key");
      ADD_FAILURE() << "accepted";
    } catch (const Core::FormatException& e) {
      // The message has to name the keygen command, so that a user who gave the wrong file learns
      // how to make a right one.
      EXPECT_NE(std::string(e.what()).find("keygen"), std::string::npos) << e.what();
      // The guard keeps substr in range and the searched text non-empty. The marker has 21
      // characters, so the text after a marker line starts at 22: the 18 characters of the first
      // content would make substr throw, and a content of exactly 22 would give an empty string,
      // which find reports at position 0. The public key without a marker has 45 characters with
      // its newline, so there the second half of the key is searched for.
      if (content.size() > marker.size() + 1) {
        EXPECT_EQ(std::string(e.what()).find(content.substr(marker.size() + 1)), std::string::npos);
      }
    }
  }
  // A missing file is reported with another error type than a file with bad content, so callers
  // can tell a wrong path from a wrong file.
  EXPECT_THROW(TolvarPublish::PublicKeyOf(dir / "missing.key"), Core::FileNotFoundException);
}

// Calls the library directly, with its own temporary folder. GoogleTest builds a new fixture
// object for each test, so no tree, key or runtime configuration carries over from one test to the
// next.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TolvarPublish::GenerateKeyFile(dir_ / "signing.key");
    fs::create_directories(dir_ / "src" / "bin");
    // The two files are meant to take different paths through chunking with the sizes set in
    // Request: this one has 300007 bytes, far above the small-file threshold of 4096, and data.txt
    // has 11, below it.
    WriteFileText(dir_ / "src" / "bin" / "app", std::string(300000, 'x') + "program");
    WriteFileText(dir_ / "src" / "data.txt", "release one");
  }

  // Gives a complete request that is expected to be accepted; tests then change single fields.
  // KeyId, ReleaseId, TargetRoot and Mirrors stay unset on purpose, so the defaults are covered as
  // well. It also writes the installer file, so the request is usable as it is returned, and it
  // does not touch the tree.
  TolvarPublish::PublishRequest Request(std::int64_t seq, const std::string& version) {
    TolvarPublish::PublishRequest request;
    request.Source = dir_ / "src";
    request.ContentTree = dir_ / "tree";
    request.KeyFile = dir_ / "signing.key";
    request.Channel = "stable";
    request.ReleaseSeq = seq;
    request.PackageName = "app";
    request.PackageVersion = version;
    // Relative to the install root, not to the source folder: TargetRoot is unset and so becomes
    // the package name, which puts the source's bin/app at app/bin/app.
    request.LaunchBin = "app/bin/app";
    request.LaunchArgs = {"--hello"};
    request.SeedHosts = {"127.0.0.1:8080"};
    request.Scheme = "http";
    request.Bootstrapper = dir_ / "installer";
    request.BootstrapperVersion = "1.0.0";
    request.RuntimeConfigFile = dir_ / "runtime.json";
    // The sizes are small compared with the big test file, so it has to be split: with chunks of
    // at most 65536 bytes, 300007 bytes need at least five.
    request.Chunking = Chunking::ChunkerOptions(4096, 16384, 65536);
    request.SmallFileThreshold = 4096;
    // The same bytes are written on every call. Tests that publish twice offer bootstrapper
    // version 1.0.0 both times, and a version the tree already holds is refused when its content
    // differs.
    WriteFileText(dir_ / "installer", "installer bytes");
    return request;
  }

  // Reads a published object by its content key, which is its path below the tree. The bytes are
  // copied into a vector because the span from Bytes points into the local string, which is gone
  // when the method returns.
  std::vector<std::byte> Object(std::string_view key) {
    std::string text = ReadFileText(dir_ / "tree" / key);
    auto bytes = Bytes(text);
    return {bytes.begin(), bytes.end()};
  }

  TempDir dir_;
};

// What an installer pinned to the runtime configuration would accept: the
// whole trust chain verifies and every object a release names is there.
TEST_F(PublishTest, PublishesATreeThatVerifiesFromThePinnedKey) {
  auto summary = TolvarPublish::Publish(Request(1, "1.0.0"));
  // Counts the files of the package, bin/app and data.txt. The installer is offered as the
  // bootstrapper and is not part of the package, so it does not add to the number.
  EXPECT_EQ(summary.Files, 2u);
  // The tree did not exist before, so no chunk can have been there already.
  EXPECT_EQ(summary.NewChunks, summary.Chunks);

  auto runtime = Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(ReadFileText(dir_ / "runtime.json"));
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->SeedHosts, std::vector<std::string>{"127.0.0.1:8080"});
  EXPECT_EQ(runtime->Scheme, "http");
  Crypto::KeyMap pinned;
  // The runtime configuration carries keys as Base64 text, while verification needs the raw bytes.
  // The map keeps the key id, because a signature is matched to its key by that id.
  for (const auto& [id, key] : runtime->PinnedKeys) pinned[id] = Crypto::Base64::Decode(key);
  ASSERT_EQ(pinned.size(), 1u);
  // Encoding the pinned bytes again has to give the public key of the signing key, which proves
  // that the installer is told to trust the key that signed and not merely some valid key.
  EXPECT_EQ(Crypto::Base64::Encode(pinned.begin()->second), TolvarPublish::PublicKeyOf(dir_ / "signing.key"));

  // The first link of the chain: the configuration is verified with nothing but the pinned key.
  // The keys it lists become the trusted set for the release and bootstrapper manifests, so these
  // must be loaded after it.
  auto config = Crypto::ManifestTrust::LoadVerifiedConfig(Object(Publishing::CdnKeys::ConfigManifestKey), pinned);
  // The request names no mirrors, so the seed host has to stand in as the only one, with the
  // scheme of the request. Without this default an installer would find the manifests but have no
  // host for the chunks.
  ASSERT_EQ(config.Mirrors.size(), 1u);
  EXPECT_EQ(config.Mirrors[0].Host, "127.0.0.1:8080");
  EXPECT_EQ(config.Mirrors[0].Scheme, "http");
  auto trusted = Crypto::ManifestSigning::ToKeyMap(config.PublicKeys);
  auto release = Crypto::ManifestTrust::LoadVerifiedRelease(Object(Publishing::CdnKeys::Release("stable")), trusted);
  auto bootstrapper =
      Crypto::ManifestTrust::LoadVerifiedBootstrapper(Object(Publishing::CdnKeys::BootstrapperManifest("stable")), trusted);

  EXPECT_EQ(release.ReleaseSeq, 1);
  ASSERT_TRUE(release.Launch);
  EXPECT_EQ(release.Launch->Bin, "app/bin/app");
  EXPECT_EQ(release.Launch->Args, std::vector<std::string>{"--hello"});
  ASSERT_EQ(release.Packages.size(), 1u);
  const auto& package = release.Packages[0];
  // Hashes the manifest's bytes exactly as they lie in the tree. The signed release carries this
  // hash, so the package manifest is trusted through the release; text that was formatted anew
  // after hashing would fail here.
  EXPECT_EQ(package.Manifest.Hash, Crypto::Sha256Hasher::HashHex(Object(package.Manifest.Key)));
  auto manifest = Manifests::TolvarJson::Deserialize<Manifests::PackageManifest>(ReadFileText(dir_ / "tree" / package.Manifest.Key));
  ASSERT_TRUE(manifest);
  // The request leaves TargetRoot empty, so the manifest has to carry the package name. The launch
  // program app/bin/app is only found if this holds.
  EXPECT_EQ(manifest->TargetRoot, "app");
  // Looks up each chunk by the key derived from its hash. A chunk that is named in the manifest
  // but was not stored would only show up when an installer tried to download it.
  for (const auto& chunk : manifest->Chunks) EXPECT_TRUE(fs::exists(dir_ / "tree" / Publishing::CdnKeys::Chunk(chunk.Hash)));

  EXPECT_EQ(bootstrapper.Version, "1.0.0");
  EXPECT_EQ(bootstrapper.Full.Hash, Crypto::Sha256Hasher::HashHex(std::string_view("installer bytes")));
}

TEST_F(PublishTest, ASecondReleaseAddsOnlyTheChangedChunks) {
  auto first = TolvarPublish::Publish(Request(1, "1.0.0"));
  // The new text is as long as the old one, 11 bytes, and bin/app is untouched. So the number of
  // chunks stays the same and one chunk gets another hash.
  WriteFileText(dir_ / "src" / "data.txt", "release two");
  auto second = TolvarPublish::Publish(Request(2, "1.0.1"));
  EXPECT_EQ(second.Chunks, first.Chunks);
  // Chunks are stored under their hash, so those of bin/app are found in the tree again and are
  // not counted as new. A higher number would mean that unchanged files were cut or grouped
  // differently from one run to the next.
  EXPECT_EQ(second.NewChunks, 1u) << "only the small-file chunk changed";

  // Request sets no key id, so the key is pinned under the default one. The configuration has to
  // verify with it after the second publication as well.
  auto config = Crypto::ManifestTrust::LoadVerifiedConfig(
      Object(Publishing::CdnKeys::ConfigManifestKey),
      {{std::string(Manifests::DefaultKeyId), Crypto::Base64::Decode(TolvarPublish::PublicKeyOf(dir_ / "signing.key"))}});
  auto release = Crypto::ManifestTrust::LoadVerifiedRelease(Object(Publishing::CdnKeys::Release("stable")),
                                                            Crypto::ManifestSigning::ToKeyMap(config.PublicKeys));
  // A channel has one release document, which the second publication replaces. The package
  // manifest's key contains the version, so the manifest of 1.0.0 is still there beside that of
  // 1.0.1, and a client that is halfway through release 1 can finish.
  EXPECT_EQ(release.ReleaseSeq, 2);
  EXPECT_EQ(release.Packages[0].Version, "1.0.1");
  EXPECT_TRUE(fs::exists(dir_ / "tree" / Publishing::CdnKeys::PackageManifest("app", "1.0.0"))) << "release 1 stays servable";
}

TEST_F(PublishTest, ARequestThatCannotWorkWritesNothing) {
  // The change is a plain function pointer. Lambdas without captures convert to it, and the
  // pointer's type fixes what their auto& parameter stands for.
  struct Case {
    const char* name;
    void (*change)(TolvarPublish::PublishRequest&);
  };
  // Each case spoils one thing in a request that is otherwise accepted, so the refusal comes from
  // that field. The two launch cases differ: app/bin/other is a well-formed path that names no
  // file of the package, while ../app/bin/app would lead out of the install root.
  const Case cases[] = {
      {"unknown channel", [](auto& r) { r.Channel = "nightly"; }},
      {"release sequence 0", [](auto& r) { r.ReleaseSeq = 0; }},
      {"package name with a folder", [](auto& r) { r.PackageName = "a/b"; }},
      {"version that is not semantic", [](auto& r) { r.PackageVersion = "one"; }},
      {"launch program outside the package", [](auto& r) { r.LaunchBin = "app/bin/other"; }},
      {"launch program escaping the root", [](auto& r) { r.LaunchBin = "../app/bin/app"; }},
      {"no seed host", [](auto& r) { r.SeedHosts.clear(); }},
      {"bootstrapper without a version", [](auto& r) { r.BootstrapperVersion = ""; }},
      {"missing key file", [](auto& r) { r.KeyFile = "/nonexistent/signing.key"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the changes would otherwise pile up and a later case could
    // be refused because of an earlier one.
    auto request = Request(1, "1.0.0");
    c.change(request);
    // The kind of error differs between the cases, a missing key file against a bad name for
    // example, so only the fact of a refusal is checked here.
    EXPECT_ANY_THROW(TolvarPublish::Publish(request));
    // Not even an empty tree folder may appear, which holds only if the checks come before the
    // first write. Since the cases share dir_, a tree left by one of them would also fail the ones
    // that follow.
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    EXPECT_FALSE(fs::exists(dir_ / "runtime.json"));
  }
}

// What an installer does with the tree once it is served: resolve the channel
// through the pinned key and fetch what the release names from the mirrors.
TEST_F(PublishTest, AServedTreeResolvesThroughThePinnedKey) {
  fs::create_directories(dir_ / "tree");
  // The host has to run before the publication, because its address is known only once it is
  // started and goes into the request as the seed host. The tree folder is therefore made empty
  // beforehand, which publishing accepts.
  TolvarTest::ContentHost host(dir_ / "tree");
  auto request = Request(1, "1.0.0");
  request.SeedHosts = {host.Host()};
  TolvarPublish::Publish(request);

  auto runtime = Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(ReadFileText(dir_ / "runtime.json"));
  // The client is set up from the runtime configuration alone: hosts, scheme and pinned keys.
  // Anything an installer needs that is missing from that file would make Resolve fail.
  Engine::TolvarClientOptions options;
  options.SeedHosts = runtime->SeedHosts;
  options.Scheme = runtime->Scheme;
  for (const auto& [id, key] : runtime->PinnedKeys) options.PinnedKeys[id] = Crypto::Base64::Decode(key);
  auto resolved = Engine::TolvarClient(options, std::make_shared<Content::HttpClient>()).Resolve("stable", {});

  EXPECT_EQ(resolved.Release.ReleaseSeq, 1);
  ASSERT_TRUE(resolved.Bootstrapper);
  EXPECT_EQ(resolved.Bootstrapper->Version, "1.0.0");
  const auto& ref = resolved.Release.Packages.at(0).Manifest;
  // Fetched through the content source that Resolve returned, not from the seed host directly, so
  // the mirror list of the signed configuration is put to use. The hash comes from the verified
  // release.
  auto manifest_bytes = resolved.Content->GetBytes(ref.Key, {});
  EXPECT_EQ(Crypto::Sha256Hasher::HashHex(manifest_bytes), ref.Hash);
  // The expected hash is handed to the download and comes from the verified bootstrapper manifest;
  // the comparison below then confirms that the stored file holds the installer's bytes.
  resolved.Content->DownloadToFile(resolved.Bootstrapper->Full.Key, dir_ / "downloaded-installer",
                                   resolved.Bootstrapper->Full.Hash, {}, {});
  EXPECT_EQ(ReadFileText(dir_ / "downloaded-installer"), "installer bytes");

  // A key the installer does not pin trusts nothing of this tree.
  options.PinnedKeys.begin()->second = Crypto::Base64::Decode(TolvarPublish::GenerateKeyFile(dir_ / "other.key"));
  // The key id is kept and only the key bytes are replaced, so the client does find a key for the
  // signature and fails at verifying it. With an unknown id the test would cover the missing key
  // instead.
  EXPECT_THROW(Engine::TolvarClient(options, std::make_shared<Content::HttpClient>()).Resolve("stable", {}),
               Abstractions::SignatureVerificationException);
}

// The command line as the run script uses it; the private key never shows up
// in anything the tool prints.
TEST(PublishCommandLine, KeygenPublishAndPublicKey) {
  TempDir dir;
  fs::create_directories(dir / "src");
  WriteFileText(dir / "src" / "app", "program");
  auto keygen = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"keygen", (dir / "k").string()});
  ASSERT_EQ(keygen.ExitCode, 0) << keygen.Output;
  std::string secret = ReadFileText(dir / "k");
  secret.pop_back();

  auto public_key = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"public-key", (dir / "k").string()});
  EXPECT_EQ(public_key.ExitCode, 0);
  // Both commands print the public key in the same form, so the output of either can be pinned. A
  // key file whose public key was not noted down can be asked for it later.
  EXPECT_EQ(public_key.Output, keygen.Output);

  // Port 1 on the local host needs no server, since publishing only records the host and writes
  // local files. The value -x after --launch-arg starts with a dash and still has to be taken as a
  // value, not as an option.
  auto publish = TolvarTest::RunProgram(
      TOLVAR_PUBLISH_PATH,
      {"publish", "--key", (dir / "k").string(), "--source", (dir / "src").string(), "--out", (dir / "tree").string(),
       "--channel", "beta", "--seq", "3", "--package", "app", "--version", "2.0.0", "--seed-host", "127.0.0.1:1",
       "--launch", "app/app", "--launch-arg", "-x", "--chunk-sizes", "64:128:256", "--small-file-threshold", "0"});
  EXPECT_EQ(publish.ExitCode, 0) << publish.Output;
  // The source holds one file of 7 bytes. A small-file threshold of 0 keeps it from counting as
  // small, and it is shorter than the minimum chunk size of 64, so it makes exactly one chunk. The
  // text also covers the singular forms "1 file" and "1 chunk".
  EXPECT_NE(publish.Output.find("release 3 of channel beta: 1 file, 1 chunk (1 new)"), std::string::npos)
      << publish.Output;
  EXPECT_TRUE(fs::exists(dir / "tree" / Publishing::CdnKeys::Release("beta")));

  auto usage = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"publish", "--key", (dir / "k").string()});
  // Exit code 2 stands for a command line that is incomplete or wrong, 1 for a well-formed command
  // that was refused or failed, such as keygen on an existing file just below. Scripts can tell
  // the two apart.
  EXPECT_EQ(usage.ExitCode, 2);
  auto again = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"keygen", (dir / "k").string()});
  EXPECT_EQ(again.ExitCode, 1);
  for (const auto& run : {keygen, public_key, publish, usage, again})
    EXPECT_EQ(run.Output.find(secret), std::string::npos) << "private key printed";
}

enum class Shown { Both, Out, Err };

// The tool run from dir (so relative paths are the user's), showing its
// standard output, its standard error, or both.
TolvarTest::ProgramRun RunTool(const fs::path& dir, const std::vector<std::string>& args, Shown shown = Shown::Both) {
  // The order of the redirections matters. "2>&1 >/dev/null" first points standard error to where
  // standard output goes, then throws standard output away, which leaves the errors alone; the
  // other way round both would be lost.
  const std::string redirect = shown == Shown::Out ? " 2>/dev/null" : shown == Shown::Err ? " 2>&1 >/dev/null" : "";
  // With sh -c the tool's path becomes $0 and dir becomes $1. The shift drops dir, so "$@" is
  // exactly args, passed on without any quoting of spaces, tabs or empty values. A relative tool
  // path would be looked up after the cd, so the path has to be absolute. Through exec the tool
  // takes the shell's place and its exit code is what the test sees; if cd fails, the tool is not
  // run at all.
  std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"" + redirect, TOLVAR_PUBLISH_PATH,
                                 dir.string()};
  sh.insert(sh.end(), args.begin(), args.end());
  return TolvarTest::RunProgram("/bin/sh", sh);
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Help goes to standard output and ends well; a missing or unknown command
// shows the usage on standard error with the wrong-command-line code.
TEST(PublishCommandLine, HelpExplainsEveryCommandAndOption) {
  TempDir dir;
  // The general help has to mention each of these, including the default scheme. An option added
  // to the tool should be added here too, or its absence from the help goes unnoticed.
  const std::vector<std::string_view> every_option = {
      "keygen KEY_FILE", "public-key KEY_FILE", "--key", "--source", "--out", "--channel", "--seq", "--package",
      "--version", "--seed-host", "--mirror", "--scheme", "--key-id", "--target-root", "--release-id", "--launch",
      "--launch-arg", "--bootstrapper", "--bootstrapper-version", "--runtime-config", "--chunk-sizes",
      "--small-file-threshold", "--force", "default: https"};
  struct Case {
    std::vector<std::string> args;
    Shown shown;
    int exit_code;
    std::vector<std::string_view> shows;
  };
  // Standard output and standard error are looked at separately, so usage text on the wrong stream
  // fails the case. In the case with "--key k -h" the help comes after another option, required
  // options are missing and the file k does not exist: asking for help has to win over all these
  // errors.
  const Case cases[] = {
      {{"--help"}, Shown::Out, 0, every_option},
      {{"-h"}, Shown::Out, 0, every_option},
      {{}, Shown::Err, 2, every_option},
      {{"publish", "--help"}, Shown::Out, 0, {"tolvar-publish publish", "--seq N", "--chunk-sizes", "--force"}},
      {{"publish", "--key", "k", "-h"}, Shown::Out, 0, {"tolvar-publish publish", "--runtime-config"}},
      {{"keygen", "--help"}, Shown::Out, 0, {"tolvar-publish keygen KEY_FILE", "mode 0600"}},
      {{"public-key", "-h"}, Shown::Out, 0, {"tolvar-publish public-key KEY_FILE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto run = RunTool(dir.Path(), c.args, c.shown);
    EXPECT_EQ(run.ExitCode, c.exit_code) << run.Output;
    for (auto part : c.shows) EXPECT_TRUE(Contains(run.Output, part)) << part << " missing from\n" << run.Output;
  }
  EXPECT_TRUE(Contains(RunTool(dir.Path(), {}, Shown::Err).Output, "tolvar-publish: no command given."));
  // The tool ran inside this folder, so a relative file name such as k would have been created
  // here.
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "help wrote a file";
}

// Every refusal names what to change, and leaves every file as it was.
class PublishRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    public_key_ = TolvarPublish::GenerateKeyFile(dir_ / "k");
    TolvarPublish::GenerateKeyFile(dir_ / "other.key");
    // The public key alone on a line, as a user might save it from the output of keygen. It
    // decodes to as many bytes as a private key and can only be told apart by the missing marker
    // line.
    WriteFileText(dir_ / "pub.key", public_key_ + "\n");
    fs::create_directories(dir_ / "src" / "inner");
    WriteFileText(dir_ / "src" / "app", "program");
    fs::create_directories(dir_ / "photos");
    WriteFileText(dir_ / "photos" / "cat.jpg", "not a tree");
    WriteFileText(dir_ / "installer", "installer bytes");
    // The publication the other tests build on: release 2 with version 2.0.0 and bootstrapper
    // 1.0.0. Starting at 2 leaves a lower sequence, 1, for rollbacks, the same one for
    // replacements and 3 for the normal next release.
    auto first = RunTool(dir_.Path(), Args({{"--seq", "2"}, {"--version", "2.0.0"}},
                                           {"--bootstrapper", "installer", "--bootstrapper-version", "1.0.0"}));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a broken first
    // publication is reported once and not as a long row of wrong refusals.
    ASSERT_EQ(first.ExitCode, 0) << first.Output;

    // Sources an installer could not take, or that hold the private key.
    const std::string key = ReadFileText(dir_ / "k");
    for (const char* folder : {"keysrc", "secretsrc", "spaced", "twins", "drive", "src2"})
      WriteFileText(dir_ / folder / "app", "program");
    // Two ways for a key to get into a source: under its own name, where the path given with --key
    // shows it, and below as notes.txt in a subfolder, which only the content gives away.
    WriteFileText(dir_ / "keysrc" / "k", key);
    WriteFileText(dir_ / "secretsrc" / "conf" / "notes.txt", key);
    WriteFileText(dir_ / "spaced" / "dir " / "x", "x");
    WriteFileText(dir_ / "twins" / "notes.txt", "one");
    WriteFileText(dir_ / "twins" / "notes.txt ", "two");
    WriteFileText(dir_ / "drive" / "a:b", "x");
    // The same file name as in src with other bytes, so that publishing src2 under an existing
    // version is a change of content and of nothing else.
    WriteFileText(dir_ / "src2" / "app", "another program");
    WriteFileText(dir_ / "latin1" / "caf\xE9.txt", "a Latin-1 name");
    // Copied in only after the first publication has made tree a content tree. A non-empty folder
    // that holds none is refused as --out, as the case with photos shows.
    WriteFileText(dir_ / "tree" / "keys" / "k", key);
    // The links let a key or a source be reached under another path: a check that compared the
    // paths as written would miss that klink is k and that srclink is keysrc. The targets are
    // relative and are resolved from the folder the link lies in.
    fs::create_symlink("k", dir_ / "klink");
    fs::create_symlink("keysrc/k", dir_ / "keysrc-link.key");
    fs::create_symlink("keysrc", dir_ / "srclink");
  }

  // A publication into tree (which holds release 2, version 2.0.0) as
  // release 3, version 3.0.0, with the named options' values replaced (an
  // empty value leaves the option out) and extra arguments after them.
  std::vector<std::string> Args(const std::map<std::string, std::string>& changes,
                                const std::vector<std::string>& extra = {}) {
    // Only the options listed here can be changed through the map; a change for another name, such
    // as --target-root, would be silently ignored and has to be given in extra instead.
    const std::pair<std::string, std::string> base[] = {
        {"--key", "k"},           {"--source", "src"}, {"--out", "tree"},    {"--channel", "stable"}, {"--seq", "3"},
        {"--package", "app"}, {"--version", "3.0.0"}, {"--seed-host", "127.0.0.1:1"}, {"--scheme", "http"}};
    std::vector<std::string> args = {"publish"};
    for (const auto& [option, value] : base) {
      auto change = changes.find(option);
      std::string given = change == changes.end() ? value : change->second;
      // An empty value removes the option, so {"--out", ""} tests a missing --out. To pass an
      // option whose value is really empty, it goes into extra, as the case with the empty
      // --seed-host does. That case gives the option a second time, after the valid host.
      if (!given.empty()) args.insert(args.end(), {option, given});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir dir_;
  std::string public_key_;
};

TEST_F(PublishRefusalTest, RefusesWithASentenceNamingTheOptionAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    // 2 where the command line itself cannot be understood, 1 where it was understood and then
    // refused for what it asks.
    int exit_code;
    // A part of the expected error output, not the whole of it. Many cases give the full sentence
    // so that the advice at its end is checked too; others repeat a refusal already shown in full
    // and give only the part that identifies it.
    std::string message;
  };
  // The sequence cases are measured against release 2, version 2.0.0: sequence 1 is refused even
  // with version 2.0.0, and sequence 2 is refused with version 2.0.1 because clients on sequence 2
  // would not look again. Sequence 2 with version 2.0.0 is missing here since it is a permitted
  // republication. The last group shows that other content under a published version is refused
  // even with --force.
  const Case cases[] = {
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"keygen", "-k"},
       2,
       "The key file name '-k' starts with '-'; to use a file of that name, write ./-k."},
      {{"keygen"}, 2, "The command keygen takes one KEY_FILE."},
      {{"public-key", "k", "extra"}, 2, "The command public-key takes one KEY_FILE."},
      {Args({{"--seq", "three"}}), 2, "The option --seq needs a whole number, not 'three'."},
      {Args({{"--out", ""}}), 2, "The option --out is required by publish."},
      {Args({}, {"--launch-arg", "-x"}), 2, "The option --launch-arg needs --launch"},
      {Args({}, {"--frob", "1"}), 2, "The option --frob is not an option of publish."},
      {Args({}, {"--chunk-sizes", "64:128"}), 2, "--chunk-sizes needs MIN:AVG:MAX"},
      {Args({{"--key", "missing.key"}}), 1,
       "The key file 'missing.key' (--key) cannot be opened: No such file or directory"},
      {Args({{"--key", "pub.key"}}), 1,
       "The key file 'pub.key' (--key) is not a private key file (a public key cannot sign); make one with "
       "'tolvar-publish keygen KEY_FILE'."},
      {{"public-key", "pub.key"}, 1, "The key file 'pub.key' is not a private key file"},
      {Args({{"--key", "other.key"}}), 1,
       "The signing key 'other.key' (--key) is not the key the configuration of the tree 'tree' (--out) "
       "lists"},
      {Args({{"--seq", "1"}, {"--version", "1.0.0"}}), 1,
       "The release sequence 1 (--seq) is lower than the sequence 2 the tree 'tree' (--out) already "
       "publishes for "
       "channel stable (version 2.0.0); installers refuse to go back. Give --seq 3 or higher, or --force"},
      {Args({{"--seq", "1"}, {"--version", "2.0.0"}}), 1, "The release sequence 1 (--seq) is lower than"},
      {Args({{"--seq", "2"}, {"--version", "2.0.1"}}), 1,
       "The release sequence 2 (--seq) is the one the tree 'tree' (--out) already publishes for channel "
       "stable "
       "(version 2.0.0); installers that have it would never take version 2.0.1. Give --seq 3 or higher"},
      {Args({{"--out", "src"}}), 1,
       "The output tree 'src' (--out) lies in the source folder 'src' (--source)"},
      {Args({{"--out", "src/inner/tree"}}), 1,
       "The output tree 'src/inner/tree' (--out) lies in the source folder"},
      {Args({{"--out", "./src/../src/new"}}), 1, "(--out) lies in the source folder"},
      {Args({{"--out", "photos"}}), 1,
       "The folder 'photos' (--out) is not empty and holds no content tree; give a new or empty folder"},
      {Args({{"--out", "src/app"}}), 1, "(--out)"},
      {Args({{"--source", "nowhere"}}), 1,
       "The source folder 'nowhere' (--source) cannot be read: No such file"},
      {Args({{"--scheme", "ftp"}}), 1, "The scheme 'ftp' (--scheme) is neither http nor https."},
      {Args({{"--channel", "nightly"}}), 1,
       "The channel 'nightly' (--channel) is not one of stable, beta or dev."},
      {Args({}, {"--bootstrapper", "missing", "--bootstrapper-version", "1.0.0"}), 1,
       "The bootstrapper file 'missing' (--bootstrapper) cannot be opened: No such file or directory"},
      // The private key is never published, wherever it lies or whatever its name.
      {Args({{"--source", "keysrc"}, {"--key", "keysrc/k"}}), 1,
       "The key file 'keysrc/k' (--key) lies in the source folder 'keysrc' (--source), so the private key "
       "would be "
       "published with the package; keep it outside the source."},
      {Args({{"--source", "keysrc"}, {"--key", "photos/../keysrc/k"}}), 1,
       "(--key) lies in the source folder"},
      {Args({{"--source", "keysrc"}, {"--key", "keysrc-link.key"}}), 1, "(--key) lies in the source folder"},
      {Args({{"--source", "srclink"}, {"--key", "keysrc/k"}}), 1,
       "(--key) lies in the source folder 'srclink'"},
      {Args({{"--key", "tree/keys/k"}}), 1,
       "The key file 'tree/keys/k' (--key) lies in the output tree 'tree' (--out), so the private key would "
       "be "
       "published with the tree; keep it outside the tree."},
      {Args({{"--source", "secretsrc"}}), 1,
       "The file 'conf/notes.txt' of the source folder 'secretsrc' (--source) is a private key file, which "
       "publishing would make public; move it out of the source folder."},
      {Args({}, {"--bootstrapper", "k", "--bootstrapper-version", "9.0.0"}), 1,
       "The bootstrapper file 'k' (--bootstrapper) is a private key file, which publishing would make "
       "public; give "
       "the installer program."},
      // The runtime configuration destroys and publishes nothing.
      {Args({}, {"--runtime-config", "k"}), 1,
       "The runtime configuration file 'k' (--runtime-config) is the key file (--key), which writing it "
       "would "
       "destroy; give another --runtime-config."},
      {Args({}, {"--runtime-config", "./klink"}), 1, "(--runtime-config) is the key file (--key)"},
      {Args({}, {"--runtime-config", "src/runtime.json"}), 1,
       "The runtime configuration file 'src/runtime.json' (--runtime-config) lies in the source folder 'src' "
       "(--source), so it would be published as part of the package; give a --runtime-config outside the "
       "source."},
      {Args({}, {"--runtime-config", "tree/runtime.json"}), 1,
       "(--runtime-config) lies in the output tree 'tree' (--out), which is published as it is; give a "
       "--runtime-config outside the tree."},
      {Args({}, {"--runtime-config", "photos/cat.jpg"}), 1,
       "The runtime configuration file 'photos/cat.jpg' (--runtime-config) exists and is not a runtime "
       "configuration, which writing it would destroy; give a new file or an earlier runtime configuration."},
      {Args({}, {"--runtime-config", "photos"}), 1,
       "(--runtime-config) exists and is not a runtime configuration"},
      {Args({}, {"--runtime-config", "installer", "--bootstrapper", "installer", "--bootstrapper-version",
                 "1.0.0"}),
       1, "(--runtime-config) exists and is not a runtime configuration"},
      // Installers pinned to the tree's key find it by its id.
      {Args({}, {"--key-id", "other-id"}), 1,
       "The key id 'other-id' (--key-id) is not the id '" + std::string(Manifests::DefaultKeyId) +
           "' under which the configuration of the tree 'tree' (--out) lists this signing key; installers "
           "pinned to "
           "it would refuse this and every later release. Give --key-id " +
           std::string(Manifests::DefaultKeyId) + ", or --force to replace it."},
      // Releases no installer can take.
      {Args({}, {"--target-root", ".tolvar"}), 1,
       "The target root '.tolvar' (--target-root) lies in the folder .tolvar where installers keep their own "
       "state "
       "and which they never install into; give another --target-root."},
      {Args({}, {"--target-root", ".Tolvar/sub"}), 1,
       "The target root '.Tolvar/sub' (--target-root) lies in the folder"},
      {Args({{"--package", ".tolvar"}}), 1,
       "The target root '.tolvar' (--package, the target root by default) lies in the folder .tolvar"},
      {Args({{"--package", "my app"}}), 1,
       "The package name 'my app' (--package) holds a space, which its content keys cannot carry; give a "
       "name "
       "without white space, control characters, '%', '#', '?' or '\\'."},
      {Args({{"--package", " app"}}), 1, "The package name ' app' (--package) holds a space"},
      {Args({{"--package", "app "}}), 1, "The package name 'app ' (--package) holds a space"},
      {Args({{"--package", "app\xC2\xA0x"}}), 1, "(--package) holds white space"},
      {Args({{"--package", "a\tb"}}), 1, "(--package) holds a control character"},
      {Args({{"--package", "100%"}}), 1, "The package name '100%' (--package) holds '%'"},
      {Args({{"--package", "app#1"}}), 1, "(--package) holds '#'"},
      {Args({{"--package", "app?"}}), 1, "(--package) holds '?'"},
      {Args({{"--package", "a\\b"}}), 1, "(--package) holds '\\'"},
      {Args({{"--version", " 3.0.0"}}), 1,
       "The package version ' 3.0.0' (--version) is not a semantic version"},
      {Args({{"--seed-host", "http://127.0.0.1:1"}}), 1,
       "The seed host 'http://127.0.0.1:1' (--seed-host) carries a scheme; give the host alone, and the "
       "scheme "
       "with --scheme."},
      {Args({}, {"--seed-host", ""}), 1,
       "The seed host '' (--seed-host) is empty; give a host name or address, with :port when not the "
       "scheme's."},
      {Args({}, {"--seed-host", " "}), 1, "The seed host ' ' (--seed-host) is empty"},
      {Args({}, {"--seed-host", "cdn.example.com /x"}), 1,
       "The seed host 'cdn.example.com /x' (--seed-host) holds a space, which request URLs carry as it is; "
       "give the "
       "host name or address alone."},
      {Args({}, {"--mirror", "https://cdn.example.com"}), 1,
       "The mirror host 'https://cdn.example.com' (--mirror) carries a scheme"},
      {Args({{"--source", "spaced"}}), 1,
       "The file 'dir /x' of the source folder 'spaced' (--source) has a name that begins or ends with white "
       "space, "
       "which installers trim away; rename it."},
      {Args({{"--source", "twins"}}), 1,
       "The files 'notes.txt' and 'notes.txt ' of the source folder 'twins' (--source) become one path under "
       "installers' path rules, which would write both onto one file; rename one of them."},
      {Args({{"--source", "drive"}}), 1,
       "The file 'a:b' of the source folder 'drive' (--source) has a path that installers refuse"},
      // Manifests are JSON text: names that are not UTF-8 are found before any chunk is stored.
      {Args({{"--source", "latin1"}}), 1,
       "The file 'caf\\xE9.txt' of the source folder 'latin1' (--source) has a name that is not UTF-8 text, "
       "which "
       "package manifests cannot carry; rename it to UTF-8"},
      {Args({}, {"--target-root", "caf\xE9"}), 1,
       "The target root 'caf\\xE9' (--target-root) is not UTF-8 text, which manifests carry; give it in "
       "UTF-8."},
      {Args({}, {"--launch", "app/app", "--launch-arg", "--name=caf\xE9"}), 1,
       "The launch argument '--name=caf\\xE9' (--launch-arg) is not UTF-8 text"},
      // A runtime configuration that cannot be written is found before the tree is touched.
      {Args({}, {"--runtime-config", "photos/cat.jpg/runtime.json"}), 1,
       "The runtime configuration file 'photos/cat.jpg/runtime.json' (--runtime-config) cannot be written ("},
      {Args({}, {"--runtime-config", "photos/cat.jpg/new/runtime.json"}), 1,
       "); give a --runtime-config in a folder that can be made and written."},
      {Args({}, {"--runtime-config", "new/" + std::string(250, 'r')}), 1,
       "(--runtime-config) cannot be written ("},
      // A version is published once.
      {Args({{"--version", "2.0.0"}, {"--source", "src2"}}), 1,
       "The tree 'tree' (--out) already publishes version 2.0.0 of package app with other content (files, "
       "target "
       "root or chunk sizes), and installers that have that version would never take this one; raise "
       "--version."},
      {Args({{"--version", "2.0.0"}, {"--source", "src2"}}, {"--force"}), 1,
       "already publishes version 2.0.0 of package app with other content"},
      {Args({{"--version", "2.0.0"}}, {"--target-root", "elsewhere"}), 1,
       "already publishes version 2.0.0 of package app with other content"},
      {Args({}, {"--bootstrapper", "photos/cat.jpg", "--bootstrapper-version", "1.0.0"}), 1,
       "The tree 'tree' (--out) already publishes bootstrapper version 1.0.0 with other content, and "
       "installers "
       "that have that version would never take this one; raise --bootstrapper-version."},
  };
  // Covers the whole temporary folder, with keys, sources and photos as well as the tree. It is
  // taken once for all cases, since none of them may change anything; the first case that does is
  // named by its trace.
  const auto before = TolvarTest::SnapshotTree(dir_.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Only standard error is captured, so a refusal printed to standard output would not be found.
    auto run = RunTool(dir_.Path(), c.args, Shown::Err);
    EXPECT_EQ(run.ExitCode, c.exit_code) << run.Output;
    EXPECT_TRUE(Contains(run.Output, c.message)) << run.Output;
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(dir_.Path())), "");
  }
  // The same publication without the faults goes through.
  auto good = RunTool(dir_.Path(), Args({}));
  // Proves that the base command line is accepted, so the cases above were refused for their
  // changes and not for a fault they all share. It has to come after the loop because it changes
  // the tree.
  EXPECT_EQ(good.ExitCode, 0) << good.Output;
}

TEST_F(PublishRefusalTest, ForcePublishesARollbackAndANewKey) {
  // Sequence 1 is below the 2 the tree holds and would be refused without --force.
  auto rollback = RunTool(dir_.Path(), Args({{"--seq", "1"}, {"--version", "1.0.0"}}, {"--force"}));
  ASSERT_EQ(rollback.ExitCode, 0) << rollback.Output;
  // The sequence and version are those just published, so the other signing key is the only thing
  // that still needs --force.
  auto other_key = RunTool(dir_.Path(), Args({{"--key", "other.key"}, {"--seq", "1"}, {"--version", "1.0.0"}}, {"--force"}));
  ASSERT_EQ(other_key.ExitCode, 0) << other_key.Output;

  const std::string other_public = TolvarPublish::PublicKeyOf(dir_ / "other.key");
  // The configuration now has to verify with the new key alone, still under the default id.
  // Installers that pinned the old key no longer accept this tree, which is why replacing a key
  // needs --force.
  auto config = Crypto::ManifestTrust::LoadVerifiedConfig(
      Bytes(ReadFileText(dir_ / "tree" / Publishing::CdnKeys::ConfigManifestKey)),
      {{std::string(Manifests::DefaultKeyId), Crypto::Base64::Decode(other_public)}});
  auto release = Crypto::ManifestTrust::LoadVerifiedRelease(
      Bytes(ReadFileText(dir_ / "tree" / Publishing::CdnKeys::Release("stable"))),
      Crypto::ManifestSigning::ToKeyMap(config.PublicKeys));
  // The release document really went back from 2 to 1, so the rollback was carried out and not
  // just accepted.
  EXPECT_EQ(release.ReleaseSeq, 1);
  EXPECT_EQ(release.Packages.at(0).Version, "1.0.0");
  // Republishing the release the tree already holds is no replacement.
  auto again = RunTool(dir_.Path(), Args({{"--key", "other.key"}, {"--seq", "1"}, {"--version", "1.0.0"}}));
  // Run without --force: the key, sequence and version all match what the tree holds by now, so
  // none of the checks that --force lifts applies.
  EXPECT_EQ(again.ExitCode, 0) << again.Output;

  // The same key under another id is replaced with --force too.
  auto other_id = RunTool(dir_.Path(), Args({{"--key", "other.key"}, {"--seq", "2"}, {"--version", "1.0.0"}},
                                            {"--key-id", "renamed", "--force"}));
  // Sequence 2 is above the 1 in the tree and version 1.0.0 has unchanged content, so only the new
  // key id calls for --force here.
  ASSERT_EQ(other_id.ExitCode, 0) << other_id.Output;
  config = Crypto::ManifestTrust::LoadVerifiedConfig(
      Bytes(ReadFileText(dir_ / "tree" / Publishing::CdnKeys::ConfigManifestKey)),
      {{"renamed", Crypto::Base64::Decode(other_public)}});
  // The list of keys was replaced: the first entry carries the new id, under which the
  // configuration was also verified just above.
  EXPECT_EQ(config.PublicKeys.at(0).Id, "renamed");
}

// Installers compare versions ignoring letter case: a version spelled
// otherwise than the tree holds it is that version, and is refused naming
// the spelling the tree holds, whatever the content.
TEST_F(PublishRefusalTest, VersionsThatDifferInLetterCaseAreOneVersion) {
  // Publishes mixed-case spellings of a package version and a bootstrapper version as release 3.
  // The cases below offer the same versions in other letter case.
  auto first =
      RunTool(dir_.Path(), Args({{"--version", "3.0.0-RC1"}},
                                {"--bootstrapper", "installer", "--bootstrapper-version", "2.0.0-Beta"}));
  ASSERT_EQ(first.ExitCode, 0) << first.Output;
  const std::string package =
      "The tree 'tree' (--out) already publishes version 3.0.0-RC1 of package app, which installers take as "
      "the same "
      "version as 3.0.0-rc1 (--version) since they compare versions ignoring letter case; give --version "
      "3.0.0-RC1 "
      "for that version, or raise --version.";
  const std::string bootstrapper =
      "The tree 'tree' (--out) already publishes bootstrapper version 2.0.0-Beta, which installers take as "
      "the same "
      "version as 2.0.0-beta (--bootstrapper-version) since they compare versions ignoring letter case; give "
      "--bootstrapper-version 2.0.0-Beta for that version, or raise --bootstrapper-version.";
  // The package cases cover other content, the same content under a higher sequence, and the same
  // content under the same sequence 3, and all expect one message: the spelling decides before the
  // content does. The bootstrapper cases use the new package version 4.0.0, so that only the
  // bootstrapper version can be the reason for the refusal.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {Args({{"--seq", "4"}, {"--version", "3.0.0-rc1"}, {"--source", "src2"}}), package},
      {Args({{"--seq", "4"}, {"--version", "3.0.0-rc1"}}), package},
      {Args({{"--version", "3.0.0-rc1"}}), package},
      {Args({{"--seq", "4"}, {"--version", "4.0.0"}},
            {"--bootstrapper", "photos/cat.jpg", "--bootstrapper-version", "2.0.0-beta"}),
       bootstrapper},
      {Args({{"--seq", "4"}, {"--version", "4.0.0"}},
            {"--bootstrapper", "installer", "--bootstrapper-version", "2.0.0-BETA"}),
       "already publishes bootstrapper version 2.0.0-Beta, which installers take as the same version as "
       "2.0.0-BETA"},
  };
  const auto before = TolvarTest::SnapshotTree(dir_.Path());
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto run = RunTool(dir_.Path(), args, Shown::Err);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_TRUE(Contains(run.Output, message)) << run.Output;
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(dir_.Path())), "");
  }
  // The spelling the tree holds is that version again.
  auto again =
      RunTool(dir_.Path(), Args({{"--version", "3.0.0-RC1"}},
                                {"--bootstrapper", "installer", "--bootstrapper-version", "2.0.0-Beta"}));
  // Exactly the held spelling with the same content and sequence is an ordinary republication, so
  // the check does not lock a version that contains capital letters.
  EXPECT_EQ(again.ExitCode, 0) << again.Output;
}

// A run that fails after its checks, at any write into the tree, leaves each
// channel on the release it had: the channel's release is written last.
TEST_F(PublishRefusalTest, ARunThatFailsLeavesTheChannelOnItsRelease) {
  const fs::path release = dir_ / "tree" / Publishing::CdnKeys::Release("stable");
  // Kept as text and compared in full after each failed run, so any rewriting of the release
  // document shows, even one that keeps the sequence.
  const std::string held = ReadFileText(release);
  // The configuration and the bootstrapper manifest are the two documents that have to be written
  // before the release. Blocking each in turn stops the run at a different point.
  for (const std::string_view blocked :
       {Publishing::CdnKeys::ConfigManifestKey, std::string_view("stable/bootstrapper.json")}) {
    SCOPED_TRACE(blocked);
    // A folder with something in it where the document goes: writing it fails.
    const fs::path document = dir_ / "tree" / blocked;
    const std::string text = ReadFileText(document);
    fs::remove(document);
    WriteFileText(document / "inside", "x");
    // Asks for release 3, so the release document would change if the run got as far as writing
    // it.
    auto run = RunTool(dir_.Path(), Args({}, {"--bootstrapper", "installer", "--bootstrapper-version",
                                              "1.0.0", "--runtime-config", "runtime.json", "--force"}));
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_EQ(ReadFileText(release), held);
    // Puts the document back as it was, so the next round and the final run start from a whole
    // tree.
    fs::remove_all(document);
    WriteFileText(document, text);
  }
  auto run = RunTool(dir_.Path(), Args({}, {"--runtime-config", "runtime.json"}));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  // The counterpart to the checks in the loop: with nothing in the way, the same release 3 does
  // replace the document. Without this, a tool that never wrote the release would pass.
  EXPECT_NE(ReadFileText(release), held);
}

// As root every folder can be written: the refusal is shown to other users.
TEST_F(PublishRefusalTest, ARuntimeConfigurationInAFolderThatCannotBeWrittenIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::create_directories(dir_ / "locked");
  // Read and search permission without write: the folder can be entered and listed, but nothing
  // can be created in it.
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const auto before = TolvarTest::SnapshotTree(dir_.Path());
  // The second path needs a new folder inside the locked one, so the check has to look at the
  // nearest folder that exists, not only at the direct parent.
  for (const char* file : {"locked/runtime.json", "locked/new/runtime.json"}) {
    auto run = RunTool(dir_.Path(), Args({}, {"--runtime-config", file}), Shown::Err);
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "(--runtime-config) cannot be written (")) << run.Output;
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(dir_.Path())), "");
  }
  // Reached even when a check above has failed, since the loop uses EXPECT and not ASSERT, so the
  // folder does not stay locked.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
}

// What is already published may be published again unchanged: the release
// Names beside the control folder, or like the installer's own slots, are
// no part of it: releases into them are published.
TEST_F(PublishRefusalTest, TargetRootsBesideTheControlFolderArePublished) {
  // Raised for each target root, giving releases 3 to 6 with versions 3.0.0 to 6.0.0. Under one
  // version the second root would be refused, as a different target root counts as other content.
  int seq = 3;
  // Names that a careless check would catch: .tolvarx only begins like the control folder, and in
  // sub/.tolvar the name is not the first folder of the path. The refusal is meant for .tolvar
  // directly under the install root, in any letter case.
  for (const char* target_root : {".new", ".OLD/x", ".tolvarx", "sub/.tolvar"}) {
    SCOPED_TRACE(target_root);
    const std::string version = std::to_string(seq) + ".0.0";
    auto run = RunTool(dir_.Path(), Args({{"--seq", std::to_string(seq)}, {"--version", version}},
                                         {"--target-root", target_root}));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    ++seq;
  }
}

// the main job republishes, the same bootstrapper, and a runtime
// configuration written over the one an earlier publication wrote.
TEST_F(PublishRefusalTest, RepublishingTheSameContentIsAllowed) {
  const auto manifest = dir_ / "tree" / Publishing::CdnKeys::PackageManifest("app", "2.0.0");
  // Compared byte for byte after each republication. Releases name this manifest by its hash, so
  // even a change of formatting would break a release that refers to it.
  const std::string before = ReadFileText(manifest);
  const std::vector<std::string> same_bootstrapper = {"--bootstrapper", "installer", "--bootstrapper-version", "1.0.0"};
  auto same = RunTool(dir_.Path(), Args({{"--seq", "2"}, {"--version", "2.0.0"}}, same_bootstrapper));
  EXPECT_EQ(same.ExitCode, 0) << same.Output;
  EXPECT_EQ(ReadFileText(manifest), before);

  // What a run killed before its end left beside the runtime configuration goes with the next one.
  const fs::path left =
      dir_ / ("runtime.json" + std::string(Fs::AtomicFile::TempFileInfix) + Fs::NewGuidText());
  // Cut off in the middle of the JSON, as an interrupted write would leave it. The name follows
  // the pattern of the atomic writer's temporary files, the target's name, then the infix, then a
  // fresh identifier, which is how the next run can recognise it as a leftover of runtime.json.
  WriteFileText(left, "{\"SeedHosts\": [");
  // Sequence 3 with the unchanged version 2.0.0: a new release may name a package version the tree
  // already holds, as long as its content is the same.
  auto next = RunTool(dir_.Path(), Args({{"--version", "2.0.0"}}, {"--runtime-config", "runtime.json"}));
  ASSERT_EQ(next.ExitCode, 0) << next.Output;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ReadFileText(manifest), before);
  auto again = RunTool(dir_.Path(), Args({{"--seq", "4"}, {"--version", "4.0.0"}}, {"--runtime-config", "runtime.json"}));
  // The file runtime.json exists from the run before. It may be overwritten because it is itself a
  // runtime configuration, unlike photos/cat.jpg in the refusals; the check after this one
  // confirms that the result can still be read as one.
  EXPECT_EQ(again.ExitCode, 0) << again.Output;
  EXPECT_TRUE(Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(ReadFileText(dir_ / "runtime.json")));
}

}  // namespace
