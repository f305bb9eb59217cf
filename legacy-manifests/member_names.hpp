#pragma once
// The member names of the legacy documents. Each is one fixed text of the
// service's format, never the name of the property it carries; several serve
// members of more than one record, so each text lives here once. Readers match
// them exactly (case-sensitive); writers emit the pre-encoded form.

#include <string_view>

namespace Quarn::UpdateSystem {

struct MemberName {
  std::string_view Text;     // as matched when reading
  std::string_view Encoded;  // `"text":`, ready for the writer
};

// Every text below is plain ASCII needing no escape, so the encoded form is
// made at compile time.
#define QUARN_MEMBER_NAME(Id, Literal) \
  inline constexpr MemberName Id { Literal, "\"" Literal "\":" }

// Shared by members of several records.
QUARN_MEMBER_NAME(NameMember, "id");           // ComponentDefinition.Name, UpdatePackage.PackageName
QUARN_MEMBER_NAME(FromVersionMember, "from");  // DeltaEntry, DeltaPatchMetadata
QUARN_MEMBER_NAME(ToVersionMember, "to");      // DeltaEntry, DeltaPatchMetadata
QUARN_MEMBER_NAME(UrlMember, "href");          // DeltaEntry, UpdatePackage, UpdaterManifestInfo
QUARN_MEMBER_NAME(HashMember, "sha");          // DeltaEntry, UpdatePackage
QUARN_MEMBER_NAME(ComponentMember, "comp");    // DeltaManifest, UpdateManifest
QUARN_MEMBER_NAME(ComponentsMember, "comps");  // GlobalConfig, LocalInstallState
QUARN_MEMBER_NAME(VersionMember, "ver");       // LocalInstallState, UpdateManifest
QUARN_MEMBER_NAME(ToolMember, "via");          // PostInstallHook, UpdatePackage

// One member each.
QUARN_MEMBER_NAME(RequiredMember, "req");
QUARN_MEMBER_NAME(SizeMember, "len");
QUARN_MEMBER_NAME(PathMember, "file");
QUARN_MEMBER_NAME(OpMember, "act");
QUARN_MEMBER_NAME(PatchFileMember, "patch");
QUARN_MEMBER_NAME(ExpectedHashMember, "want_sha");
QUARN_MEMBER_NAME(TargetVersionMember, "target_ver");
QUARN_MEMBER_NAME(FullPackageSizeMember, "full_len");
QUARN_MEMBER_NAME(ChainMember, "steps");
QUARN_MEMBER_NAME(OperationsMember, "ops");
// Also the platform text of package URLs.
QUARN_MEMBER_NAME(WindowsMember, "win");
QUARN_MEMBER_NAME(BinMember, "exe");
QUARN_MEMBER_NAME(ArgsMember, "argv");
QUARN_MEMBER_NAME(BaseFolderMember, "cwd");
QUARN_MEMBER_NAME(EndpointsMember, "hosts");
QUARN_MEMBER_NAME(LimitedRegionsMember, "geo_limited");
QUARN_MEMBER_NAME(BaseUrlMember, "pkg_tpl");
QUARN_MEMBER_NAME(ManifestMember, "mf_tpl");
QUARN_MEMBER_NAME(SelfMember, "launcher");
QUARN_MEMBER_NAME(ComponentManifestMember, "cmf_tpl");
QUARN_MEMBER_NAME(AltManifestAddrMember, "mf_mirror");
QUARN_MEMBER_NAME(AltSelfUpdateAddrMember, "launcher_mirror");
// The three well-known component keys: dictionary keys of the local component
// state, member names of its computed members and names of the default
// component definitions.
QUARN_MEMBER_NAME(CoreComponentKey, "core");
QUARN_MEMBER_NAME(UiComponentKey, "ui");
QUARN_MEMBER_NAME(ToolsComponentKey, "tools");
QUARN_MEMBER_NAME(HookNameMember, "hook");
QUARN_MEMBER_NAME(QueryMember, "q");
QUARN_MEMBER_NAME(OriginMember, "src");
QUARN_MEMBER_NAME(TargetMember, "dst");
QUARN_MEMBER_NAME(OverrideMember, "force");
QUARN_MEMBER_NAME(PackagesMember, "pkgs");
QUARN_MEMBER_NAME(PostInstallHooksMember, "hooks");
QUARN_MEMBER_NAME(ExecOsMember, "exec");
QUARN_MEMBER_NAME(RelativePathMember, "rel");
QUARN_MEMBER_NAME(LatestHashMember, "latest_sha");

#undef QUARN_MEMBER_NAME

}  // namespace Quarn::UpdateSystem
