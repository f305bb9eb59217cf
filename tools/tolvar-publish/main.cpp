// tolvar-publish: the publisher's command line over the engine's publishing
// side.
//
//   tolvar-publish keygen KEY_FILE
//       Creates KEY_FILE (mode 0600; an existing file is never replaced) with a
//       new signing key and prints its public key in Base64.
//   tolvar-publish public-key KEY_FILE
//       Prints the Base64 public key of KEY_FILE, the key installers pin.
//   tolvar-publish publish OPTIONS
//       Publishes a folder as one package release of a channel into a local
//       content tree; see Usage() for the options.
//
// The private key is never printed. Exit code 0 on success, 1 when the work
// failed, 2 for a wrong command line.

#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tolvar-publish/publish_tool.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tolvar-publish keygen KEY_FILE\n"
    "       tolvar-publish public-key KEY_FILE\n"
    "       tolvar-publish publish --key KEY_FILE --source DIR --out TREE --channel CHANNEL --seq N\n"
    "                      --package NAME --version VERSION --seed-host HOST [--seed-host HOST]...\n"
    "                      [--mirror HOST]... [--scheme http|https] [--key-id ID] [--target-root DIR]\n"
    "                      [--release-id ID] [--launch PATH [--launch-arg ARG]...]\n"
    "                      [--bootstrapper FILE --bootstrapper-version VERSION]\n"
    "                      [--runtime-config FILE] [--chunk-sizes MIN:AVG:MAX] [--small-file-threshold BYTES]\n";

struct UsageError {
  std::string message;
};

template <class T>
T ParseNumber(std::string_view text, std::string_view option) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw UsageError{std::string(option) + " needs a number, not '" + std::string(text) + "'"};
  return value;
}

TolvarExpress::Chunking::ChunkerOptions ParseChunkSizes(std::string_view text) {
  auto first = text.find(':');
  auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) throw UsageError{"--chunk-sizes needs MIN:AVG:MAX"};
  return TolvarExpress::Chunking::ChunkerOptions(ParseNumber<int>(text.substr(0, first), "--chunk-sizes"),
                                                 ParseNumber<int>(text.substr(first + 1, second - first - 1), "--chunk-sizes"),
                                                 ParseNumber<int>(text.substr(second + 1), "--chunk-sizes"));
}

TolvarPublish::PublishRequest ParsePublish(const std::vector<std::string_view>& args) {
  TolvarPublish::PublishRequest request;
  std::map<std::string_view, bool> seen;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string_view option = args[i];
    if (i + 1 >= args.size()) throw UsageError{std::string(option) + " needs a value"};
    std::string value(args[i + 1]);
    seen[option] = true;
    if (option == "--key") request.KeyFile = value;
    else if (option == "--source") request.Source = value;
    else if (option == "--out") request.ContentTree = value;
    else if (option == "--channel") request.Channel = value;
    else if (option == "--seq") request.ReleaseSeq = ParseNumber<std::int64_t>(value, option);
    else if (option == "--package") request.PackageName = value;
    else if (option == "--version") request.PackageVersion = value;
    else if (option == "--seed-host") request.SeedHosts.push_back(value);
    else if (option == "--mirror") request.Mirrors.push_back(value);
    else if (option == "--scheme") request.Scheme = value;
    else if (option == "--key-id") request.KeyId = value;
    else if (option == "--target-root") request.TargetRoot = value;
    else if (option == "--release-id") request.ReleaseId = value;
    else if (option == "--launch") request.LaunchBin = value;
    else if (option == "--launch-arg") request.LaunchArgs.push_back(value);
    else if (option == "--bootstrapper") request.Bootstrapper = value;
    else if (option == "--bootstrapper-version") request.BootstrapperVersion = value;
    else if (option == "--runtime-config") request.RuntimeConfigFile = value;
    else if (option == "--chunk-sizes") request.Chunking = ParseChunkSizes(value);
    else if (option == "--small-file-threshold") request.SmallFileThreshold = ParseNumber<std::int32_t>(value, option);
    else throw UsageError{"unknown option " + std::string(option)};
  }
  for (std::string_view required : {"--key", "--source", "--out", "--channel", "--seq", "--package", "--version", "--seed-host"})
    if (!seen.contains(required)) throw UsageError{std::string(required) + " is required"};
  if (seen.contains("--bootstrapper") != seen.contains("--bootstrapper-version"))
    throw UsageError{"--bootstrapper and --bootstrapper-version go together"};
  if (seen.contains("--launch-arg") && !seen.contains("--launch")) throw UsageError{"--launch-arg needs --launch"};
  return request;
}

int Run(const std::vector<std::string_view>& args) {
  if (args.size() == 2 && args[0] == "keygen") {
    std::printf("%s\n", TolvarPublish::GenerateKeyFile(std::string(args[1])).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == "public-key") {
    std::printf("%s\n", TolvarPublish::PublicKeyOf(std::string(args[1])).c_str());
    return 0;
  }
  if (!args.empty() && args[0] == "publish") {
    auto request = ParsePublish({args.begin() + 1, args.end()});
    auto summary = TolvarPublish::Publish(request);
    std::printf("published %s %s as release %lld of channel %s: %zu files, %zu chunks (%zu new), manifest %s\n",
                request.PackageName.c_str(), request.PackageVersion.c_str(),
                static_cast<long long>(request.ReleaseSeq), request.Channel.c_str(), summary.Files, summary.Chunks,
                summary.NewChunks, summary.PackageManifestKey.c_str());
    return 0;
  }
  throw UsageError{"unknown command"};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tolvar-publish: %s\n%s", e.message.c_str(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvar-publish: %s\n", e.what());
    return 1;
  }
}
