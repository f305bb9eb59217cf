/*
 * Generates Ed25519 keys, derives public keys, signs and verifies through OpenSSL's EVP interface.
 * Each operation imports the raw key bytes into an EVP_PKEY held by a smart pointer, so OpenSSL
 * objects are freed on every exit, including a throw. Failed library calls end in
 * ThrowOpenSslFailure, whereas a signature that does not match is an ordinary false from Verify.
 * No state is kept here between calls apart from OpenSSL's own per-thread error queue.
 */
#include "engine/crypto/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Crypto {
namespace {

const unsigned char* Raw(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}
unsigned char* Raw(std::vector<std::byte>& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }

// Stateless deleters let unique_ptr call OpenSSL's free functions, which have to be used in place
// of delete.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The library's own reason, so a failure deep inside it stays diagnosable.
[[noreturn]] void ThrowOpenSslFailure(const char* operation) {
  // Takes the oldest queued error, then empties the queue so that leftovers are not reported as
  // the reason for a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = std::string("Ed25519 ") + operation + " failed";
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  throw Core::InvalidOperationException(std::move(message));
}

// Has to run before an import: OpenSSL receives a pointer and the fixed KeySize, not the span's
// length, so a shorter key would be read past its end.
void RequireKeySize(std::span<const std::byte> key, const char* what) {
  if (key.size() < Ed25519::KeySize) {
    throw Core::ArgumentException(std::string("An Ed25519 ") + what +
                                  " must be at least 32 bytes long, got " + std::to_string(key.size()));
  }
}

PkeyPtr ReadPrivateKey(std::span<const std::byte> private_key) {
  RequireKeySize(private_key, "private key");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Raw(private_key), Ed25519::KeySize));
  if (!key) ThrowOpenSslFailure("private key import");
  return key;
}

PkeyPtr ReadPublicKey(std::span<const std::byte> public_key) {
  RequireKeySize(public_key, "public key");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Raw(public_key), Ed25519::KeySize));
  if (!key) ThrowOpenSslFailure("public key import");
  return key;
}

std::vector<std::byte> RawPublicKey(EVP_PKEY* key) {
  std::vector<std::byte> out(Ed25519::KeySize);
  std::size_t length = out.size();
  // length goes in as the buffer's capacity and comes back as the number of bytes written, hence
  // the second check.
  if (EVP_PKEY_get_raw_public_key(key, Raw(out), &length) != 1 || length != Ed25519::KeySize) {
    ThrowOpenSslFailure("public key export");
  }
  return out;
}

MdCtxPtr NewContext() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) ThrowOpenSslFailure("context allocation");
  return ctx;
}

// OpenSSL is not documented to accept a null pointer for an empty message.
const unsigned char* MessagePointer(std::span<const std::byte> message) {
  // Static, so the returned pointer remains valid after the function ends. The byte is not part of
  // the message, because callers still pass a size of 0.
  static const unsigned char kEmpty = 0;
  return message.empty() ? &kEmpty : Raw(message);
}

}  // namespace

std::pair<std::vector<std::byte>, std::vector<std::byte>> Ed25519::GenerateKeyPair() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) ThrowOpenSslFailure("key generation");
  std::vector<std::byte> private_key(KeySize);
  std::size_t length = private_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), Raw(private_key), &length) != 1 || length != KeySize) {
    ThrowOpenSslFailure("private key export");
  }
  // The private key comes first and the public key second; both have the same type, so swapping
  // them would still compile.
  return {std::move(private_key), RawPublicKey(key.get())};
}

std::vector<std::byte> Ed25519::PublicKeyFromPrivate(std::span<const std::byte> private_key) {
  // The temporary key object lives until the full expression ends, so the raw pointer is valid
  // throughout the export.
  return RawPublicKey(ReadPrivateKey(private_key).get());
}

std::vector<std::byte> Ed25519::Sign(std::span<const std::byte> message,
                                     std::span<const std::byte> private_key) {
  PkeyPtr key = ReadPrivateKey(private_key);
  MdCtxPtr ctx = NewContext();
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest. For the same reason the message goes through the one-shot EVP_DigestSign
  // rather than in pieces.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    ThrowOpenSslFailure("signing");
  std::vector<std::byte> signature(SignatureSize);
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), Raw(signature), &length, MessagePointer(message), message.size()) != 1 ||
      length != SignatureSize) {
    ThrowOpenSslFailure("signing");
  }
  return signature;
}

bool Ed25519::Verify(std::span<const std::byte> message, std::span<const std::byte> signature,
                     std::span<const std::byte> public_key) {
  PkeyPtr key = ReadPublicKey(public_key);
  // A signature of the wrong length is simply not valid, so it gives false. The key is read first,
  // so an unusable key raises an error even then.
  if (signature.size() != SignatureSize) return false;
  MdCtxPtr ctx = NewContext();
  // Failing to set up the check says nothing about the signature, so it throws instead of
  // returning false.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ThrowOpenSslFailure("verification");
  }
  int verdict =
      EVP_DigestVerify(ctx.get(), Raw(signature), signature.size(), MessagePointer(message), message.size());
  // A rejected signature or key leaves reasons on the thread's error queue;
  // they describe no failure of ours.
  ERR_clear_error();
  // OpenSSL returns 1 only for a match; 0 and negative results both count as not verified, so a
  // plain truth test would be wrong.
  return verdict == 1;
}

}  // namespace TolvarExpress::Crypto
