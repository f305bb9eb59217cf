/*
 * Plays back prepared answers to messages and keeps a text log of the conversation. The setup
 * calls fill maps keyed by receiver handle and selector text; a send turns its selector handle
 * back into text, looks up the answer if it has one to give, and appends a line to the shared log.
 * Object handles and selector handles index two separate lists, so the same number can stand for
 * one of each.
 */
#include "Quarn.Installer/frame/objc_message_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace Quarn {

using Objc::Handle;
using Objc::Rect;

// The handle is the index of the name just added. Slot 0 is filled from the start, so the first
// object gets 1, and the same name given twice makes two distinct objects.
Handle ObjcMessageTable::Object(std::string name) {
  names_.push_back(std::move(name));
  return names_.size() - 1;
}

void ObjcMessageTable::AddClass(std::string_view name, Handle object) {
  classes_[std::string(name)] = object;
}

void ObjcMessageTable::Answer(Handle receiver, std::string_view selector, Handle result, std::int64_t index) {
  // Keyed by the selector's text, so an answer can be set before Selector has given that name a
  // handle. A second answer for the same key replaces the first.
  answers_[{receiver, std::string(selector), index}] = result;
}

void ObjcMessageTable::AnswerRect(Handle receiver, std::string_view selector, Rect rect) {
  rects_[{receiver, std::string(selector)}] = rect;
}

std::string ObjcMessageTable::NameOf(Handle object) const {
  if (object == 0) return "nil";
  // A handle beyond the name list, such as a plain number used as an answer, prints as "#57"
  // instead of reading out of range.
  return object < names_.size() ? names_[object] : fmt::format("#{}", object);
}

std::string ObjcMessageTable::SelectorName(Handle selector) const {
  return selector < selectors_.size() ? selectors_[selector] : "?";
}

Handle ObjcMessageTable::Lookup(Handle receiver, Handle selector, std::int64_t index) const {
  const auto found = answers_.find({receiver, SelectorName(selector), index});
  return found == answers_.end() ? 0 : found->second;
}

void ObjcMessageTable::Record(Handle receiver, Handle selector, const std::string& arguments,
                              const std::string& answer) {
  std::string line = NameOf(receiver) + " " + SelectorName(selector);
  if (!arguments.empty()) line += " " + arguments;
  if (!answer.empty()) line += " -> " + answer;
  sends_.push_back(std::move(line));
}

Handle ObjcMessageTable::Class(std::string_view name) {
  const auto found = classes_.find(name);
  return found == classes_.end() ? 0 : found->second;
}

Handle ObjcMessageTable::Selector(std::string_view name) {
  // The search skips the placeholder in slot 0, so no name ever gets the "none" handle. The first
  // new name gets 1, the next 2, and asking for the first again returns 1.
  const auto known = std::find(selectors_.begin() + 1, selectors_.end(), name);
  if (known != selectors_.end()) return static_cast<Handle>(known - selectors_.begin());
  selectors_.emplace_back(name);
  return selectors_.size() - 1;
}

Handle ObjcMessageTable::Msg(Handle receiver, Handle selector) {
  // Index 0 is also Answer's default, so MsgN with n = 0 finds the same entry.
  const Handle answer = Lookup(receiver, selector, 0);
  // A count is answered as a plain number.
  Record(receiver, selector, "", SelectorName(selector) == "count" ? std::to_string(answer) : NameOf(answer));
  return answer;
}

Handle ObjcMessageTable::MsgN(Handle receiver, Handle selector, std::int64_t n) {
  // The index must match exactly; there is no fall back to the entry at index 0.
  const Handle answer = Lookup(receiver, selector, n);
  Record(receiver, selector, std::to_string(n), NameOf(answer));
  return answer;
}

void ObjcMessageTable::MsgVoidN(Handle receiver, Handle selector, std::int64_t n) {
  Record(receiver, selector, std::to_string(n), "");
}

void ObjcMessageTable::MsgVoidU(Handle receiver, Handle selector, std::uint64_t u) {
  Record(receiver, selector, std::to_string(u), "");
}

void ObjcMessageTable::MsgVoidB(Handle receiver, Handle selector, bool b) {
  Record(receiver, selector, b ? "YES" : "NO", "");
}

void ObjcMessageTable::MsgVoidRect(Handle receiver, Handle selector, Rect rect) {
  Record(receiver, selector, fmt::format("({} {} {} {})", rect.X, rect.Y, rect.Width, rect.Height), "");
}

Rect ObjcMessageTable::MsgRect(Handle receiver, Handle selector) {
  const auto found = rects_.find({receiver, SelectorName(selector)});
  const Rect rect = found == rects_.end() ? Rect{} : found->second;
  Record(receiver, selector, "", fmt::format("({} {} {} {})", rect.X, rect.Y, rect.Width, rect.Height));
  return rect;
}

void ObjcMessageTable::MsgAdd(Handle receiver, Handle selector, Handle view, std::int64_t ordering,
                              Handle relative) {
  Record(receiver, selector, fmt::format("{} {} {}", NameOf(view), ordering, NameOf(relative)), "");
}

Handle ObjcMessageTable::RootView(Handle window) {
  const auto found = root_views_.find(window);
  return found == root_views_.end() ? 0 : found->second;
}

// Not a selector send, so the line is written directly, without Record.
void ObjcMessageTable::MakeClear(Handle view) { sends_.push_back(NameOf(view) + " clear"); }

}  // namespace Quarn
