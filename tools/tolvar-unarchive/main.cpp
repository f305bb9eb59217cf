// tolvar-unarchive -x -k ARCHIVE DESTINATION
//
// Unpacks a zip archive into DESTINATION (created when missing), keeping the
// folder structure, permission bits and symbolic links of the entries. An
// entry whose path is absolute, has a ".." component, or would be written
// through a symbolic link is refused, and the run fails: nothing is ever
// written outside DESTINATION. Every entry must match the archive (its CRC and
// size) and every write must succeed: a damaged entry or a failed write (a
// full disk, say) fails the run, naming the entry, rather than leaving a file
// that differs from the archive's. Errors go to standard error; the exit code
// is 0 on success, 1 when unpacking failed and 2 for a wrong command line.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/abstractions/archive_tool.hpp"

namespace {

constexpr std::string_view kToolName = TolvarExpress::Abstractions::ArchiveToolFileName;

int Fail(const std::string& message) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kToolName.size()), kToolName.data(), message.c_str());
  return 1;
}

// A path that stays inside the destination: relative, without ".." parts.
bool IsContainedPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The disk writer reports a failed system call with a text of its own ("Write
// failed") and the call's errno; the errno is what tells a full disk from a
// file too large.
std::string WriteError(archive* writer) {
  std::string message = ArchiveError(writer);
  if (int error = archive_errno(writer); error > 0) message += std::string(": ") + std::strerror(error);
  return message;
}

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

struct Writer {
  archive* a = archive_write_disk_new();
  ~Writer() { archive_write_free(a); }
};

// Copies the data of the current entry: empty on success, else why it
// failed. Anything short of ARCHIVE_OK is a failure: the zip reader reports an
// entry whose CRC or size does not match the archive's as a warning, and the
// disk writer a failed write (a full disk) the same way, after which it would
// pad the file to its declared length with zeros.
std::string CopyData(archive* in, archive* out) {
  const void* block;
  size_t size;
  la_int64_t offset;
  while (true) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return ArchiveError(in);
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) return WriteError(out);
  }
}

int Unpack(const char* archive_path, const std::filesystem::path& destination) {
  Reader reader;
  Writer writer;
  if (reader.a == nullptr || writer.a == nullptr) return Fail("out of memory");
  archive_read_support_format_zip(reader.a);
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  if (archive_read_open_filename(reader.a, archive_path, 65536) != ARCHIVE_OK) {
    return Fail(std::string("cannot open '") + archive_path + "': " + ArchiveError(reader.a));
  }
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return Fail("cannot create '" + destination.string() + "': " + ec.message());
  // Entries are written relative to the destination.
  if (::chdir(destination.c_str()) != 0) return Fail("cannot enter '" + destination.string() + "'");

  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail("cannot read '" + std::string(archive_path) + "': " + ArchiveError(reader.a));
    const char* name = archive_entry_pathname(entry);
    std::string path = name != nullptr ? name : "";
    // A warning here is a header that contradicts the archive's directory
    // (sizes, CRC) or a name that cannot be kept as it is.
    if (r != ARCHIVE_OK) return Fail("cannot read entry '" + path + "': " + ArchiveError(reader.a));
    const char* hardlink = archive_entry_hardlink(entry);
    if (!IsContainedPath(path) || (hardlink != nullptr && !IsContainedPath(hardlink))) {
      return Fail("refusing entry '" + path + "': it leads outside the destination");
    }
    if (archive_write_header(writer.a, entry) != ARCHIVE_OK) {
      return Fail("refusing entry '" + path + "': " + WriteError(writer.a));
    }
    if (std::string error = CopyData(reader.a, writer.a); !error.empty()) {
      return Fail("cannot unpack '" + path + "': " + error);
    }
    // Finishing sets the entry's size, permissions and times; a warning is
    // one of them not kept.
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) {
      return Fail("cannot unpack '" + path + "': " + WriteError(writer.a));
    }
  }
  // Closing applies the deferred folder permissions and times.
  if (archive_write_close(writer.a) != ARCHIVE_OK)
    return Fail("cannot finish unpacking: " + WriteError(writer.a));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using TolvarExpress::Abstractions::ArchiveToolOptionOne;
  using TolvarExpress::Abstractions::ArchiveToolOptionTwo;
  if (argc != 5 || argv[1] != ArchiveToolOptionOne || argv[2] != ArchiveToolOptionTwo) {
    std::fprintf(stderr, "usage: %.*s %.*s %.*s ARCHIVE DESTINATION\n", static_cast<int>(kToolName.size()),
                 kToolName.data(), static_cast<int>(ArchiveToolOptionOne.size()), ArchiveToolOptionOne.data(),
                 static_cast<int>(ArchiveToolOptionTwo.size()), ArchiveToolOptionTwo.data());
    return 2;
  }
  // Entry names are UTF-8; keep them as they are rather than failing to
  // convert them to the C locale's ASCII.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // The archive path is resolved before the tool changes into the destination.
  std::error_code ec;
  std::filesystem::path archive_path = std::filesystem::absolute(argv[3], ec);
  if (ec) return Fail(std::string("cannot resolve '") + argv[3] + "'");
  std::filesystem::path destination = std::filesystem::absolute(argv[4], ec);
  if (ec) return Fail(std::string("cannot resolve '") + argv[4] + "'");
  return Unpack(archive_path.c_str(), destination);
}
