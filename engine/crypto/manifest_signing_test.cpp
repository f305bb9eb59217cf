/*
 * Checks manifest signing from end to end: what an envelope contains, which changes to a text
 * break its signature, in what order Verify makes its tests, and how key entries become a key map.
 * A fixture signs one small manifest with a fixed key, and its tests vary the text, the envelope
 * or the keys around that good combination. Tables of cases state the expected verdict, while
 * errors that must escape are checked apart from them.
 */
#include "engine/crypto/manifest_signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/crypto/ed25519.hpp"
#include "engine/manifests/manifest_texts.hpp"

namespace TolvarExpress::Crypto {
namespace {

using Manifests::PublicKeyEntry;
using Manifests::SignatureEnvelope;
using Bytes = std::vector<std::byte>;

// A private key of 32 equal bytes. Ed25519 takes any 32 bytes as a private key, so fixed fills
// give keys that are the same in each run.
Bytes Seed(std::uint8_t fill) { return Bytes(Ed25519::KeySize, std::byte{fill}); }

// Joins the fields without JSON escaping, so it suits only values free of quotes and backslashes,
// such as the id k1 and Base64 text.
std::string EnvelopeJson(const SignatureEnvelope& e) {
  return R"({"keyId":")" + e.KeyId + R"(","alg":")" + e.Alg + R"(","sig":")" + e.Sig + R"("})";
}

// Replaces every "SIG" in the template with the envelope's JSON.
std::string With(std::string text, const SignatureEnvelope& envelope) {
  for (auto at = text.find("SIG"); at != std::string::npos; at = text.find("SIG", at)) {
    text.replace(at, 3, EnvelopeJson(envelope));
  }
  return text;
}

// Holds one valid combination of key, text and envelope. A new fixture is made for each test, but
// fixed input and deterministic signing give the same envelope every time.
class ManifestSigningTest : public ::testing::Test {
 protected:
  const Bytes private_key_ = Seed(7);
  // Derived from the same seed as private_key_, so signatures made under the id k1 verify with
  // this map.
  const KeyMap keys_{{"k1", Ed25519::PublicKeyFromPrivate(Seed(7))}};
  // The inner member called signature has the name that is dropped at the root. Being nested, it
  // must stay covered, and the scope cases change and remove it.
  const std::string unsigned_text_ =
      R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}]})";
  // Must stay after private_key_ and unsigned_text_: members are initialised in declaration order
  // and this one reads both.
  const SignatureEnvelope envelope_ = ManifestSigning::Sign(unsigned_text_, "k1", private_key_);
};

TEST_F(ManifestSigningTest, SignMakesAnEd25519EnvelopeOverTheCanonicalBytes) {
  EXPECT_EQ(envelope_.KeyId, "k1");
  EXPECT_EQ(envelope_.Alg, Manifests::SignatureAlgorithm);
  // 64 bytes are 21 groups of three and one byte over, so padded Base64 has 22 groups of four
  // characters, 88 in all.
  EXPECT_EQ(envelope_.Sig.size(), 88u);
  const Bytes signature = Base64::Decode(envelope_.Sig);
  // Written out by hand and passed to Ed25519 directly, so the test does not rely on the
  // canonicalizer to check itself. The members are sorted at both levels, which moves extra before
  // name and schemaVersion to the end.
  const std::string canonical =
      R"({"channel":"stable","notes":"a/b","packages":[{"extra":{"signature":"inner"},"name":"app"}],"schemaVersion":1})";
  Bytes canonical_bytes;
  for (char c : canonical) canonical_bytes.push_back(static_cast<std::byte>(c));
  EXPECT_TRUE(Ed25519::Verify(canonical_bytes, signature, keys_.at("k1")));

  // A signature member already in the text is not signed over.
  EXPECT_EQ(ManifestSigning::Sign(With(R"({"signature":SIG,)" + unsigned_text_.substr(1), envelope_), "k1",
                                  private_key_),
            envelope_);

  // The first three fail while the canonical bytes are made, before the key is used. The last has
  // a good text and fails because its key is one byte short.
  EXPECT_THROW(ManifestSigning::Sign(R"({"a":1,"a":2})", "k1", private_key_), Core::JsonException);
  EXPECT_THROW(ManifestSigning::Sign("{", "k1", private_key_), Core::JsonException);
  EXPECT_THROW(ManifestSigning::Sign("null", "k1", private_key_), Core::ArgumentException);
  EXPECT_THROW(ManifestSigning::Sign(unsigned_text_, "k1", Bytes(31)), Core::ArgumentException);
}

