#include "engine/fs/file_reader.hpp"

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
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
