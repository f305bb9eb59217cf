#pragma once
// What the macOS window routine needs of the Objective-C runtime: class and
// selector handles by name, the eight fixed-signature message sends, and the
// UIKit side of the application's windows. AppKit is not linked: everything is
// reached by name at run time.
//
// ObjcMessageTable is our own stand-in for the runtime's message-send entry,
// written from what the routine expects of it: a table of named objects, the
// classes and selectors they answer, and each (receiver, selector) pair's
// answer. Every send is recorded, in order, as one line of text, so a test
// reads the exact conversation. A send the table has no answer for answers
// none (a zero handle, an empty rectangle), as a message to nothing would.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace Quarn {

namespace Objc {

// An object, class or selector handle; 0 is none.
using Handle = std::uintptr_t;

struct Rect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Class and selector handles by name (0 when there is no such class).
  virtual Handle Class(std::string_view name) = 0;
  virtual Handle Selector(std::string_view name) = 0;

  // The message sends, receiver and selector first.
  virtual Handle Msg(Handle receiver, Handle selector) = 0;
  virtual Handle MsgN(Handle receiver, Handle selector, std::int64_t n) = 0;
  virtual void MsgVoidN(Handle receiver, Handle selector, std::int64_t n) = 0;
  virtual void MsgVoidU(Handle receiver, Handle selector, std::uint64_t u) = 0;
  virtual void MsgVoidB(Handle receiver, Handle selector, bool b) = 0;
  virtual void MsgVoidRect(Handle receiver, Handle selector, Rect rect) = 0;
  virtual Rect MsgRect(Handle receiver, Handle selector) = 0;
  virtual void MsgAdd(Handle receiver, Handle selector, Handle view, std::int64_t ordering,
                      Handle relative) = 0;

  // UIKit: the windows of each connected window scene (scenes in order), the
  // application's own windows, a window's root view (its root view
  // controller's view; 0 when there is none), and making a window or view
  // transparent (clear background, not opaque).
  virtual std::vector<std::vector<Handle>> SceneWindows() = 0;
  virtual std::vector<Handle> ApplicationWindows() = 0;
  virtual Handle RootView(Handle window) = 0;
  virtual void MakeClear(Handle view) = 0;
};

}  // namespace Objc

class ObjcMessageTable final : public Objc::Runtime {
 public:
  // A new object under `name` (names are for the record only).
  Objc::Handle Object(std::string name);
  // `name` becomes a class whose handle is `object`.
  void AddClass(std::string_view name, Objc::Handle object);
  // What `receiver` answers to `selector` (and, for MsgN, to that index).
  void Answer(Objc::Handle receiver, std::string_view selector, Objc::Handle result, std::int64_t index = 0);
  void AnswerRect(Objc::Handle receiver, std::string_view selector, Objc::Rect rect);
  // The UIKit side.
  void SetSceneWindows(std::vector<std::vector<Objc::Handle>> windows) {
    scene_windows_ = std::move(windows);
  }
  void SetApplicationWindows(std::vector<Objc::Handle> windows) { app_windows_ = std::move(windows); }
  void SetRootView(Objc::Handle window, Objc::Handle view) { root_views_[window] = view; }

  // Every send so far, one line each: "<receiver> <selector> [arguments] [-> answer]".
  const std::vector<std::string>& Sends() const { return sends_; }
  void ClearSends() { sends_.clear(); }

  Objc::Handle Class(std::string_view name) override;
  Objc::Handle Selector(std::string_view name) override;
  Objc::Handle Msg(Objc::Handle receiver, Objc::Handle selector) override;
  Objc::Handle MsgN(Objc::Handle receiver, Objc::Handle selector, std::int64_t n) override;
  void MsgVoidN(Objc::Handle receiver, Objc::Handle selector, std::int64_t n) override;
  void MsgVoidU(Objc::Handle receiver, Objc::Handle selector, std::uint64_t u) override;
  void MsgVoidB(Objc::Handle receiver, Objc::Handle selector, bool b) override;
  void MsgVoidRect(Objc::Handle receiver, Objc::Handle selector, Objc::Rect rect) override;
  Objc::Rect MsgRect(Objc::Handle receiver, Objc::Handle selector) override;
  void MsgAdd(Objc::Handle receiver, Objc::Handle selector, Objc::Handle view, std::int64_t ordering,
              Objc::Handle relative) override;
  std::vector<std::vector<Objc::Handle>> SceneWindows() override { return scene_windows_; }
  std::vector<Objc::Handle> ApplicationWindows() override { return app_windows_; }
  Objc::Handle RootView(Objc::Handle window) override;
  void MakeClear(Objc::Handle view) override;

 private:
  std::string NameOf(Objc::Handle object) const;
  std::string SelectorName(Objc::Handle selector) const;
  Objc::Handle Lookup(Objc::Handle receiver, Objc::Handle selector, std::int64_t index) const;
  void Record(Objc::Handle receiver, Objc::Handle selector, const std::string& arguments,
              const std::string& answer);

  std::vector<std::string> names_{""};  // handle i names names_[i]; 0 is none
  std::map<std::string, Objc::Handle, std::less<>> classes_;
  std::vector<std::string> selectors_{""};
  std::map<std::tuple<Objc::Handle, std::string, std::int64_t>, Objc::Handle> answers_;
  std::map<std::pair<Objc::Handle, std::string>, Objc::Rect> rects_;
  std::vector<std::vector<Objc::Handle>> scene_windows_;
  std::vector<Objc::Handle> app_windows_;
  std::map<Objc::Handle, Objc::Handle> root_views_;
  std::vector<std::string> sends_;
};

}  // namespace Quarn
