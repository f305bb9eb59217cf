// tolvar-publish: the publisher's command line over the engine's publishing
// side. The usage texts below are the reference for its commands and
// options; `tolvar-publish --help` prints them.
//
// The private key is never printed. Exit code 0 on success, 1 when the work
// failed or was refused, 2 for a wrong command line.

#include <charconv>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/manifests/manifest_texts.hpp"
#include "tools/tolvar-publish/publish_tool.hpp"

namespace {

// Opens the full help and is part of the default usage shown after a wrong command line. A new
// command needs an entry here, a branch in Run and its name in Run's unknown-command message.
constexpr std::string_view kCommands =
    "usage: tolvar-publish keygen KEY_FILE\n"
    "       tolvar-publish public-key KEY_FILE\n"
    "       tolvar-publish publish --key KEY_FILE --source DIR --out TREE --channel CHANNEL --seq N\n"
    "                      --package NAME --version VERSION --seed-host HOST [OPTION]...\n"
    "       tolvar-publish --help | COMMAND --help\n";

// Serves twice: keygen --help prints it on standard output with exit code 0, and a wrong keygen
// command line prints it on standard error after the message.
constexpr std::string_view kKeygenHelp =
    "tolvar-publish keygen KEY_FILE\n"
    "  Creates KEY_FILE (mode 0600; an existing file is never replaced) holding a new\n"
    "  private signing key, and prints its public key in Base64: the key an installer\n"
    "  pins. Keep KEY_FILE secret; every release of a tree must be signed with it.\n";

constexpr std::string_view kPublicKeyHelp =
    "tolvar-publish public-key KEY_FILE\n"
    "  Prints the public key in Base64 of the private key in KEY_FILE.\n";

// The defaults shown are filled in from the constants themselves, so the text follows when one of
// them changes. fmt reads braces as placeholders: a literal brace added to the text must be
// doubled, and each named placeholder needs its fmt::arg at the end.
std::string PublishHelp() {
  const auto& chunking = TolvarExpress::Chunking::ChunkerOptions::Default();
  return fmt::format(
      "tolvar-publish publish OPTION...\n"
      "  Packs the folder DIR into chunks and a package manifest, signs a release of\n"
      "  CHANNEL naming it, and writes both with the signed configuration into the\n"
      "  content tree TREE, which any static HTTP server can serve. Every check runs\n"
      "  before the first file is written: a refused publication writes nothing.\n"
      "\n"
      "  Required:\n"
      "  --key KEY_FILE      the private key file made by keygen; it signs every manifest,\n"
      "                      and may lie neither in DIR nor in TREE\n"
      "  --source DIR        the folder published as the package (TREE may not lie in it);\n"
      "                      no file of it may be a private key, begin or end a name with\n"
      "                      white space, or differ from another only by such white space\n"
      "  --out TREE          the content tree: a new or empty folder, or a tree this tool\n"
      "                      published before\n"
      "  --channel CHANNEL   the release channel: stable, beta or dev\n"
      "  --seq N             the release sequence, a positive whole number. Installers take\n"
      "                      a release only when its sequence is higher than the one they\n"
      "                      have, so each release of a channel needs a higher N than the last\n"
      "  --package NAME      the package name: a plain name without '/', white space, control\n"
      "                      characters, '%', '#', '?' or '\\'\n"
      "  --version VERSION   the package version, a semantic version such as 1.2.0; a version\n"
      "                      is published once, so other content needs a higher one; versions\n"
      "                      that differ in letter case alone are one version\n"
      "  --seed-host HOST    a host (name or address, with :port when not the scheme's;\n"
      "                      no scheme: --scheme gives it) that installers read the\n"
      "                      configuration and the manifests from; repeat it for several\n"
      "                      hosts\n"
      "\n"
      "  Optional:\n"
      "  --mirror HOST       a host serving package manifests and chunks; repeatable\n"
      "                      (default: the seed hosts)\n"
      "  --scheme SCHEME     http or https, for seed hosts and mirrors (default: {scheme})\n"
      "  --key-id ID         the key's name in signatures and in the configuration\n"
      "                      (default: {key_id})\n"
      "  --target-root DIR   the folder under the install root that receives the package's\n"
      "                      files, a relative path outside the installers' own folder\n"
      "                      .tolvar (default: the package name)\n"
      "  --release-id ID     the release's name in installers' logs (default: the version)\n"
      "  --launch PATH       the program an installer starts after installing, relative to\n"
      "                      the install root, so it begins with the target root (for\n"
      "                      example app/bin/tool); it must be a file of the package\n"
      "                      (default: none, nothing is started)\n"
      "  --launch-arg ARG    one argument for the launched program; repeat it for several,\n"
      "                      in order (needs --launch)\n"
      "  --bootstrapper FILE an installer program offered on the channel, so installed\n"
      "                      installers replace themselves with it (default: none)\n"
      "  --bootstrapper-version VERSION\n"
      "                      its semantic version (given with --bootstrapper); a version is\n"
      "                      published once, so another program needs a higher one; versions\n"
      "                      that differ in letter case alone are one version\n"
      "  --runtime-config FILE\n"
      "                      also writes the runtime configuration an installer is built\n"
      "                      with to trust this tree: the seed hosts, the scheme and the\n"
      "                      pinned public key (default: not written). FILE is new or one\n"
      "                      written so before, and lies neither in DIR nor in TREE\n"
      "  --chunk-sizes MIN:AVG:MAX\n"
      "                      the smallest, average and largest chunk in bytes\n"
      "                      (default: {min}:{avg}:{max}); smaller chunks make\n"
      "                      smaller downloads when a file changes, and more requests\n"
      "  --small-file-threshold BYTES\n"
      "                      files smaller than this are packed together into shared chunks;\n"
      "                      0 chunks every file on its own (default: {small})\n"
      "  --force             publishes even when TREE already holds a release of CHANNEL with\n"
      "                      the same or a higher sequence and another version, or its\n"
      "                      configuration lists another signing key or this key under\n"
      "                      another --key-id (installers pinned to that key then refuse\n"
      "                      every later release)\n",
      fmt::arg("scheme", TolvarExpress::Manifests::DefaultScheme),
      fmt::arg("key_id", TolvarExpress::Manifests::DefaultKeyId), fmt::arg("min", chunking.Min()),
      fmt::arg("avg", chunking.Avg()), fmt::arg("max", chunking.Max()),
      fmt::arg("small", TolvarPublish::PublishRequest::DefaultSmallFileThreshold));
}

// Joins the command list and the help of all three commands, so a change to one of those texts
// shows up here without further work.
std::string FullHelp() {
  return std::string(kCommands) +
         "\nPublishes a folder as a signed release of a channel into a local content tree,\n"
         "and makes the signing key installers pin.\n\n" +
         std::string(kKeygenHelp) + "\n" + std::string(kPublicKeyHelp) + "\n" + PublishHelp() +
         "\nExit code: 0 done, 1 the work failed or was refused, 2 a wrong command line.\n";
}

// A wrong command line: the message, then the usage to show with it.
struct UsageError {
  // Holds the bare sentence: main puts the program name before it and a line break after it. The
  // usage below is printed as it stands and so has to end with its own line break.
  std::string message;
  // Applies when a throw gives the message alone, as the errors of publish do. The key file
  // commands pass their own help text instead, and an empty command line passes the full help.
  std::string usage = std::string(kCommands) + "Run 'tolvar-publish --help' for every option.\n";
};

// A request for help on standard output.
struct Help {
  // Thrown rather than returned, so a request found in the middle of parsing skips the remaining
  // checks and reaches main directly. Like UsageError it does not derive from std::exception, so
  // main's handler for failed work cannot catch it.
  std::string text;
};

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// T sets the accepted range: as std::int32_t, 3000000000 is refused as out of range, while
// std::int64_t takes it. from_chars accepts no leading blank or plus sign, but it does accept a
// minus sign for a signed T, so whether a negative number makes sense is not decided here.
template <class T>
T ParseNumber(std::string_view text, std::string_view option) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports success for the digits it could read, so the end position has to be
  // compared too: 12x gives 12 with end at the x, and is refused. Empty text already sets error.
  if (error != std::errc() || end != text.data() + text.size())
    throw UsageError{fmt::format("The option {} needs a whole number, not '{}'.", option, text)};
  return value;
}