// What the signature covers: the document's content, not the sender's layout.
TEST_F(ManifestSigningTest, SignatureScope) {
  // The text may contain the placeholder SIG, which With fills in just before the check.
  struct Case {
    const char* name;
    std::string text;
    bool verifies;
  };
  // The cases down to the re-escaped one alter only layout, order or escapes and must verify. From
  // the number case on the content differs: 1.0 equals 1 in value, but number text is signed as
  // received. A repeated member fails even when both values are the same, because such a document
  // has no canonical form.
  const std::vector<Case> cases = {
      {"as signed, no signature member", unsigned_text_, true},
      {"signature member last",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"signature":SIG})",
       true},
      {"signature member first",
       R"({"signature":SIG,"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}]})",
       true},
      {"members reordered at every depth",
       R"({"packages":[{"extra":{"signature":"inner"},"name":"app"}],"signature":SIG,"notes":"a/b","channel":"stable","schemaVersion":1})",
       true},
      {"re-indented",
       "{\n  \"schemaVersion\": 1,\n  \"channel\": \"stable\",\n  \"notes\": \"a/b\",\n  \"packages\": [\n   "
       " {\n"
       "      \"name\": \"app\",\n      \"extra\": { \"signature\": \"inner\" }\n    }\n  ],\n  "
       "\"signature\": SIG\n}\n",
       true},
      {"re-escaped strings and names",
       R"({"schemaVersion":1,"\u0063hannel":"\u0073table","notes":"a\/b","packages":[{"name":"\u0061pp","extra":{"signature":"inner"}}],"signature":SIG})",
       true},
      {"number 1 written as 1.0",
       R"({"schemaVersion":1.0,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"signature":SIG})",
       false},
      {"member added",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"mirror":"x","signature":SIG})",
       false},
      {"nested member named like the signature member changed",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"other"}}],"signature":SIG})",
       false},
      {"nested member named like the signature member removed",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{}}],"signature":SIG})",
       false},
      {"value changed",
       R"({"schemaVersion":1,"channel":"beta","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"signature":SIG})",
       false},
      {"duplicate member appended",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"signature":SIG,"channel":"beta"})",
       false},
      {"duplicate of the same value appended",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"signature":SIG,"channel":"stable"})",
       false},
      {"nested duplicate appended",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"},"name":"evil"}],"signature":SIG})",
       false},
      {"signature member duplicated",
       R"({"schemaVersion":1,"channel":"stable","notes":"a/b","packages":[{"name":"app","extra":{"signature":"inner"}}],"signature":SIG,"signature":SIG})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verify takes the envelope as an argument and does not read it from the text. The embedded
    // copy therefore tests only that the root member is left out of the signed bytes.
    EXPECT_EQ(ManifestSigning::Verify(With(c.text, envelope_), envelope_, keys_), c.verifies);
  }
}

// Signed bytes that hold a duplicate cover two values where readers see one:
// even a genuine signature over such bytes does not verify.
TEST_F(ManifestSigningTest, DocumentsWithDuplicateMembersNeverVerify) {
  const std::string text = R"({"channel":"stable","channel":"beta"})";
  Bytes signed_bytes;
  for (char c : text) signed_bytes.push_back(static_cast<std::byte>(c));
  // Signs the raw bytes with Ed25519 directly, because ManifestSigning::Sign would throw on the
  // repeated channel. The envelope is otherwise acceptable, so the duplicate is what makes Verify
  // answer false.
  const SignatureEnvelope envelope{"k1", std::string(Manifests::SignatureAlgorithm),
                                   Base64::Encode(Ed25519::Sign(signed_bytes, private_key_))};
  EXPECT_FALSE(ManifestSigning::Verify(text, envelope, keys_));
}

