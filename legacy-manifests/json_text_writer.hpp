#pragma once
// Compact JSON text for the legacy writers: no whitespace between tokens,
// member names emitted in their pre-encoded form.

#include <cstdint>
#include <string>
#include <string_view>

#include "legacy-manifests/member_names.hpp"
#include "legacy-manifests/record_support.hpp"

namespace Quarn::UpdateSystem::Detail {

class JsonTextWriter {
 public:
  void BeginObject() {
    Separate();
    out_ += '{';
    first_ = true;
  }
  void EndObject() {
    out_ += '}';
    first_ = false;
  }
  void BeginArray() {
    Separate();
    out_ += '[';
    first_ = true;
  }
  void EndArray() {
    out_ += ']';
    first_ = false;
  }
  void Name(const MemberName& name) {
    Separate();
    out_ += name.Encoded;
    after_name_ = true;
  }
  // A dictionary key, escaped like any string.
  void Name(std::string_view key);

  void Null() { Raw("null"); }
  void Bool(bool value) { Raw(value ? "true" : "false"); }
  void Int(std::int64_t value) { Raw(std::to_string(value)); }
  void String(const NullableString& value) {
    if (!value) return Null();
    Separate();
    AppendQuoted(*value);
  }

  std::string Take() { return std::move(out_); }

 private:
  void Separate() {
    if (after_name_) {
      after_name_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }
  void Raw(std::string_view token) {
    Separate();
    out_ += token;
  }
  // Escapes '"', '\\' and control characters; text that is not valid UTF-8
  // has each offending byte replaced by U+FFFD, so output is always valid JSON.
  void AppendQuoted(std::string_view text);

  std::string out_;
  bool first_ = true;
  bool after_name_ = false;
};

}  // namespace Quarn::UpdateSystem::Detail
