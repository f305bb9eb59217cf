/*
 * Appends formatted log events to dated files, moves to another file by day or size, and deletes
 * surplus old ones. sink_it_ decides which file is due, Open switches to it and Prune then clears
 * the folder. The spdlog base class holds mutex_ while it calls sink_it_, so Open and Prune work
 * on the shared state without locking, while CurrentFile and OpenFile take the lock themselves.
 */
#include "Quarn.Installer/services/rolling_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace Quarn {

namespace fs = std::filesystem;

namespace {

int LocalDay(spdlog::log_clock::time_point time) {
  std::time_t t = spdlog::log_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A sortable number in local time: 17 December 2026 becomes 20261217.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RollingFileSink::RollingFileSink(fs::path file, std::uint64_t size_limit_bytes, std::size_t retained_files)
    : folder_(file.parent_path()),
      stem_(file.stem().string()),
      extension_(file.extension().string()),
      size_limit_(size_limit_bytes),
      retained_(retained_files) {}

fs::path RollingFileSink::CurrentFile() {
  std::lock_guard lock(mutex_);
  return current_;
}

fs::path RollingFileSink::OpenFile() {
  std::lock_guard lock(mutex_);
  return fd_.Valid() ? current_ : fs::path();
}

fs::path RollingFileSink::NameFor(int day, int sequence) const {
  std::string name = fmt::format("{}-{:08}", stem_, day);
  if (sequence > 0) name += fmt::format("_{:03}", sequence);
  return folder_ / (name + extension_);
}

void RollingFileSink::Open(int day, int sequence) {
  // The old file is closed first; if the new one cannot be opened, fd_ stays invalid and the next
  // event tries again.
  fd_ = TolvarExpress::Core::UniqueFd();
  day_ = day;
  sequence_ = sequence;
  current_ = NameFor(day, sequence);
  size_ = 0;
  TolvarExpress::Core::UniqueFd fd(::open(current_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, FileMode));
  if (!fd.Valid()) return;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0) {
    // An existing file is continued, so its bytes count towards the limit.
    size_ = static_cast<std::uint64_t>(st.st_size);
    // A file an earlier version left open to others is closed to them too.
    if ((st.st_mode & 077) != 0) ::fchmod(fd.Get(), FileMode);
  }
  fd_ = std::move(fd);
  Prune();
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  int day = LocalDay(msg.time);
  if (!fd_.Valid() || day != day_) {
    // Continue the newest file of that day left by an earlier run.
    int sequence = 0;
    while (fs::exists(NameFor(day, sequence + 1))) ++sequence;
    Open(day, sequence);
  }
  // With a limit of 1000, a 60-byte event after 950 bytes opens the next file. An empty file takes
  // an event of any size, otherwise one larger than the limit would leave empty files behind.
  if (size_ > 0 && size_ + formatted.size() > size_limit_) Open(day, sequence_ + 1);
  if (!fd_.Valid()) return;
  const char* data = formatted.data();
  size_t left = formatted.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.Get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
    // Counted per write, so that size_ stays right even when the rest of an event fails.
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RollingFileSink::Prune() {
  // Our files, oldest first: the names order by day, then by sequence.
  std::vector<std::pair<std::pair<int, int>, fs::path>> files;
  std::error_code error;
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.size() <= stem_.size() + 1 + extension_.size() || name.compare(0, stem_.size(), stem_) != 0 ||
        name[stem_.size()] != '-' || !name.ends_with(extension_))
      continue;
    std::string_view middle(name);
    middle = middle.substr(stem_.size() + 1, middle.size() - stem_.size() - 1 - extension_.size());
    std::string_view day = middle.substr(0, 8), sequence;
    if (middle.size() > 8) {
      if (middle[8] != '_') continue;
      sequence = middle.substr(9);
      // At most six digits keeps std::stoi within the range of int.
      if (!AllDigits(sequence) || sequence.size() > 6) continue;
    }
    if (day.size() != 8 || !AllDigits(day)) continue;
    files.push_back({{std::stoi(std::string(day)), sequence.empty() ? 0 : std::stoi(std::string(sequence))}, it->path()});
  }
  if (files.size() <= retained_) return;
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + retained_ < files.size(); ++i) {
    // The open file can sort among the oldest, for example after the clock was set back.
    if (files[i].second == current_) continue;
    fs::remove(files[i].second, error);
  }
}

}  // namespace Quarn
