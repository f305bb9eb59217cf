/*
 * Runs the same checks on each manifest kind through a typed suite. Kind<M> supplies a filled
 * sample, the loader, the expected detail and a member name, while the fixture supplies a fixed
 * key pair and the check for a refusal. The tests sign a sample, serialise it, and load either
 * that text or an altered form of it. A further manifest kind needs its own Kind specialisation
 * and an entry in ManifestKinds.
 */
#include "engine/crypto/manifest_trust.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/ed25519.hpp"
#include "engine/manifests/json_names.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace TolvarExpress::Crypto {
namespace {

using namespace TolvarExpress::Manifests;
using Bytes = std::vector<std::byte>;

// Copies the characters one to one without checking them, so a test can also pass bytes that are
// not valid UTF-8.
Bytes Utf8(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// One populated manifest per kind, its loader, its detail text and a string
// member a tamperer could repeat.
template <class M>
struct Kind;

template <>
struct Kind<ReleaseManifest> {
  static ReleaseManifest Sample() {
    ReleaseManifest m;
    m.SchemaVersion = 1;
    m.Channel = "stable";
    // This is 2^53 + 1. A reader going through a double would yield 9007199254740992, and the
    // equality checks after loading would fail.
    m.ReleaseSeq = 9007199254740993;  // not exact as a double
    m.ReleaseId = "r-2026.12";
    m.CreatedAt = "2026-12-17T11:00:00Z";
    m.Packages = {
        PackageRef{"app", "1.2.3", true, {"core"}, ArtifactRef{"pkgs/app.json", std::string(64, 'a'), 512}}};
    // The size 5000000000 is above 4294967295, so it would not survive a round trip through a
    // 32-bit field.
    m.MacApp = MonolithRef{ArtifactRef{"apps/app.zip", std::string(64, 'b'), 5000000000}, "App.app", "1.2.3"};
    // The last argument mixes a non-ASCII letter, a slash and quotation marks, so signing and
    // loading must agree on text that needs care in JSON.
    m.MacLaunch = LaunchSpec{"App.app", {"--from", "bootstrapper", "é/\"x\""}, std::nullopt};
    return m;
  }
  static ReleaseManifest Load(const Bytes& bytes, const KeyMap& keys) {
    return ManifestTrust::LoadVerifiedRelease(bytes, keys);
  }
  static constexpr std::string_view Detail = ReleaseSignatureDetail;
  static constexpr std::string_view StringMember = JsonNames::Channel;
};

template <>
struct Kind<ConfigManifest> {
  static ConfigManifest Sample() {
    ConfigManifest m;
    m.SchemaVersion = 1;
    // One mirror has a list in its second field and the other has none, so both states of that
    // optional pass through signing and loading.
    m.Mirrors = {MirrorEntry{"cdn1.example.test", std::vector<std::string>{"eu", "*"}, 1, "https"},
                 MirrorEntry{"cdn2.example.test", std::nullopt, 0, "http"}};
    m.Channels.Set("stable", "stable/release.json");
    m.Channels.Set("beta", "beta/release.json");
    // This key is only manifest content. The tests verify with the key map they pass to the
    // loader, not with the keys listed in the sample.
    m.PublicKeys = {PublicKeyEntry{"k1", std::string(SignatureAlgorithm), std::string(43, 'A') + "="}};
    m.MinBootstrapper = "1.0.0";
    return m;
  }
  static ConfigManifest Load(const Bytes& bytes, const KeyMap& keys) {
    return ManifestTrust::LoadVerifiedConfig(bytes, keys);
  }
  static constexpr std::string_view Detail = ConfigSignatureDetail;
  static constexpr std::string_view StringMember = JsonNames::MinBootstrapper;
};

template <>
struct Kind<BootstrapperManifest> {
  static BootstrapperManifest Sample() {
    BootstrapperManifest m;
    m.SchemaVersion = 1;
    m.Channel = "stable";
    m.Seq = 4;
    m.Version = "2.0.0-rc.1+build.5";
    m.CreatedAt = "2026-12-17T11:00:00Z";
    m.Full = ArtifactRef{"boot/full.bin", std::string(64, 'c'), 1234};
    m.MacFull = ArtifactRef{"boot/mac.zip", std::string(64, 'd'), 4321};
    return m;
  }
  static BootstrapperManifest Load(const Bytes& bytes, const KeyMap& keys) {
    return ManifestTrust::LoadVerifiedBootstrapper(bytes, keys);
  }
  static constexpr std::string_view Detail = BootstrapperSignatureDetail;
  static constexpr std::string_view StringMember = JsonNames::Channel;
};

template <class M>
class ManifestTrustTest : public ::testing::Test {
 protected:
  using K = Kind<M>;

  // The three members build on each other and are initialised in the order declared: private key,
  // public key, then map. Reordering them would read a member before it is constructed.
  const Bytes private_key_ = Bytes(Ed25519::KeySize, std::byte{3});
  const Bytes public_key_ = Ed25519::PublicKeyFromPrivate(private_key_);
  const KeyMap keys_{{"release-key", public_key_}};

  // Loading must fail with the kind's signature error.
  void ExpectRefused(const Bytes& bytes, const KeyMap& keys) {
    // Only the signature exception is caught. A load that returns reaches ADD_FAILURE, and another
    // exception type leaves the helper and fails the test. The full message is compared, so a
    // loader using another kind's detail is noticed too.
    try {
      K::Load(bytes, keys);
      ADD_FAILURE() << "loaded";
    } catch (const Abstractions::SignatureVerificationException& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(Abstractions::SignatureFailedPrefix) + std::string(K::Detail));
    }
  }
};

using ManifestKinds = ::testing::Types<ReleaseManifest, ConfigManifest, BootstrapperManifest>;
TYPED_TEST_SUITE(ManifestTrustTest, ManifestKinds);

TYPED_TEST(ManifestTrustTest, SignedAndSerializedManifestLoadsWithTheSignersKey) {
  using K = typename TestFixture::K;
  const TypeParam original = K::Sample();
  const TypeParam signed_manifest = ManifestTrust::Sign(original, "release-key", this->private_key_);

  EXPECT_EQ(original, K::Sample()) << "the given manifest is not changed";
  ASSERT_TRUE(signed_manifest.Signature.has_value());
  EXPECT_EQ(signed_manifest.Signature->KeyId, "release-key");
  EXPECT_EQ(signed_manifest.Signature->Alg, SignatureAlgorithm);
  // Removing the envelope must give back the original, which shows that signing changes nothing
  // else in the record.
  TypeParam without_signature = signed_manifest;
  without_signature.Signature.reset();
  EXPECT_EQ(without_signature, original);

  const Bytes compact = Utf8(TolvarJson::Serialize(signed_manifest));
  EXPECT_EQ(K::Load(compact, this->keys_), signed_manifest);
  // The signature was made over the compact text, yet the pretty form has to load as well: layout
  // alone must not break it.
  EXPECT_EQ(K::Load(Utf8(TolvarJson::SerializePretty(signed_manifest)), this->keys_), signed_manifest);

  // The right key under another id.
  this->ExpectRefused(compact, KeyMap{{"other-id", this->public_key_}});
  // With no keys there is nothing to verify against, and that must count as a refusal rather than
  // a pass.
  this->ExpectRefused(compact, KeyMap{});
}

TYPED_TEST(ManifestTrustTest, ResigningReplacesTheSignature) {
  using K = typename TestFixture::K;
  const TypeParam first = ManifestTrust::Sign(K::Sample(), "release-key", this->private_key_);
  const Bytes new_private(Ed25519::KeySize, std::byte{4});
  // The input already carries a signature by another key. If the new signature had covered that
  // old envelope, the load below would fail, because the text now holds only the new one.
  const TypeParam second = ManifestTrust::Sign(first, "new-key", new_private);

  ASSERT_TRUE(second.Signature.has_value());
  EXPECT_EQ(second.Signature->KeyId, "new-key");
  const Bytes text = Utf8(TolvarJson::Serialize(second));
  EXPECT_EQ(K::Load(text, KeyMap{{"new-key", Ed25519::PublicKeyFromPrivate(new_private)}}), second);
  // The fixture's map knows only "release-key", so the earlier signer's key no longer opens the
  // re-signed text.
  this->ExpectRefused(text, this->keys_);
}

TYPED_TEST(ManifestTrustTest, RefusesWhatItCannotTrust) {
  using K = typename TestFixture::K;
  const TypeParam signed_manifest = ManifestTrust::Sign(K::Sample(), "release-key", this->private_key_);
  // The text ends with the object's closing brace. Dropping that last character lets the cases
  // below append a member and close the object again, or leaves it cut off as malformed JSON.
  const std::string text = TolvarJson::Serialize(signed_manifest);
  const std::string member = "\"" + std::string(K::StringMember) + "\"";

  // Unsigned.
  this->ExpectRefused(Utf8(TolvarJson::Serialize(K::Sample())), this->keys_);
  // The literal null has no signature either.
  this->ExpectRefused(Utf8("null"), this->keys_);
  // A member no record declares, added after signing: the record reads the
  // same, the received text does not verify.
  this->ExpectRefused(Utf8(text.substr(0, text.size() - 1) + R"(,"injected":{"a":[1]}})"), this->keys_);
  // A repeated member: the reader would take the appended value.
  const std::string repeated = text.substr(0, text.size() - 1) + "," + member + R"(:"tampered"})";
  // Shows that the reader takes the repeated member without throwing and gives something other
  // than the signed manifest. So it falls to the signature check to stop this text.
  EXPECT_NE(TolvarJson::Deserialize<TypeParam>(repeated), signed_manifest);
  this->ExpectRefused(Utf8(repeated), this->keys_);
  // An envelope of another algorithm.
  TypeParam other_alg = signed_manifest;
  // Only the algorithm name changes; the rest of the envelope is still the genuine one, so the
  // refusal must come from the name.
  other_alg.Signature->Alg = "ED25519";
  this->ExpectRefused(Utf8(TolvarJson::Serialize(other_alg)), this->keys_);

  // Malformed JSON is the reader's error, raised before any signature check.
  EXPECT_THROW(K::Load(Utf8(text.substr(0, text.size() - 1)), KeyMap{}), Core::JsonException);
  // The byte 0xFF cannot occur in UTF-8. The empty key map matters here: had the signature been
  // checked first, the result would be a signature error instead of a JsonException.
  EXPECT_THROW(K::Load(Utf8("\xff"), KeyMap{}), Core::JsonException);
  // An empty body is empty text, as malformed as any other.
  EXPECT_THROW(K::Load(Bytes{}, this->keys_), Core::JsonException);
  // A key the signature library rejects.
  EXPECT_THROW(K::Load(Utf8(text), KeyMap{{"release-key", Bytes(16)}}), Core::ArgumentException);
}

}  // namespace
}  // namespace TolvarExpress::Crypto
