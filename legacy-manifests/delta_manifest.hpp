/*
 * Defines read-only value records that are filled once by their constructors and then exposed
 * through const accessors. A manifest or patch metadata object holds a shared list of references
 * to its entries or operations. Entries and operations compare field by field, while the two
 * containers compare their list by identity, so equal contents in separately built lists do not
 * make the containers equal. Each GetHashCode takes the same fields that == compares.
 */
#pragma once
// Delta manifests (a chain of delta steps towards a target version) and the
// metadata of one delta patch (its file operations). Data only: nothing in the
// model walks a chain or applies a patch, and no relation between the values
// is enforced.

#include <cstddef>
#include <cstdint>

#include "legacy-manifests/quarn_component_kind.hpp"
#include "legacy-manifests/record_support.hpp"

namespace Quarn::UpdateSystem {

// One step of a chain, from one version to another. The strings may be null and the size may be
// any 64-bit value; the constructor accepts them as they come.
class DeltaEntry {
 public:
  // Takes the strings by value and moves them into the members, so a caller passing temporaries
  // pays for no copy.
  DeltaEntry(NullableString from_version, NullableString to_version, NullableString url, NullableString hash,
             std::int64_t size)
      : from_version_(std::move(from_version)),
        to_version_(std::move(to_version)),
        url_(std::move(url)),
        hash_(std::move(hash)),
        size_(size) {}

  const NullableString& FromVersion() const noexcept { return from_version_; }
  const NullableString& ToVersion() const noexcept { return to_version_; }
  const NullableString& Url() const noexcept { return url_; }
  const NullableString& Hash() const noexcept { return hash_; }
  std::int64_t Size() const noexcept { return size_; }

  // Compares all members in declaration order; a member added later joins the comparison by
  // itself, but must be added to GetHashCode by hand.
  bool operator==(const DeltaEntry&) const = default;
  // A field that == ignores must not be hashed here, or equal entries could get different hashes.
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(from_version_, to_version_, url_, hash_, size_);
  }

 private:
  NullableString from_version_;
  NullableString to_version_;
  NullableString url_;
  NullableString hash_;
  std::int64_t size_;
};

using DeltaEntryList = SharedList<Ref<DeltaEntry>>;

// Copies of a manifest share one chain object, so a copy equals its source. Reading the same
// document twice gives separate lists and so unequal manifests, unless both chains are absent.
class DeltaManifest {
 public:
  DeltaManifest(QuarnComponentKind component, NullableString target_version, std::int64_t full_package_size,
                DeltaEntryList chain)
      : component_(component),
        target_version_(std::move(target_version)),
        full_package_size_(full_package_size),
        chain_(std::move(chain)) {}

  QuarnComponentKind Component() const noexcept { return component_; }
  const NullableString& TargetVersion() const noexcept { return target_version_; }
  std::int64_t FullPackageSize() const noexcept { return full_package_size_; }
  const DeltaEntryList& Chain() const noexcept { return chain_; }

  // Chain compares by identity.
  bool operator==(const DeltaManifest&) const = default;
  // Passes the list handle itself, in line with the identity comparison of chain_.
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(component_, target_version_, full_package_size_, chain_);
  }

 private:
  QuarnComponentKind component_;
  NullableString target_version_;
  std::int64_t full_package_size_;
  DeltaEntryList chain_;
};

// One file's step in a patch. Op is free text here, not an enumeration, so code that acts on it
// has to deal with unknown and null values itself.
class DeltaFileOperation {
 public:
  DeltaFileOperation(NullableString path, NullableString op, NullableString patch_file,
                     NullableString expected_hash)
      : path_(std::move(path)),
        op_(std::move(op)),
        patch_file_(std::move(patch_file)),
        expected_hash_(std::move(expected_hash)) {}

  const NullableString& Path() const noexcept { return path_; }
  const NullableString& Op() const noexcept { return op_; }
  const NullableString& PatchFile() const noexcept { return patch_file_; }
  const NullableString& ExpectedHash() const noexcept { return expected_hash_; }

  bool operator==(const DeltaFileOperation&) const = default;
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(path_, op_, patch_file_, expected_hash_);
  }

 private:
  NullableString path_;
  NullableString op_;
  NullableString patch_file_;
  NullableString expected_hash_;
};

using DeltaFileOperationList = SharedList<Ref<DeltaFileOperation>>;

// Follows the same pattern as DeltaManifest: the versions compare by value, the operation list by
// identity.
class DeltaPatchMetadata {
 public:
  DeltaPatchMetadata(NullableString from_version, NullableString to_version,
                     DeltaFileOperationList operations)
      : from_version_(std::move(from_version)),
        to_version_(std::move(to_version)),
        operations_(std::move(operations)) {}

  const NullableString& FromVersion() const noexcept { return from_version_; }
  const NullableString& ToVersion() const noexcept { return to_version_; }
  const DeltaFileOperationList& Operations() const noexcept { return operations_; }

  // Operations compares by identity.
  bool operator==(const DeltaPatchMetadata&) const = default;
  // Has to stay in step with ==, whose list comparison is by identity.
  std::size_t GetHashCode() const noexcept {
    return Detail::HashValues(from_version_, to_version_, operations_);
  }

 private:
  NullableString from_version_;
  NullableString to_version_;
  DeltaFileOperationList operations_;
};

}  // namespace Quarn::UpdateSystem
