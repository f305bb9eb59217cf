#pragma once
// The member names of every document this system writes and reads: one text
// per property name, shared by every type that has a property of that name
// (whatever its value type there), matched exactly (case-sensitive) when
// reading. A name is the property's name with its first letter in lower case.
// These texts are part of the document formats and of the signed bytes of
// manifests: never change one.

#include <string_view>

namespace TolvarExpress::Manifests {

namespace JsonNames {
inline constexpr std::string_view Alg = "alg";
inline constexpr std::string_view AppName = "appName";
inline constexpr std::string_view Args = "args";
inline constexpr std::string_view Artifact = "artifact";
inline constexpr std::string_view Bin = "bin";
inline constexpr std::string_view Bootstrapper = "bootstrapper";
inline constexpr std::string_view BootstrapperFileName = "bootstrapperFileName";
inline constexpr std::string_view BootstrapperVersion = "bootstrapperVersion";
inline constexpr std::string_view BundleName = "bundleName";
inline constexpr std::string_view Channel = "channel";
inline constexpr std::string_view Channels = "channels";
inline constexpr std::string_view Chunk = "chunk";
inline constexpr std::string_view Chunks = "chunks";
inline constexpr std::string_view CreatedAt = "createdAt";
inline constexpr std::string_view DefaultChannel = "defaultChannel";
inline constexpr std::string_view Deps = "deps";
inline constexpr std::string_view Exec = "exec";
inline constexpr std::string_view Files = "files";
inline constexpr std::string_view Full = "full";
inline constexpr std::string_view Hash = "hash";
inline constexpr std::string_view Hooks = "hooks";
inline constexpr std::string_view Host = "host";
inline constexpr std::string_view Id = "id";
inline constexpr std::string_view Key = "key";
inline constexpr std::string_view KeyId = "keyId";
inline constexpr std::string_view Kind = "kind";
inline constexpr std::string_view Launch = "launch";
inline constexpr std::string_view Length = "length";
inline constexpr std::string_view MacApp = "macApp";
inline constexpr std::string_view MacFull = "macFull";
inline constexpr std::string_view MacLaunch = "macLaunch";
inline constexpr std::string_view Manifest = "manifest";
inline constexpr std::string_view ManifestHash = "manifestHash";
inline constexpr std::string_view MinBootstrapper = "minBootstrapper";
inline constexpr std::string_view Mirrors = "mirrors";
inline constexpr std::string_view Name = "name";
inline constexpr std::string_view Offset = "offset";
inline constexpr std::string_view Origin = "origin";
inline constexpr std::string_view Override = "override";
inline constexpr std::string_view Packages = "packages";
inline constexpr std::string_view Path = "path";
inline constexpr std::string_view PinnedKeys = "pinnedKeys";
inline constexpr std::string_view Priority = "priority";
inline constexpr std::string_view PublicKey = "publicKey";
inline constexpr std::string_view PublicKeys = "publicKeys";
inline constexpr std::string_view Query = "query";
inline constexpr std::string_view Regions = "regions";
inline constexpr std::string_view ReleaseId = "releaseId";
inline constexpr std::string_view ReleaseSeq = "releaseSeq";
inline constexpr std::string_view Required = "required";
inline constexpr std::string_view SchemaVersion = "schemaVersion";
inline constexpr std::string_view Scheme = "scheme";
inline constexpr std::string_view SeedHosts = "seedHosts";
inline constexpr std::string_view Seq = "seq";
inline constexpr std::string_view Sig = "sig";
inline constexpr std::string_view Signature = "signature";
inline constexpr std::string_view Size = "size";
inline constexpr std::string_view Target = "target";
inline constexpr std::string_view TargetRoot = "targetRoot";
inline constexpr std::string_view Version = "version";
inline constexpr std::string_view WorkerUrl = "workerUrl";
inline constexpr std::string_view WorkingDir = "workingDir";
}  // namespace JsonNames

// The member of a signed manifest's root object that holds its signature
// envelope; the signing form is the document without it.
inline constexpr std::string_view SignatureProperty = JsonNames::Signature;

}  // namespace TolvarExpress::Manifests
