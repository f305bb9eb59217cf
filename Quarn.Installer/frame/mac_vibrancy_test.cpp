// The macOS translucency routine over our message table: the exact sends, the
// once-only rule, and the quiet retry while an AppKit object is missing.

#include "Quarn.Installer/frame/mac_vibrancy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/update/platform_switch.hpp"
#include "test-support/fresh_process.hpp"

namespace Quarn {
namespace {

using Lines = std::vector<std::string>;

// An application with one AppKit window and one UIKit scene window.
struct MacApp {
  // The handles below are made by their default initialisers before this body runs, so each can be
  // used here to script the table's answers.
  explicit MacApp(ObjcMessageTable& t) : table(t) {
    table.AddClass("NSApplication", ns_application);
    table.AddClass("NSVisualEffectView", effect_class);
    table.Answer(ns_application, "sharedApplication", app);
    table.Answer(app, "windows", windows);
    table.Answer(windows, "count", 1);
    table.Answer(windows, "objectAtIndex:", window, 0);
    table.Answer(window, "contentView", content);
    table.AnswerRect(content, "bounds", {0, 0, 600, 300});
    // alloc and init answer with different objects, so a routine that went on with the result of
    // alloc would show up in the recorded sends.
    table.Answer(effect_class, "alloc", effect_raw);
    table.Answer(effect_raw, "init", effect);
    // The empty first scene must be skipped, and the application's own list holds a different
    // window, so "uiwindow clear" in the record proves that the scene's window was chosen.
    table.SetSceneWindows({{}, {ui_window}});
    table.SetApplicationWindows({ui_other});
    table.SetRootView(ui_window, ui_root);
  }

