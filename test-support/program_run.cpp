/*
 * Spawns a program with its output sent to a file and turns its end into one number. RunProgram
 * chains the steps through a temporary folder; a caller of StartProgram must pass the pid to
 * WaitForProgram once, or the ended child stays unreaped.
 */
#include "test-support/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "test-support/temp_dir.hpp"

extern char** environ;

namespace TolvarTest {

pid_t StartProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::filesystem::path& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order, so descriptor 1 is already the file here. Sharing one open file
  // means one write position, and neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (result != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(result));
  return pid;
}

int WaitForProgram(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  // A program ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  TempDir folder;
  std::filesystem::path output = folder / "output";
  ProgramRun run;
  run.ExitCode = WaitForProgram(StartProgram(program, arguments, output));
  // Read only after the program has ended, when its output is complete.
  run.Output = ReadFileText(output);
  return run;
}

}  // namespace TolvarTest
