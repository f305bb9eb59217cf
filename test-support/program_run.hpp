#pragma once
// Running a program built by the project the way a user would, from a test:
// standard output and error go to one file, so a test can check what the
// program printed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace TolvarTest {

// Starts program with the arguments; its standard output and error replace
// output_file. Answers the child's pid (throws std::runtime_error when the
// program cannot be started). The caller waits for it (WaitForProgram).
pid_t StartProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& output_file);

// Waits for a started program: its exit code, or 128 + the signal that ended it.
int WaitForProgram(pid_t pid);

struct ProgramRun {
  int ExitCode = -1;
  std::string Output;  // standard output and error together
};

// Runs program to its end.
ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace TolvarTest
