#include "engine/fs/file_reader.hpp"

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "test-support/planted_entry.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Fs {
namespace {

TEST(ReadAllText, ReadsEveryByteAndMapsErrors) {
  TolvarTest::TempDir dir;
  std::string data(200 * 1024, 'x');
  data[5] = '\0';
  data.back() = 'y';
  TolvarTest::WriteFileText(dir / "f", data);
  EXPECT_EQ(ReadAllText(dir / "f"), data);
  EXPECT_THROW(ReadAllText(dir / "missing"), Core::FileNotFoundException);
  EXPECT_THROW(ReadAllText(dir.Path()), Core::IOException);
}

}  // namespace
}  // namespace TolvarExpress::Fs

namespace TolvarExpress::Fs {
namespace {

// A control file is a regular file or nothing: whatever else sits at its path
// (a named pipe that would hold an open for ever, a socket, a device that
// never ends, a folder, a link even to a good file) is an I/O error at once.
TEST(ReadControlFile, ReadsRegularFilesAndRefusesEverythingElseWithoutWaiting) {
  using TolvarTest::PlantedKind;
  TolvarTest::TempDir dir;
  TolvarTest::WriteFileText(dir / "regular", "state text");
  EXPECT_EQ(ReadControlFile(dir / "regular"), "state text");
  TolvarTest::WriteFileText(dir / "empty", "");
  EXPECT_EQ(ReadControlFile(dir / "empty"), "");
  EXPECT_THROW(ReadControlFile(dir / "missing"), Core::FileNotFoundException);
  EXPECT_THROW(ReadControlFile(dir / "missing" / "below"), Core::FileNotFoundException);

  std::filesystem::create_directories(dir / "folder");
  EXPECT_THROW(ReadControlFile(dir / "folder"), Core::IOException);
  for (PlantedKind kind : {PlantedKind::Fifo, PlantedKind::Socket, PlantedKind::ZeroDevice, PlantedKind::LinkToFile}) {
    SCOPED_TRACE(TolvarTest::PlantedKindName(kind));
    const auto path = dir / "planted";
    // A device needs the right to create device nodes; without it that row is left out.
    if (!TolvarTest::Plant(kind, path, dir / "regular")) continue;
    bool refused = false;
    EXPECT_TRUE(TolvarTest::EndsWithoutHanging(
        [&] {
          try {
            ReadControlFile(path);
          } catch (const Core::FileNotFoundException&) {
          } catch (const Core::IOException&) {
            refused = true;
          }
        },
        {path}));
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace TolvarExpress::Fs
