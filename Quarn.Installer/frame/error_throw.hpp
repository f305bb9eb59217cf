#pragma once
// The one way a failure reaches the user: ErrorThrow::Throw reports it to crash
// reporting on the caller's thread, then, on the UI thread, navigates the
// current shell to the error route with the failure's message and its full
// text. Callable from any thread; returns at once and never rethrows.

#include <exception>
#include <string>
#include <vector>

namespace Quarn {

class ErrorThrow {
 public:
  static void Throw(std::exception_ptr error);

  // What the page shows: the failure's own message (empty for an error
  // without one) and, when the message hides a transport failure among its
  // inner errors, that failure's message (the innermost one) on a second
  // line, so "Content not found" also says that the host could not be
  // reached.
  static std::string Message(const std::exception_ptr& error);
  // The innermost inner error's message that is a transport failure (an
  // HTTP request, time-out or I/O error), or empty.
  static std::string TransportCause(const std::exception_ptr& error);
  // The full text: "<type>: <message>", each inner error (our family's inner
  // error, or the standard library's nested one) on its own line as
  // " ---> <type>: <message>", an end-of-inner-errors line when there were
  // any, then the stack trace, one "   at <frame>" line per frame.
  static std::string FullText(const std::exception_ptr& error, const std::vector<std::string>& stack);
  // The calling thread's stack, innermost frame first, without this function.
  static std::vector<std::string> CaptureStack();
};

}  // namespace Quarn
