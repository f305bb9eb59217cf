/*
 * Exercises the hook run against an in-memory reader, for outputs, messages and the order of
 * checks, and against real files in a temporary folder, for what the installed-file reader finds
 * and refuses. Small builders make the hooks and a manifest with fixed name, version and root, so
 * a case spells out little beyond what it is about. The in-memory reader also records the paths it
 * is asked for, which shows how far a run got before it failed.
 */
#include "engine/hooks/hook_runner.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Hooks {
namespace {

namespace stdfs = std::filesystem;
using Abstractions::TolvarException;
using Abstractions::UnsafePathException;
using Manifests::HookDef;
using Manifests::PackageManifest;

std::vector<std::byte> Bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

// The braces fill HookDef by position: id, kind, query, origin, target. A text hook leaves origin
// unset.
HookDef Text(std::string id, std::optional<std::string> query, std::optional<std::string> target) {
  return HookDef{std::move(id), "text", std::move(query), std::nullopt, std::move(target)};
}
HookDef Copy(std::string id, std::optional<std::string> origin, std::optional<std::string> target) {
  return HookDef{std::move(id), "copy", std::nullopt, std::move(origin), std::move(target)};
}

PackageManifest Manifest(std::vector<HookDef> hooks) {
  PackageManifest m;
  m.Name = "core";
  m.Version = "2.1.0-beta";
  m.TargetRoot = "app";
  m.Hooks = std::move(hooks);
  return m;
}

// A reader over a fixed set of files that records what it was asked for.
struct FakeReader {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked = {};
  HookRunner::FileReader Reader() {
    // The closure keeps a pointer to this object, so the FakeReader must outlive the function it
    // returns.
    return [this](std::string_view path) -> std::optional<std::vector<std::byte>> {
      // Recorded before the lookup, so a path that is not found is listed too.
      asked.emplace_back(path);
      auto it = files.find(std::string(path));
      if (it == files.end()) return std::nullopt;
      return Bytes(it->second);
    };
  }
};

TEST(HookRunner, OutputsAndFailuresOfEachKind) {
  struct Case {
    const char* name;
    std::vector<HookDef> hooks;
    std::vector<HookOutput> outputs;  // when no error is expected
    const char* error = nullptr;      // the whole TolvarException message
    bool unsafe = false;              // UnsafePathException instead
  };
  // The builder has no parameter for Override, so it is set afterwards; the case expects the plain
  // text output all the same.
  HookDef overridden = Text("o", "fixed", "o.txt");
  overridden.Override = true;
  // Kinds and the version query match by exact case: "Text" is an unknown kind, while "{VERSION}"
  // is ordinary text and comes out as it stands. The accented letter must come out as the two
  // bytes C3 A9, with no byte order mark at the start.
  const Case cases[] = {
      {"version query", {Text("v", "{version}", "VERSION")}, {{"VERSION", Bytes("2.1.0-beta")}}},
      {"version query in other case is literal", {Text("v", "{VERSION}", "v.txt")}, {{"v.txt", Bytes("{VERSION}")}}},
      {"literal text, UTF-8 without a mark", {Text("t", "h\u00e9llo\n", "t.txt")}, {{"t.txt", Bytes("h\xc3\xa9llo\n")}}},
      {"no query is an empty file", {Text("e", std::nullopt, "empty")}, {{"empty", {}}}},
      {"override is not read", {overridden}, {{"o.txt", Bytes("fixed")}}},
      {"copy of an installed file", {Copy("c", "bin/tool", "bin/tool.copy")}, {{"bin/tool.copy", Bytes("TOOL")}}},
      {"outputs in hook order",
       {Copy("c", "bin/tool", "z"), Text("t", "{version}", "a"), Text("u", "x", "m")},
       {{"z", Bytes("TOOL")}, {"a", Bytes("2.1.0-beta")}, {"m", Bytes("x")}}},
      {"no hooks", {}, {}},
      {"copy without origin", {Copy("c1", std::nullopt, "t")}, {}, "Hook 'c1' has no origin"},
      {"copy of a missing file", {Copy("c2", "bin/none", "t")}, {}, "Hook 'c2': origin 'bin/none' could not be read"},
      {"text without target", {Text("t1", "x", std::nullopt)}, {}, "Hook 't1' has no target"},
      {"copy without target", {Copy("c3", "bin/tool", std::nullopt)}, {}, "Hook 'c3' has no target"},
      {"unreadable origin wins over missing target",
       {Copy("c4", "gone", std::nullopt)},
       {},
       "Hook 'c4': origin 'gone' could not be read"},
      {"kind in other case", {HookDef{"k1", "Text", "x", std::nullopt, "t"}}, {}, "Unknown hook kind 'Text' (hook 'k1')"},
      {"empty kind", {HookDef{"k2", "", "x", std::nullopt, "t"}}, {}, "Unknown hook kind '' (hook 'k2')"},
      {"first bad hook ends the run",
       {Text("ok", "x", "a"), HookDef{"k3", "COPY", std::nullopt, "bin/tool", "b"}, Text("t2", "y", std::nullopt)},
       {},
       "Unknown hook kind 'COPY' (hook 'k3')"},
      {"target climbing out", {Text("u1", "x", "../outside")}, {}, nullptr, true},
      {"absolute target", {Text("u2", "x", "/etc/passwd")}, {}, nullptr, true},
      {"target climbing out inside", {Copy("u3", "bin/tool", "bin/../../x")}, {}, nullptr, true},
      {"empty target", {Text("u4", "x", "")}, {}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader{{{"bin/tool", "TOOL"}}};
    const PackageManifest manifest = Manifest(c.hooks);
    // Tested first because such a case leaves error null and would otherwise be taken for one that
    // expects outputs.
    if (c.unsafe) {
      EXPECT_THROW(HookRunner::Run(manifest, reader.Reader()), UnsafePathException);
    } else if (c.error) {
      try {
        HookRunner::Run(manifest, reader.Reader());
        ADD_FAILURE() << "no error";
      } catch (const UnsafePathException&) {
        // This handler stands before the one for TolvarException so that an unsafe-path error is
        // not mistaken for the plain hook error.
        ADD_FAILURE() << "unsafe path instead of the hook message";
      } catch (const TolvarException& e) {
        EXPECT_EQ(e.Message(), c.error);
      }
    } else {
      EXPECT_EQ(HookRunner::Run(manifest, reader.Reader()), c.outputs);
    }
  }
}

TEST(HookRunner, ReadsOnlyWhatTheHooksBeforeAFailureNeed) {
  FakeReader reader{{{"a", "A"}, {"b", "B"}}};
  // The target check comes after the origin is read; the hook after the bad
  // one is never looked at.
  const PackageManifest manifest = Manifest({Copy("c1", "a", "x"), Copy("c2", "b", std::nullopt), Copy("c3", "a", "y")});
  EXPECT_THROW(HookRunner::Run(manifest, reader.Reader()), TolvarException);
  // c1 reads "a", c2 reads "b" and then fails for its missing target; had c3 run, a third entry
  // "a" would follow.
  EXPECT_EQ(reader.asked, (std::vector<std::string>{"a", "b"}));

  const PackageManifest io = Manifest({Copy("c1", "a", "x")});
  // A reader that raises differs from one that returns nothing: its error must come out as it is,
  // not as the "could not be read" message.
  HookRunner::FileReader throwing = [](std::string_view) -> std::optional<std::vector<std::byte>> {
    throw Core::IOException("disk gone");
  };
  EXPECT_THROW(HookRunner::Run(io, throwing), Core::IOException);
}

TEST(HookRunner, InstalledFileReaderStaysUnderThePackageRoot) {
  TolvarTest::TempDir dir;
  const stdfs::path root = dir / "root";
  stdfs::create_directories(root / "app/bin");
  stdfs::create_directories(root / "app/folder");
  TolvarTest::WriteFileText(root / "app/bin/tool", "TOOL");
  TolvarTest::WriteFileText(root / "app/empty", "");
  // This file lies in the install root but beside the package's folder app, and the next one lies
  // above the install root, so the escaping paths below aim across both borders.
  TolvarTest::WriteFileText(root / "secret", "SECRET");
  TolvarTest::WriteFileText(dir / "outside", "OUTSIDE");
  // Stops the test on failure: without the pipe, read("pipe") would give nothing just as for a
  // missing path, and the check would prove nothing.
  ASSERT_EQ(::mkfifo((root / "app/pipe").c_str(), 0600), 0);

  const State::InstallPaths paths(root.string(), "boot");
  const HookRunner::FileReader read = HookRunner::InstalledFileReader(paths, "app");

  EXPECT_EQ(read("bin/tool"), Bytes("TOOL"));
  EXPECT_EQ(read("bin\\tool"), Bytes("TOOL"));
  // An empty file gives an empty vector, not an absent result, which Run would turn into an error.
  EXPECT_EQ(read("empty"), std::vector<std::byte>{});
  EXPECT_EQ(read("missing"), std::nullopt);
  EXPECT_EQ(read("bin/tool/under-a-file"), std::nullopt);
  EXPECT_EQ(read("folder"), std::nullopt);
  EXPECT_EQ(read("pipe"), std::nullopt);  // returns at once: no writer is waited for
  for (const char* escaping : {"../secret", "../../outside", "/etc/passwd", "bin/../../secret", ""}) {
    SCOPED_TRACE(escaping);
    // The error comes when the reader is called, not when it is made, since the path is resolved
    // on each call.
    EXPECT_THROW(read(escaping), UnsafePathException);
  }
  // A target root that could escape fails the same way.
  EXPECT_THROW(HookRunner::InstalledFileReader(paths, "../x")("bin/tool"), UnsafePathException);

  // The whole run over the real reader: a copy of an installed file, and the
  // escaping origin refused before anything is read.
  EXPECT_EQ(HookRunner::Run(Manifest({Copy("c", "bin/tool", "copy")}), read),
            (std::vector<HookOutput>{{"copy", Bytes("TOOL")}}));
  // The refusal passes through Run unchanged and is not reported as an unreadable origin.
  EXPECT_THROW(HookRunner::Run(Manifest({Copy("c", "../secret", "copy")}), read), UnsafePathException);
}

}  // namespace
}  // namespace TolvarExpress::Hooks
