/*
 * Turns a caught error into a message, a full text with stack trace, a crash report and a page
 * navigation. Throw does the reporting and builds both texts on the calling thread, then queues
 * the navigation to the application's thread, so only finished strings cross over. Both texts read
 * the chain from CrashReportClient::DescribeChain, while TransportCause walks the inner errors
 * itself.
 */
#include "Quarn.Installer/frame/error_throw.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QVariantMap>
#include <cstdlib>
#include <memory>

#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/crash_report_client.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

namespace {

// Deeper stacks lose their outermost frames; backtrace keeps the most recent calls.
constexpr int MaxFrames = 64;
constexpr std::string_view NoShellTemplate = "No window to show the error page in";
constexpr std::string_view NavigationFailedTemplate = "The error page could not be shown";
constexpr std::string_view InnerErrorPrefix = " ---> ";
constexpr std::string_view EndOfInnerText = "   --- End of inner error ---";
constexpr std::string_view FramePrefix = "   at ";

// The demangler allocates its result with malloc, hence the free deleter. A name it rejects comes
// back unchanged.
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
  // Without a symbol between the parenthesis and the plus, as in "app(+0x10)", there is nothing to
  // demangle and the line stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string symbol = text.substr(open + 1, plus - open - 1);
  return text.substr(0, open + 1) + Demangle(symbol.c_str()) + text.substr(plus);
}

// The type as written in code: std::throw_with_nested wraps the thrown type
// in a library type of its own.
std::string Readable(std::string type) {
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error"; the extra 1 drops
  // the closing bracket.
  if (type.starts_with(wrapper) && type.ends_with('>')) type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
  return type;
}

}  // namespace

std::vector<std::string> ErrorThrow::CaptureStack() {
  void* frames[MaxFrames];
  const int count = backtrace(frames, MaxFrames);
  std::vector<std::string> out;
  // backtrace_symbols returns one block that holds the pointers and their strings, so a single
  // free releases it all. It may be null, and then each frame becomes "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  // Frame 0 is this function itself.
  for (int i = 1; i < count; ++i) {
    out.push_back(symbols ? DescribeFrame(symbols.get()[i]) : std::string("?"));
  }
  return out;
}

std::string ErrorThrow::Message(const std::exception_ptr& error) {
  const auto chain = CrashReportClient::DescribeChain(error);
  // The chain runs innermost first, so its last entry is the error that was caught.
  std::string message = chain.empty() ? std::string() : chain.back().Value;
  const std::string cause = TransportCause(error);
  // The cause is added only if the message does not contain it: "download failed: no answer"
  // already covers "no answer".
  if (!cause.empty() && message.find(cause) == std::string::npos) message.append("\n").append(cause);
  return message;
}

std::string ErrorThrow::TransportCause(const std::exception_ptr& error) {
  namespace Core = TolvarExpress::Core;
  std::string cause;
  std::exception_ptr current = error;
  // Bounded like every walk over a chain: a cycle must not hang the page.
  for (int depth = 0; current && depth < 16; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const Core::Exception& e) {
      const bool transport = dynamic_cast<const Core::HttpRequestException*>(&e) != nullptr ||
                             dynamic_cast<const Core::TimeoutException*>(&e) != nullptr ||
                             dynamic_cast<const Core::IOException*>(&e) != nullptr;
      // Depth 0 is the caught error, whose own message is shown anyway. Later matches overwrite
      // earlier ones, so the deepest transport failure wins.
      if (depth > 0 && transport) cause = e.Message();
      current = e.InnerException();
    } catch (...) {
      // An error outside the Core family ends the walk, so causes nested by std::throw_with_nested
      // are not searched here.
      current = nullptr;
    }
  }
  return cause;
}

std::string ErrorThrow::FullText(const std::exception_ptr& error, const std::vector<std::string>& stack) {
  // The chain comes innermost first; the text starts with the caught error.
  const auto chain = CrashReportClient::DescribeChain(error);
  std::string text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) text.append("\n").append(InnerErrorPrefix);
    text.append(Readable(it->Type)).append(": ").append(it->Value);
  }
  if (chain.size() > 1) text.append("\n").append(EndOfInnerText);
  for (const auto& frame : stack) text.append("\n").append(FramePrefix).append(frame);
  return text;
}

void ErrorThrow::Throw(std::exception_ptr error) {
  // Taken before anything is queued, since the lambda below runs on another stack that no longer
  // shows the caller.
  std::vector<std::string> stack = CaptureStack();
  // On the caller's thread; sent only once telemetry has begun (the client's
  // filter drops it before), and it never fails the caller.
  CrashReporting::CaptureException(error);
  QVariantMap parameters;
  parameters.insert(QString::fromUtf8(ErrorMessageParameter.data(), ErrorMessageParameter.size()),
                    QString::fromStdString(Message(error)));
  parameters.insert(QString::fromUtf8(ErrorDetailsParameter.data(), ErrorDetailsParameter.size()),
                    QString::fromStdString(FullText(error, stack)));
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  // Queued even when the caller is on the application's thread, so navigation waits for the event
  // loop and never runs inside Throw. The shell is looked up at that later moment, because it may
  // have changed since the call.
  QMetaObject::invokeMethod(
      application,
      [parameters] {
        // The error page could not be shown: logged, and the process keeps
        // running on the page it shows.
        AppShell* shell = AppShell::Current();
        if (!shell) {
          AppLog::Logger()->Error(NoShellTemplate);
          return;
        }
        try {
          shell->GoTo(ErrorRoute, parameters, true);
        } catch (...) {
          // Caught here because Qt does not support exceptions leaving code that its event loop
          // calls.
          AppLog::Logger()->Error(NavigationFailedTemplate, {}, std::current_exception());
        }
      },
      Qt::QueuedConnection);
}

}  // namespace Quarn
