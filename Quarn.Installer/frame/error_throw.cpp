#include "Quarn.Installer/frame/error_throw.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QVariantMap>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

namespace {

constexpr int MaxFrames = 64;
constexpr std::string_view UnknownErrorType = "unknown error";
constexpr std::string_view InnerErrorPrefix = " ---> ";
constexpr std::string_view EndOfInnerText = "   --- End of inner error ---";
constexpr std::string_view FramePrefix = "   at ";

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "symbol(+offset)" parts of a backtrace_symbols line made readable.
std::string DescribeFrame(const char* line) {
  std::string text(line);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string symbol = text.substr(open + 1, plus - open - 1);
  return text.substr(0, open + 1) + Demangle(symbol.c_str()) + text.substr(plus);
}

struct Described {
  std::string Type;
  std::string Message;
  std::exception_ptr Inner;
};

// The type as written in code: std::throw_with_nested wraps the thrown type
// in a library type of its own.
std::string TypeName(const std::exception& e) {
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  std::string name = Demangle(typeid(e).name());
  if (name.starts_with(wrapper) && name.ends_with('>')) name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  return name;
}

Described Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Our family keeps its inner error; std::throw_with_nested keeps one too.
    std::exception_ptr inner;
    std::string message = e.what();
    if (const auto* ours = dynamic_cast<const TolvarExpress::Core::Exception*>(&e)) {
      inner = ours->InnerException();
      message = ours->Message();
    }
    if (!inner) {
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) inner = nested->nested_ptr();
    }
    return {TypeName(e), message, inner};
  } catch (...) {
    return {std::string(UnknownErrorType), {}, nullptr};
  }
}

}  // namespace

std::vector<std::string> ErrorThrow::CaptureStack() {
  void* frames[MaxFrames];
  const int count = backtrace(frames, MaxFrames);
  std::vector<std::string> out;
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  for (int i = 1; i < count; ++i) {
    out.push_back(symbols ? DescribeFrame(symbols.get()[i]) : std::string("?"));
  }
  return out;
}

std::string ErrorThrow::Message(const std::exception_ptr& error) {
  return error ? Describe(error).Message : std::string();
}

std::string ErrorThrow::FullText(const std::exception_ptr& error, const std::vector<std::string>& stack) {
  std::string text;
  int depth = 0;
  for (std::exception_ptr current = error; current && depth < MaxFrames; ++depth) {
    const Described d = Describe(current);
    if (depth > 0) text += std::string("\n").append(InnerErrorPrefix);
    text += d.Type;
    text += ": ";
    text += d.Message;
    current = d.Inner;
  }
  if (depth > 1) text.append("\n").append(EndOfInnerText);
  for (const auto& frame : stack) text.append("\n").append(FramePrefix).append(frame);
  return text;
}

void ErrorThrow::Throw(std::exception_ptr error) {
  std::vector<std::string> stack = CaptureStack();
  QVariantMap parameters;
  parameters.insert(QString::fromUtf8(ErrorMessageParameter.data(), ErrorMessageParameter.size()),
                    QString::fromStdString(Message(error)));
  parameters.insert(QString::fromUtf8(ErrorDetailsParameter.data(), ErrorDetailsParameter.size()),
                    QString::fromStdString(FullText(error, stack)));
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  QMetaObject::invokeMethod(
      application,
      [parameters] {
        AppShell* shell = AppShell::Current();
        if (!shell) return;
        try {
          shell->GoTo(ErrorRoute, parameters, true);
        } catch (...) {
          // The error page could not be shown; the process keeps running.
        }
      },
      Qt::QueuedConnection);
}

}  // namespace Quarn
