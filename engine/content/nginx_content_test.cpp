// The HTTP source against a real web server: nginx on a free loopback port.

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/content_host.hpp"
#include "test-support/nginx_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Content {
namespace {

using namespace std::chrono_literals;
using Abstractions::ContentProgress;

TEST(NginxContentTest, ResumesAPartFileAndRecoversFromARefusedRange) {
  if (!TolvarTest::NginxHost::Available()) GTEST_SKIP() << "nginx is not installed";
  TolvarTest::TempDir dir;
  const std::string object = TolvarTest::PatternBytes(2'000'000, 5);
  TolvarTest::WriteFileText(dir / "www" / "app" / "1.2.3" / "app.zip", object);
  TolvarTest::NginxHost nginx(dir / "www");
  const std::string hash = Crypto::Sha256Hasher::HashHex(std::string_view(object));
  HttpContentSource source(nginx.Host(), std::make_shared<HttpClient>(), "http", 2s, 2s);
  const auto dest = dir / "out" / "app.zip";
  const auto part = dest.string() + std::string(PartFileSuffix);

  // Resumed: the first report already counts the 700,000 bytes on disk.
  TolvarTest::WriteFileText(part, object.substr(0, 700'000));
  std::vector<ContentProgress> reports;
  source.DownloadToFile("app/1.2.3/app.zip", dest, hash, [&](const ContentProgress& p) { reports.push_back(p); }, {});
  EXPECT_EQ(TolvarTest::ReadFileText(dest), object);
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports.front().BytesReceived, 700'000);
  EXPECT_EQ(reports.front().TotalBytes, 2'000'000);
  EXPECT_EQ(reports.back(), (ContentProgress{2'000'000, 2'000'000}));

  // A complete part file is refused with 416 and, its hash being the
  // expected one, moved into place without downloading again.
  std::filesystem::remove(dest);
  TolvarTest::WriteFileText(part, object);
  source.DownloadToFile("app/1.2.3/app.zip", dest, hash, nullptr, {});
  EXPECT_EQ(TolvarTest::ReadFileText(dest), object);
  EXPECT_FALSE(std::filesystem::exists(part));

  // A part file as long as the object but not it is dropped, and the next
  // attempt downloads from the start.
  std::filesystem::remove(dest);
  TolvarTest::WriteFileText(part, TolvarTest::PatternBytes(2'000'000, 6));
  try {
    source.DownloadToFile("app/1.2.3/app.zip", dest, hash, nullptr, {});
    FAIL() << "no error";
  } catch (const Core::HttpRequestException& e) {
    EXPECT_EQ(e.StatusCode(), 416);
  }
  EXPECT_FALSE(std::filesystem::exists(part));
  source.DownloadToFile("app/1.2.3/app.zip", dest, hash, nullptr, {});
  EXPECT_EQ(TolvarTest::ReadFileText(dest), object);

  auto bytes = source.GetBytes("app/1.2.3/app.zip", {});
  EXPECT_EQ(bytes.size(), object.size());
  EXPECT_THROW(source.GetBytes("app/missing", {}), Abstractions::ContentNotFoundException);
}

}  // namespace
}  // namespace TolvarExpress::Content
