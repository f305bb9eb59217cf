// Cost of trusting a manifest: the canonical form, Ed25519 verification, and
// the whole check (parse, canonicalise, verify) on release manifests of
// growing size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/crypto/ed25519.hpp"
#include "engine/crypto/json_canonicalizer.hpp"
#include "engine/crypto/manifest_signing.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace {

using namespace TolvarExpress;
using Bytes = std::vector<std::byte>;

// Signing and verification must use the same key pair: SignedRelease signs with this key, and the
// benchmarks that verify derive their public key from it. Being fixed, it also keeps the input the
// same from run to run, since Ed25519 signatures are deterministic.
const Bytes kPrivateKey(Crypto::Ed25519::KeySize, std::byte{5});

// A signed release manifest with `packages` package entries, as text.
std::string SignedRelease(int packages) {
  Manifests::ReleaseManifest m;
  m.SchemaVersion = 1;
  m.Channel = "stable";
  m.ReleaseSeq = 42;
  m.ReleaseId = "r42";
  m.CreatedAt = "2026-12-17T11:00:00Z";
  for (int i = 0; i < packages; ++i) {
    // The index varies the name, version, key and size: i = 3 gives "package-3", "1.2.3",
    // "pkgs/p3.json" and 4099.
    m.Packages.push_back(Manifests::PackageRef{
        "package-" + std::to_string(i),
        "1.2." + std::to_string(i),
        true,
        {"core", "runtime"},
        Manifests::ArtifactRef{"pkgs/p" + std::to_string(i) + ".json", std::string(64, 'e'), 4096 + i}});
  }
  // The key id "k1" has to match the entry in the key map that BM_LoadVerifiedRelease builds.
  return Manifests::TolvarJson::Serialize(Crypto::ManifestTrust::Sign(m, "k1", kPrivateKey));
}

void BM_CanonicalizeForSigning(benchmark::State& state) {
  const std::string text = SignedRelease(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crypto::JsonCanonicalizer::CanonicalizeForSigning(text, "signature"));
  }
  // The rate counts bytes of the signed input text, not of the canonical form produced from it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalizeForSigning)->Arg(1)->Arg(100)->Arg(10000);

void BM_Ed25519Verify(benchmark::State& state) {
  // At 64 bytes the curve arithmetic dominates; at 1 << 20 bytes (1 MiB) the time is mostly
  // SHA-512 over the message, as the curve work does not grow with its length.
  const Bytes message(static_cast<std::size_t>(state.range(0)), std::byte{1});
  const Bytes signature = Crypto::Ed25519::Sign(message, kPrivateKey);
  const Bytes public_key = Crypto::Ed25519::PublicKeyFromPrivate(kPrivateKey);
  for (auto _ : state) benchmark::DoNotOptimize(Crypto::Ed25519::Verify(message, signature, public_key));
}
BENCHMARK(BM_Ed25519Verify)->Arg(64)->Arg(1 << 20);

void BM_LoadVerifiedRelease(benchmark::State& state) {
  const std::string text = SignedRelease(static_cast<int>(state.range(0)));
  // The text is copied into a byte vector before the loop, which keeps the copy out of the timing.
  const Bytes bytes(reinterpret_cast<const std::byte*>(text.data()),
                    reinterpret_cast<const std::byte*>(text.data()) + text.size());
  const Crypto::KeyMap keys{{"k1", Crypto::Ed25519::PublicKeyFromPrivate(kPrivateKey)}};
  for (auto _ : state) benchmark::DoNotOptimize(Crypto::ManifestTrust::LoadVerifiedRelease(bytes, keys));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadVerifiedRelease)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
