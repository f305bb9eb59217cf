// Packs a folder and publishes it with a bootstrapper and a configuration
// manifest: the run a test kills at random moments and repeats.
// Usage: cdn_publisher_testhelper SOURCE_FOLDER OUTPUT_FOLDER

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/publishing/cdn_publisher.hpp"
#include "engine/publishing/config_builder.hpp"
#include "engine/publishing/packager.hpp"

int main(int argc, char** argv) {
  using namespace TolvarExpress;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    auto packed = Publishing::Packager::Pack(argv[1], "app", "1.0.0", "app", std::nullopt,
                                             Chunking::ChunkerOptions(1024, 4096, 16384), 4096);
    Publishing::CdnPublisher publisher(argv[2]);
    publisher.PublishPackage(packed);
    std::string bootstrapper(100000, 'b');
    publisher.PublishBootstrapper("1.0.0", std::as_bytes(std::span(bootstrapper.data(), bootstrapper.size())));
    publisher.PublishConfig(Publishing::ConfigBuilder::BuildConfig(Manifests::TolvarProjectConfig{}));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "publish failed: %s\n", e.what());
    return 1;
  }
}