TolvarExpress::Chunking::ChunkerOptions ParseChunkSizes(std::string_view text) {
  auto first = text.find(':');
  // A missing first colon is carried over as npos, so the one test below refuses both 4096 and
  // 1024:4096.
  auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos)
    throw UsageError{fmt::format("The option --chunk-sizes needs MIN:AVG:MAX in bytes, not '{}'.", text)};
  // For 1024:4096:16384 the colons are at 4 and 9, and the parts are substr(0, 4), substr(5, 4)
  // and substr(10). A further colon stays in the last part: 1:2:3:4 leaves 3:4 there, which
  // ParseNumber refuses. An empty part, as in 1::3, is refused the same way.
  return TolvarExpress::Chunking::ChunkerOptions(ParseNumber<int>(text.substr(0, first), "--chunk-sizes"),
                                                 ParseNumber<int>(text.substr(first + 1, second - first - 1), "--chunk-sizes"),
                                                 ParseNumber<int>(text.substr(second + 1), "--chunk-sizes"));
}

// Goes through the arguments once, storing each value in the request and each option name in seen,
// then checks on seen which options were given together. Options that are not given keep the
// defaults of PublishRequest. The first problem found is thrown, so a request is returned only
// when all these checks pass.
TolvarPublish::PublishRequest ParsePublish(const std::vector<std::string_view>& args) {
  TolvarPublish::PublishRequest request;
  // The views point into the program's argv, which outlives this function. The set compares their
  // characters, not their addresses, so the lookups with literals below work.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    // Tested only where an option is expected. In --launch-arg --help the second word is the value
    // of the first and goes to the launched program, not here.
    if (IsHelp(option)) throw Help{PublishHelp()};
    // The one option without a value. It has to be handled before the next argument is taken, or
    // it would swallow the option that follows it.
    if (option == "--force") {
      request.Force = true;
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError{fmt::format("The option {} needs a value.", option)};
    // Moves i onto the value, and the loop's own increment then steps past it. The value is taken
    // as it stands even when it starts with a dash, which lets --launch-arg pass on arguments such
    // as --verbose.
    std::string value(args[++i]);
    seen.insert(option);
    // Options stored with push_back collect their values in the order given; for the others a
    // repeated option overwrites the earlier value. A new option needs a branch here and a
    // description in PublishHelp, and an entry in the list below if it is required.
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
    else throw UsageError{fmt::format("The option {} is not an option of publish.", option)};
  }
  // Tests whether the option was given, not what its value is, so an empty value passes this
  // point. When several are missing, the first in this order is the one reported.
  for (std::string_view required : {"--key", "--source", "--out", "--channel", "--seq", "--package", "--version", "--seed-host"})
    if (!seen.contains(required)) throw UsageError{fmt::format("The option {} is required by publish.", required)};
  // Unequal exactly when one of the two was given without the other; both or neither is accepted.
  if (seen.contains("--bootstrapper") != seen.contains("--bootstrapper-version"))
    throw UsageError{"The options --bootstrapper and --bootstrapper-version go together."};
  // Checked after the loop because options may come in any order: --launch-arg may stand before
  // its --launch.
  if (seen.contains("--launch-arg") && !seen.contains("--launch"))
    throw UsageError{"The option --launch-arg needs --launch: it is an argument of the launched program."};
  return request;
}

