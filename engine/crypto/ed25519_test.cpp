/*
 * Checks Ed25519 against published vectors, against freshly generated keys and against input that
 * must be turned down. The vectors are stored as hex text and decoded where a test needs bytes;
 * later tests borrow single entries from the same table by index, so its order matters to them.
 * Mismatched signatures and an undecodable curve point are expected as the answer false, while
 * keys that are too short are expected as exceptions. Tests share only that read-only table and
 * can run in any order.
 */
#include "engine/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Crypto {
namespace {

using Bytes = std::vector<std::byte>;

// Decodes two digits per byte, so "af82" gives 0xaf and 0x82. Comparing i + 1 with size() avoids
// the wrap-around that size() - 1 would have on an empty view, and it leaves a lone last digit
// out: "abc" gives just 0xab.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi takes a std::string, so each pair is copied out of the view before it is parsed in
    // base 16.
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies the characters as they are, with no terminator: "release 42" becomes 10 bytes.
Bytes Text(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// One known-answer case; every field except name is hex text for FromHex. secret is the bare
// 32-byte private key, without the public key appended.
struct Rfc8032Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  std::string message;
  const char* signature;
};

// RFC 8032 section 7.1.
const std::vector<Rfc8032Vector>& Rfc8032Vectors() {
  // Built on the first call and kept for the rest of the run, so references the tests hold into it
  // stay valid. Add new vectors at the end: tests pick entries 0 to 3 by position, and one expects
  // entry 3 to hold the 1023-byte message.
  static const std::vector<Rfc8032Vector> vectors = {
      {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24"
       "655141438e7a100b"},
      {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aee"
       "b00d291612bb0c00"},
      {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28d"
       "c027beceea1ec40a"},
      {"test1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
       "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
       "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
       "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
       "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
       "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
       "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
       "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
       "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
       "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
       "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
       "c60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fc"
       "d4f681e30a6"
       "ac00a9704a188a03"},
      {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce80e"
       "2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca1"
       "79c138ac17a"
       "d9bef1177331a704"},
  };
  return vectors;
}

// Deriving, signing and verifying are checked separately against the published values. Verify gets
// the published signature, not the one Sign has just made, so a mistake shared by both methods
// cannot cancel itself out.
TEST(Ed25519Test, Rfc8032VectorsDeriveSignAndVerifyAsPublished) {
  for (const auto& v : Rfc8032Vectors()) {
    // Names the vector in a failure report, since the same EXPECT lines run for each one.
    SCOPED_TRACE(v.name);
    const Bytes secret = FromHex(v.secret);
    const Bytes message = FromHex(v.message);
    const Bytes expected_signature = FromHex(v.signature);
    EXPECT_EQ(Ed25519::PublicKeyFromPrivate(secret), FromHex(v.public_key));
    EXPECT_EQ(Ed25519::Sign(message, secret), expected_signature);
    EXPECT_TRUE(Ed25519::Verify(message, expected_signature, FromHex(v.public_key)));
  }
  // The entry is named test1024, but its message has 1023 bytes. A line lost from the long literal
  // shows up here as a wrong length and not merely as a wrong signature.
  EXPECT_EQ(FromHex(Rfc8032Vectors()[3].message).size(), 1023u);
}

// Random keys have no known answer, so the pair is checked by its properties: sizes, the public
// half matching the private half, and a signature that verifies.
TEST(Ed25519Test, GeneratedPairSignsAndVerifies) {
  const auto [private_key, public_key] = Ed25519::GenerateKeyPair();
  // ASSERT ends the test on a wrong size, because the calls below would then fail for a less
  // obvious reason.
  ASSERT_EQ(private_key.size(), Ed25519::KeySize);
  ASSERT_EQ(public_key.size(), Ed25519::KeySize);
  EXPECT_EQ(Ed25519::PublicKeyFromPrivate(private_key), public_key);
  // A second pair must have another private key, which a constant source would fail. Two equal
  // 32-byte random keys are too unlikely to upset the test.
  EXPECT_NE(Ed25519::GenerateKeyPair().first, private_key);

  const Bytes message = Text("release 42");
  const Bytes signature = Ed25519::Sign(message, private_key);
  // Ed25519 derives its nonce from the key and the message. With a random nonce both signatures
  // would still verify, so only this comparison would notice.
  EXPECT_EQ(Ed25519::Sign(message, private_key), signature) << "signing is deterministic";
  EXPECT_TRUE(Ed25519::Verify(message, signature, public_key));
}

// Everything that must be the answer false rather than an error.
TEST(Ed25519Test, MismatchesVerifyFalse) {
  // Entry 2 has the two-byte message af82, so index 1 used below is its last byte.
  const auto& v = Rfc8032Vectors()[2];
  const Bytes message = FromHex(v.message);
  const Bytes signature = FromHex(v.signature);
  const Bytes public_key = FromHex(v.public_key);
  const Bytes other_key = FromHex(Rfc8032Vectors()[1].public_key);

  // Takes the bytes by value, so the original stays intact for the other cases. XOR inverts just
  // the bits in the mask: flip(message, 1, 0x01) turns af82 into af83. The index must lie inside
  // the vector.
  auto flip = [](Bytes bytes, std::size_t index, std::uint8_t mask) {
    bytes[index] ^= std::byte{mask};
    return bytes;
  };
  // Both are made from the genuine signature, so their length alone is wrong. The 65-byte one must
  // not be cut to 64, unlike keys that are too long.
  Bytes sig63(signature.begin(), signature.end() - 1);
  Bytes sig65 = signature;
  sig65.push_back(std::byte{0});

  struct Case {
    const char* name;
    Bytes message, signature, key;
  };
  // Each case changes one input of a triple that verifies, so a false result can be put down to
  // that change. Bytes 0 to 31 of a signature encode the point R and bytes 32 to 63 the number S,
  // so the two flipped bits hit one half each.
  const std::vector<Case> cases = {
      {"message bit flipped", flip(message, 1, 0x01), signature, public_key},
      {"message extended",
       [&] {
         // The message is const, so a copy is extended; the lambda is called on the spot and the
         // case stores the finished bytes.
         Bytes m = message;
         m.push_back(std::byte{0});
         return m;
       }(),
       signature, public_key},
      {"first signature bit flipped", message, flip(signature, 0, 0x01), public_key},
      {"last signature bit flipped", message, flip(signature, 63, 0x80), public_key},
      {"wrong key", message, signature, other_key},
      {"63-byte signature", message, sig63, public_key},
      {"65-byte signature", message, sig65, public_key},
      {"empty signature", message, Bytes{}, public_key},
      {"all-zero signature", message, Bytes(64, std::byte{0}), public_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519::Verify(c.message, c.signature, c.key));
  }
}

TEST(Ed25519Test, KeysShorterThan32BytesAreArgumentErrorsAndLongerOnesAreCut) {
  const auto& v = Rfc8032Vectors()[1];
  const Bytes secret = FromHex(v.secret);
  const Bytes public_key = FromHex(v.public_key);
  const Bytes message = FromHex(v.message);
  const Bytes signature = FromHex(v.signature);
  // 31 bytes is the greatest length that must still be refused.
  const Bytes short_secret(secret.begin(), secret.end() - 1);
  const Bytes short_public(public_key.begin(), public_key.end() - 1);

  EXPECT_THROW(Ed25519::PublicKeyFromPrivate(short_secret), Core::ArgumentException);
  EXPECT_THROW(Ed25519::Sign(message, short_secret), Core::ArgumentException);
  // Empty input is tried besides the 31-byte key because an empty vector may hand over a null data
  // pointer.
  EXPECT_THROW(Ed25519::Sign(message, Bytes{}), Core::ArgumentException);
  EXPECT_THROW(Ed25519::Verify(message, signature, short_public), Core::ArgumentException);
  EXPECT_THROW(Ed25519::Verify(message, signature, Bytes{}), Core::ArgumentException);

  Bytes long_secret = secret;
  // The extra bytes are not zero, so using them would change the result: this 35-byte key must act
  // exactly like its first 32 bytes.
  long_secret.insert(long_secret.end(), {std::byte{1}, std::byte{2}, std::byte{3}});
  Bytes long_public = public_key;
  long_public.insert(long_public.end(), {std::byte{9}, std::byte{9}});
  EXPECT_EQ(Ed25519::PublicKeyFromPrivate(long_secret), public_key);
  EXPECT_EQ(Ed25519::Sign(message, long_secret), signature);
  EXPECT_TRUE(Ed25519::Verify(message, signature, long_public));
}

// 32 bytes that decode to no point of the curve (y = 2 has no x) are taken
// as a key and can never verify: the answer is false, not an error.
TEST(Ed25519Test, PublicKeyOffTheCurveVerifiesFalse) {
  // A public key is y in little-endian order with the sign of x in the top bit, so 2 in byte 0 and
  // zeros after it mean y = 2 with sign 0.
  Bytes off_curve(32, std::byte{0});
  off_curve[0] = std::byte{2};
  const auto& v = Rfc8032Vectors()[0];
  // Starts as true, so the last check passes only if Verify really returned false; an exception
  // would leave it unchanged.
  bool verdict = true;
  EXPECT_NO_THROW(verdict = Ed25519::Verify(FromHex(v.message), FromHex(v.signature), off_curve));
  EXPECT_FALSE(verdict);
}

}  // namespace
}  // namespace TolvarExpress::Crypto