  // Must stay the first member: members are initialised in the order of declaration, and the
  // handles below call table.Object.
  ObjcMessageTable& table;
  Objc::Handle ns_application = table.Object("NSApplication");
  Objc::Handle effect_class = table.Object("NSVisualEffectView");
  Objc::Handle app = table.Object("app");
  Objc::Handle windows = table.Object("windows");
  Objc::Handle window = table.Object("window");
  Objc::Handle content = table.Object("content");
  Objc::Handle effect_raw = table.Object("effect(alloc)");
  Objc::Handle effect = table.Object("effect");
  Objc::Handle ui_window = table.Object("uiwindow");
  Objc::Handle ui_other = table.Object("uiwindow-of-app");
  Objc::Handle ui_root = table.Object("uiroot");
};

// The order counts, as the tests compare the whole list: the UIKit part first, then the lookups,
// then the changes to the effect view and the window.
const Lines FullInstall = {
    "uiwindow clear",
    "uiroot clear",
    "NSApplication sharedApplication -> app",
    "app windows -> windows",
    "windows count -> 1",
    "windows objectAtIndex: 0 -> window",
    "window contentView -> content",
    "content bounds -> (0 0 600 300)",
    "NSVisualEffectView alloc -> effect(alloc)",
    "effect(alloc) init -> effect",
    "effect setFrame: (0 0 600 300)",
    "effect setAutoresizingMask: 18",
    "effect setMaterial: 21",
    "effect setBlendingMode: 0",
    "effect setState: 1",
    "content addSubview:positioned:relativeTo: effect -1 nil",
    "window setOpaque: NO",
    "window setTitlebarAppearsTransparent: YES",
};

// A full install's conversation up to the send answered with none (the UIKit
// part alone when there is no such send), and no further.
Lines CutAt(const char* last_send) {
  // For "windows count -> 0" the head is "windows count -> ". The four lines before "windows count
  // -> 1" are copied, then the given send takes the place of that line. For null the head is
  // "NSApplication", which leaves the two UIKit lines.
  Lines out;
  const std::string send = last_send ? last_send : "";
  const std::string head = last_send ? send.substr(0, send.find(" -> ")) + " -> " : "NSApplication";
  for (const std::string& line : FullInstall) {
    // rfind with position 0 tests for a prefix only, so a head found further into a line does not
    // count.
    if (line.rfind(head, 0) == 0) {
      if (last_send) out.push_back(send);
      break;
    }
    out.push_back(line);
  }
  return out;
}

TEST(MacVibrancyRoutine, InsertsTheEffectViewOnceWithTheseSends) {
  ObjcMessageTable table;
  MacApp app(table);
  MacVibrancyRoutine routine(table);
  routine.Install();
  EXPECT_EQ(table.Sends(), FullInstall);
  EXPECT_TRUE(routine.Installed());

  // Dropping the first conversation makes the empty check below speak for the second call alone.
  table.ClearSends();
  routine.Install();
  EXPECT_TRUE(table.Sends().empty()) << "a later activation sends nothing";
}

// Each AppKit answer missing in turn: the call ends after that send, nothing
// changes in AppKit, and once the object is there the next call installs.
TEST(MacVibrancyRoutine, AMissingAppKitObjectEndsQuietlyAndTheNextCallRetries) {
  struct Case {
    const char* name;
    // remove blanks one answer in a complete MacApp and restore puts the same one back, so each
    // case differs from a working application in a single point.
    std::function<void(MacApp&)> remove;
    std::function<void(MacApp&)> restore;
    const char* last_send;  // the AppKit send whose answer was none
  };
  const std::vector<Case> cases = {
      {"no application class", [](MacApp& a) { a.table.AddClass("NSApplication", 0); },
       [](MacApp& a) { a.table.AddClass("NSApplication", a.ns_application); }, nullptr},
      {"no shared application", [](MacApp& a) { a.table.Answer(a.ns_application, "sharedApplication", 0); },
       [](MacApp& a) { a.table.Answer(a.ns_application, "sharedApplication", a.app); },
       "NSApplication sharedApplication -> nil"},
      {"no window list", [](MacApp& a) { a.table.Answer(a.app, "windows", 0); },
       [](MacApp& a) { a.table.Answer(a.app, "windows", a.windows); }, "app windows -> nil"},
      {"zero windows", [](MacApp& a) { a.table.Answer(a.windows, "count", 0); },
       [](MacApp& a) { a.table.Answer(a.windows, "count", 1); }, "windows count -> 0"},
      {"no window at 0", [](MacApp& a) { a.table.Answer(a.windows, "objectAtIndex:", 0, 0); },
       [](MacApp& a) { a.table.Answer(a.windows, "objectAtIndex:", a.window, 0); },
       "windows objectAtIndex: 0 -> nil"},
      {"no content view", [](MacApp& a) { a.table.Answer(a.window, "contentView", 0); },
       [](MacApp& a) { a.table.Answer(a.window, "contentView", a.content); }, "window contentView -> nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table and routine for each case, as an installed routine would send nothing in the
    // next one.
    ObjcMessageTable table;
    MacApp app(table);
    c.remove(app);
    MacVibrancyRoutine routine(table);
    routine.Install();
    EXPECT_FALSE(routine.Installed());
    // Comparing the whole record, not just its last line, shows that no setter was sent to the
    // effect view or window before the call gave up.
    EXPECT_EQ(table.Sends(), CutAt(c.last_send));

    c.restore(app);
    table.ClearSends();
    routine.Install();
    EXPECT_TRUE(routine.Installed());
    // The full list, with the UIKit lines again: the second call starts from the top and does not
    // resume where the first one stopped.
    EXPECT_EQ(table.Sends(), FullInstall);
  }
}

TEST(MacVibrancyRoutine, TheUiKitWindowIsTheFirstSceneWindowElseTheApplicationsFirst) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> scenes;  // indexes into the windows below
    std::vector<int> app_windows;
    bool root_view;
    Lines cleared;
  };
  // In the first case w1 wins over w2 in its own scene, over w0 in a later scene and over w0 in
  // the application's list. In the second all scenes are empty, so the application's first window,
  // w2, is taken, and with no root view only one line is recorded.
  const std::vector<Case> cases = {
      {"scene windows in order", {{}, {1, 2}, {0}}, {0}, true, {"w1 clear", "root clear"}},
      {"no scene window", {{}, {}}, {2, 0}, false, {"w2 clear"}},
      {"no window at all", {}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjcMessageTable table;
    const Objc::Handle w[3] = {table.Object("w0"), table.Object("w1"), table.Object("w2")};
    std::vector<std::vector<Objc::Handle>> scenes;
    for (const auto& scene : c.scenes) {
      // Added before its windows, so that a scene without any still reaches the table as an empty
      // list.
      scenes.emplace_back();
      for (int i : scene) scenes.back().push_back(w[i]);
    }
    std::vector<Objc::Handle> app_windows;
    for (int i : c.app_windows) app_windows.push_back(w[i]);
    table.SetSceneWindows(scenes);
    table.SetApplicationWindows(app_windows);
    if (c.root_view) {
      const Objc::Handle root = table.Object("root");
      // All three windows share one root, so the window's own line is what tells which of them was
      // chosen.
      for (Objc::Handle window : w) table.SetRootView(window, root);
    }
    MacVibrancyRoutine routine(table);
    routine.Install();  // no AppKit here: only the UIKit part runs
    EXPECT_EQ(table.Sends(), c.cleared);
    EXPECT_FALSE(routine.Installed());
  }
}

// The engine's platform switch picks the macOS routine over the process's
// message table. The routine is installed once per process: checked in a
// fresh one.
TEST(MacVibrancy, ThePlatformSwitchSelectsTheMacRoutine) {
  TolvarTest::InFreshProcess([] {
    TolvarExpress::Engine::ScopedPlatformSwitch mac(true);
    ObjcMessageTable& table = MacVibrancy::ProcessMessageTable();
    // The first call creates the process's routine over a table that still has no answers, so it
    // ends without installing.
    MacVibrancy::Install();
    EXPECT_FALSE(MacVibrancy::Installed()) << "an empty table has no application";
    // Fills the same table the routine already refers to; the next call sees the new answers
    // without a new routine.
    MacApp app(table);
    table.ClearSends();
    MacVibrancy::Install();
    EXPECT_TRUE(MacVibrancy::Installed());
    EXPECT_EQ(table.Sends(), FullInstall);
  });
}

}  // namespace
}  // namespace Quarn