// The key file of keygen or public-key, its only argument.
std::string KeyFileArgument(std::string_view command, std::string_view help, const std::vector<std::string_view>& args) {
  // Help counts only as the sole argument. With anything beside it the count test below fails, and
  // the same text is then shown as an error with exit code 2.
  if (args.size() == 1 && IsHelp(args[0])) throw Help{std::string(help)};
  if (args.size() != 1) throw UsageError{fmt::format("The command {} takes one KEY_FILE.", command), std::string(help)};
  // A file named like an option is almost always a mistyped option.
  if (args[0].starts_with('-'))
    throw UsageError{fmt::format("The key file name '{}' starts with '-'; to use a file of that name, write ./{}.",
                                 args[0], args[0]),
                     std::string(help)};
  return std::string(args[0]);
}

// Carries out one command and returns 0. Every other outcome leaves as an exception, which main
// turns into the output and the exit code.
int Run(const std::vector<std::string_view>& args) {
  // Must come before args[0] and args.begin() + 1, neither of which is valid on an empty vector.
  if (args.empty()) throw UsageError{"no command given.", FullHelp()};
  std::string_view command = args[0];
  std::vector<std::string_view> rest(args.begin() + 1, args.end());
  // Later words are ignored here, so help keygen prints the full text as well.
  if (IsHelp(command) || command == "help") throw Help{FullHelp()};
  if (command == "keygen") {
    // The argument is checked before GenerateKeyFile is entered, so a help request or a wrong
    // command line creates no key file. Standard output gets the returned string and a line break
    // alone, which lets a script capture it.
    std::printf("%s\n", TolvarPublish::GenerateKeyFile(KeyFileArgument(command, kKeygenHelp, rest)).c_str());
    return 0;
  }
  if (command == "public-key") {
    std::printf("%s\n", TolvarPublish::PublicKeyOf(KeyFileArgument(command, kPublicKeyHelp, rest)).c_str());
    return 0;
  }
  if (command == "publish") {
    // The whole command line is parsed before Publish is called, so a usage error cannot interrupt
    // a publication that has begun.
    auto request = ParsePublish(rest);
    auto summary = TolvarPublish::Publish(request);
    // The strings made by fmt::format live until the end of this statement, so their c_str()
    // pointers stay valid during the printf call. The cast makes the sequence match %lld whatever
    // type std::int64_t is on the platform. The plural is left off for 1 only: 0 files, 1 file, 2
    // files.
    std::printf("published %s %s as release %lld of channel %s: %s, %s (%zu new), manifest %s\n",
                request.PackageName.c_str(), request.PackageVersion.c_str(),
                static_cast<long long>(request.ReleaseSeq), request.Channel.c_str(),
                fmt::format("{} file{}", summary.Files, summary.Files == 1 ? "" : "s").c_str(),
                fmt::format("{} chunk{}", summary.Chunks, summary.Chunks == 1 ? "" : "s").c_str(), summary.NewChunks,
                summary.PackageManifestKey.c_str());
    return 0;
  }
  throw UsageError{fmt::format("unknown command '{}'; the commands are keygen, public-key and publish.", command)};
}

}  // namespace

// Turns the way Run ends into an exit code. Requested help goes to standard output; the other two
// handlers write to standard error, so a script reading the output never takes a message for a
// key.
int main(int argc, char** argv) {
  try {
    // argv[0] is the program's name and is left out, so the command is the first element. The
    // views refer to argv's own strings, which last as long as the process.
    return Run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const Help& help) {
    std::fputs(help.text.c_str(), stdout);
    return 0;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tolvar-publish: %s\n%s", e.message.c_str(), e.usage.c_str());
    return 2;
  } catch (const std::exception& e) {
    // No usage is printed here, because the command line was understood and it was the work that
    // failed.
    std::fprintf(stderr, "tolvar-publish: %s\n", e.what());
    return 1;
  }
}