// Each test in order; the first that fails gives false, so a later test that
// would raise an error is never reached.
TEST_F(ManifestSigningTest, VerifyGates) {
  // Edits a copy of the good envelope, so the other fields keep values that pass and the verdict
  // depends on the edited one.
  auto altered = [&](auto change) {
    SignatureEnvelope e = envelope_;
    change(e);
    return std::optional<SignatureEnvelope>(e);
  };
  // 63 bytes encode to valid Base64, so this signature passes the decoding step and is turned down
  // by Ed25519::Verify.
  Bytes short_sig = Base64::Decode(envelope_.Sig);
  short_sig.pop_back();
  // A 31-byte key under the known id makes Ed25519::Verify throw when it is reached. A case that
  // uses it and still gets false shows that an earlier test ended the call.
  const KeyMap short_key{{"k1", Bytes(31)}};
  // Breaks off after a colon, so parsing it throws. It shows in the same way which tests run
  // before the text is read.
  const std::string malformed = R"({"schemaVersion":)";

  struct Case {
    const char* name;
    std::string text;
    std::optional<SignatureEnvelope> envelope;
    KeyMap keys;
    bool verifies;
  };
  // Apart from the first case, each one must fail at some test and give false. Those that add the
  // malformed text or the short key also pin the order: were the tests swapped, an exception would
  // replace the verdict.
  const std::vector<Case> cases = {
      {"all tests hold", unsigned_text_, envelope_, keys_, true},
      {"no envelope", unsigned_text_, std::nullopt, keys_, false},
      {"no envelope, malformed text", malformed, std::nullopt, keys_, false},
      {"algorithm in other letter case", unsigned_text_, altered([](auto& e) { e.Alg = "Ed25519"; }), keys_,
       false},
      {"empty algorithm", unsigned_text_, altered([](auto& e) { e.Alg.clear(); }), keys_, false},
      {"other algorithm before a short key", unsigned_text_, altered([](auto& e) { e.Alg = "rsa"; }),
       short_key, false},
      {"unknown key id", unsigned_text_, altered([](auto& e) { e.KeyId = "k2"; }), keys_, false},
      {"key id in other letter case", unsigned_text_, altered([](auto& e) { e.KeyId = "K1"; }), keys_, false},
      {"empty key map", unsigned_text_, envelope_, KeyMap{}, false},
      {"unknown key id, malformed text", malformed, altered([](auto& e) { e.KeyId = "k2"; }), keys_, false},
      {"signature not Base64", unsigned_text_, altered([](auto& e) { e.Sig = "not base64!"; }), keys_, false},
      {"signature without padding", unsigned_text_, altered([](auto& e) {
         // The Base64 of 64 bytes ends in two '=' characters; removing both leaves 86 characters,
         // which must not decode.
         e.Sig.pop_back();
         e.Sig.pop_back();
       }),
       keys_, false},
      {"signature not Base64, malformed text", malformed, altered([](auto& e) { e.Sig = "%%%%"; }), keys_,
       false},
      {"signature 63 bytes", unsigned_text_, altered([&](auto& e) { e.Sig = Base64::Encode(short_sig); }),
       keys_, false},
      {"signature of another text", unsigned_text_,
       std::optional(ManifestSigning::Sign(R"({"schemaVersion":2})", "k1", private_key_)), keys_, false},
      {"signed by another key", unsigned_text_,
       std::optional(ManifestSigning::Sign(unsigned_text_, "k1", Seed(8))), keys_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ManifestSigning::Verify(c.text, c.envelope, c.keys), c.verifies);
  }

  // The counterpart of the cases above: with a good envelope nothing stops the call early, so the
  // same malformed text and short key now raise their errors.
  EXPECT_THROW(ManifestSigning::Verify(malformed, envelope_, keys_), Core::JsonException);
  EXPECT_THROW(ManifestSigning::Verify(unsigned_text_, envelope_, short_key), Core::ArgumentException);
}

TEST(ManifestSigningKeyMapTest, KeepsTheLastEntryOfEachIdOfTheRightAlgorithm) {
  const std::string alg(Manifests::SignatureAlgorithm);
  const Bytes key1 = Ed25519::PublicKeyFromPrivate(Seed(1));
  const Bytes key2 = Ed25519::PublicKeyFromPrivate(Seed(2));
  // Id a occurs twice with different keys, so the result shows which one wins, and A tests that
  // ids are case-sensitive. Entry c has a key that is not Base64 and must be skipped without an
  // error, because its algorithm is ruled out first.
  const std::vector<PublicKeyEntry> entries = {
      {"a", alg, Base64::Encode(key1)},  {"b", "Ed25519", Base64::Encode(key1)},
      {"c", "rsa", "not base64 at all"}, {"d", "", Base64::Encode(key1)},
      {"A", alg, Base64::Encode(key2)},  {"a", alg, Base64::Encode(key2)},
  };
  const KeyMap keys = ManifestSigning::ToKeyMap(entries);
  // Comparing whole maps also proves that b, c and d left nothing behind.
  EXPECT_EQ(keys, (KeyMap{{"A", key2}, {"a", key2}}));
  EXPECT_TRUE(ManifestSigning::ToKeyMap({}).empty());
}

TEST(ManifestSigningKeyMapTest, BadBase64OfTheRightAlgorithmFailsTheWholeMap) {
  const std::string alg(Manifests::SignatureAlgorithm);
  const Bytes key = Ed25519::PublicKeyFromPrivate(Seed(1));
  // Four ways to be invalid: characters outside the alphabet, a length that is not a multiple of
  // four, padding in the middle, and a leading space before an otherwise good key.
  for (const std::string& bad :
       std::vector<std::string>{"%%%%", "AAA", "AA==AA==", " " + Base64::Encode(key)}) {
    SCOPED_TRACE(bad);
    // The good entry comes first, so one key has already been stored when the bad one is decoded.
    // The exception must still reach the caller in place of a map holding only a.
    const std::vector<PublicKeyEntry> entries = {{"a", alg, Base64::Encode(key)}, {"b", alg, bad}};
    EXPECT_THROW(ManifestSigning::ToKeyMap(entries), Core::FormatException);
  }
}

}  // namespace
}  // namespace TolvarExpress::Crypto
