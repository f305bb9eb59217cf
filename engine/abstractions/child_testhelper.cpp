// A child program for the process and archive tests.
//   record OUT ARGS...        writes its working folder and ARGS to OUT
//   fds OUT                   writes its open descriptors and their targets to OUT
//   exit                      exits at once
// Archive-tool stand-ins, called as <tool> MODE PARAM ARCHIVE DESTINATION:
//   fail CODE ...             prints an error line between blank lines, exits CODE
//   spew BYTES ...            writes BYTES bytes to standard error, exits 3
//   sleep SECONDS ARCHIVE DESTINATION
//                             writes DESTINATION/started, closes its standard
//                             output, sleeps, exits 0 (at once when
//                             DESTINATION is gone: a tool its caller stopped
//                             waiting for ends with the test's folder)

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

void WriteAtomically(const std::string& path, const std::string& text) {
  std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, path);
}

std::string Record(int argc, char** argv) {
  std::string text = std::filesystem::current_path().string() + "\n";
  for (int i = 3; i < argc; ++i) {
    std::string_view arg = argv[i];
    text += std::to_string(arg.size()) + ":" + std::string(arg) + "\n";
  }
  return text;
}

std::string Descriptors() {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "error\n";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + name, ec);
    text += name + " " + target.string() + "\n";
  }
  closedir(dir);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string_view mode = argv[1];
  if (mode == "record" && argc >= 3) {
    WriteAtomically(argv[2], Record(argc, argv));
    return 0;
  }
  if (mode == "fds" && argc == 3) {
    WriteAtomically(argv[2], Descriptors());
    return 0;
  }
  if (mode == "exit") return 0;
  if (argc != 5) return 64;
  if (mode == "fail") {
    std::fputs("\n\n  unpacking went wrong \t\n\n", stderr);
    return std::atoi(argv[2]);
  }
  if (mode == "spew") {
    long remaining = std::atol(argv[2]);
    std::string line(63, 'e');
    line += '\n';
    while (remaining > 0) {
      long n = std::min<long>(remaining, static_cast<long>(line.size()));
      std::fwrite(line.data(), 1, static_cast<std::size_t>(n), stderr);
      remaining -= n;
    }
    return 3;
  }
  if (mode == "sleep") {
    if (argc > 4) std::ofstream(std::string(argv[4]) + "/started") << "started";
    // Let go of the inherited output so that nobody waits on it for us.
    ::close(STDOUT_FILENO);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    while (std::chrono::steady_clock::now() < until && (argc <= 4 || std::filesystem::exists(argv[4])))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  return 64;
}
