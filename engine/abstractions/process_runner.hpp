#pragma once
// Starting a program and returning at once (the self-updater relaunches the
// new bootstrapper this way). Each argument reaches the program as one
// argument, unchanged: there is no shell and no quoting.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TolvarExpress::Abstractions {

struct ProcessStartSpec {
  std::string FileName;
  std::vector<std::string> Arguments;
  // None: the folder that contains FileName (our own folder for a bare name).
  std::optional<std::string> WorkingDirectory;
  // There are no windows to suppress here; kept so callers state their intent.
  bool CreateNoWindow = false;

  friend bool operator==(const ProcessStartSpec&, const ProcessStartSpec&) = default;
};

class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;
  // The started program's process id (-1 when no process was started); does
  // not wait for it. A program that cannot be started raises the platform's
  // error kind (Core::FileNotFoundException for a missing program).
  virtual int Start(const ProcessStartSpec& spec) = 0;
};

// Starts programs with posix_spawn. The child inherits standard input, output
// and error and no other descriptor, and is reaped when it ends.
class SystemProcessRunner final : public IProcessRunner {
 public:
  static const std::shared_ptr<IProcessRunner>& Instance();
  int Start(const ProcessStartSpec& spec) override;
};

}  // namespace TolvarExpress::Abstractions
