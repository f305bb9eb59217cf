#include "Quarn.Installer/services/deep_link.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/abstractions/child_process.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace Quarn::Tolvar {
namespace {

namespace fs = std::filesystem;
namespace Core = TolvarExpress::Core;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using TolvarExpress::Abstractions::ChildProcess;

struct Fixture {
  TolvarTest::TempDir dir;
  TolvarExpress::State::InstallPaths paths{(dir / "root").string(), "quarn-installer"};
  std::shared_ptr<Core::CapturingLogger> log = std::make_shared<Core::CapturingLogger>();
  std::string Mailbox() const { return DeepLink::MailboxPath(paths); }
  std::string MailboxText() const { return fs::exists(Mailbox()) ? TolvarTest::ReadFileText(Mailbox()) : "<none>"; }
  void WritePid(const std::string& text) {
    paths.EnsureControlDirs();
    TolvarTest::WriteFileText(DeepLink::AppPidPath(paths), text);
  }
  // A program running from the given place (a copy of sleep), killed and
  // reaped when the fixture ends.
  int Start(const fs::path& program) {
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    running.push_back(ChildProcess::Start({program.string(), {"30"}, std::nullopt, false}));
    return running.back().Id();
  }
  int StartApp() { return Start(fs::path(paths.Root()) / "app/bin/quarn"); }
  std::vector<ChildProcess> running;
  ~Fixture() {
    for (auto& child : running) {
      ::kill(child.Id(), SIGKILL);
      child.WaitForExit({});
    }
  }
};

TEST(DeepLinkTest, FirstArgumentWithTheSchemePrefixIsTheUrl) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {{"/opt/quarn-installer", "--beta"}, std::nullopt},
      {{}, std::nullopt},
      {{"/opt/quarn-installer", "quarn://open/1", "quarn://open/2"}, "quarn://open/1"},
      {{"/opt/quarn-installer", "QUARN://Open/1"}, "QUARN://Open/1"},
      {{"quarn://as-program-path"}, "quarn://as-program-path"},
      {{"x", "quarn:/missing-slash", "quarnx://other", " quarn://leading-space"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(DeepLink::TryExtractUri(c.arguments), c.url);
  }
}

TEST(DeepLinkTest, StashAppendsOneTrimmedUtf8LinePerUrl) {
  Fixture f;
  EXPECT_TRUE(DeepLink::Stash("  quarn://open?name=Zo\xC3\xAB \t\n", f.paths, f.log).Written);
  EXPECT_TRUE(DeepLink::Stash("\xE3\x80\x80quarn://second\xC2\xA0", f.paths, f.log).Written);  // Unicode spaces trimmed too
  EXPECT_EQ(f.MailboxText(), "quarn://open?name=Zo\xC3\xAB\nquarn://second\n");
  EXPECT_TRUE(f.log->Contains("Handed {Url} to the application's mailbox"));
}

TEST(DeepLinkTest, UrlWithControlCharactersIsRefusedAndNothingIsWritten) {
  const std::vector<std::string> forged = {
      "quarn://a\nquarn://injected",  "quarn://a\rquarn://injected", "quarn://a\tb", "quarn://a\x1b[2J",
      "quarn://a\x7f",               "quarn://a\xC2\x85next",       "quarn://a\xE2\x80\xA8next",
      "quarn://a\xE2\x80\xA9next",   "quarn://a\xFFnot-utf8",       std::string("quarn://a\0b", 11),
  };
  for (const auto& url : forged) {
    SCOPED_TRACE(testing::PrintToString(url));
    Fixture f;
    f.WritePid(std::to_string(f.StartApp()));
    // The answer still says whether the application runs.
    const auto result = DeepLink::Stash(url, f.paths, f.log);
    EXPECT_TRUE(result.AppRunning);
    EXPECT_FALSE(result.Written);
    EXPECT_EQ(f.MailboxText(), "<none>");
    EXPECT_FALSE(f.log->Contains("Handed {Url} to the application's mailbox"));
  }
  for (const std::string ok : {"quarn://a/%0A%0D", "quarn://\xE2\x80\xA7", "quarn://\xC2\xA9"}) {
    EXPECT_TRUE(DeepLink::IsAcceptableUrl(ok)) << ok;
  }
}

// The mailbox holds URLs with their queries (login codes): only the user may
// read it, whatever the umask, and a mailbox left readable by others is
// tightened by the next hand-off.
TEST(DeepLinkTest, TheMailboxIsPrivateToTheUser) {
  const mode_t umask_before = ::umask(0);
  struct Case {
    const char* name;
    std::optional<fs::perms> existing;  // the mailbox's mode before the hand-off
  };
  const Case cases[] = {
      {"a new mailbox", std::nullopt},
      {"one readable by everyone", fs::perms(0644)},
      {"one writable by everyone", fs::perms(0666)},
      {"one already private", fs::perms(0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.existing) {
      f.paths.EnsureControlDirs();
      TolvarTest::WriteFileText(f.Mailbox(), "quarn://earlier\n");
      fs::permissions(f.Mailbox(), *c.existing);
    }
    EXPECT_TRUE(DeepLink::Stash("quarn://login/callback?code=1", f.paths, f.log).Written);
    EXPECT_EQ(fs::status(f.Mailbox()).permissions(), fs::perms(0600));
    EXPECT_EQ(f.MailboxText(), std::string(c.existing ? "quarn://earlier\n" : "") + "quarn://login/callback?code=1\n");
  }
  ::umask(umask_before);
}

// Counts the opens of one file (each append try opens the mailbox once, for
// writing). The closes are watched too: the kernel merges an event into an
// identical one still unread, and an open and a close alternate.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(fd_.Valid());
    EXPECT_GE(::inotify_add_watch(fd_.Get(), path.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
  }
  // The opens so far, waiting until there are at least `until` of them (or
  // the limit that ends a hung test passed).
  int Opens(int until = 0) {
    TolvarTest::WaitUntil([&] {
      alignas(inotify_event) char buffer[4096];
      for (ssize_t n; (n = ::read(fd_.Get(), buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->mask & IN_OPEN) ++opens_;
          at += sizeof(inotify_event) + event->len;
        }
      return opens_ >= until;
    });
    return opens_;
  }

 private:
  Core::UniqueFd fd_;
  int opens_ = 0;
};

TEST(DeepLinkTest, BusyMailboxIsTriedAgainFiveTimesFiftyMillisecondsApart) {
  Fixture f;
  f.paths.EnsureControlDirs();
  TolvarTest::WriteFileText(f.Mailbox(), "quarn://earlier\n");
  Core::UniqueFd holder(::open(f.Mailbox().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);

  // Held throughout: six tries in all, then the I/O error; nothing written.
  {
    OpenCounter tries(f.Mailbox());
    auto started = SteadyClock::now();
    EXPECT_THROW(DeepLink::AppendLine(f.Mailbox(), "quarn://lost"), Core::IOException);
    // Five waits of 50 ms at least (only the floor: load makes them longer).
    EXPECT_GE(SteadyClock::now() - started, 250ms);
    EXPECT_EQ(tries.Opens(), 6);
  }
  EXPECT_EQ(f.MailboxText(), "quarn://earlier\n");

  // Released once a try has found it busy: a later try gets through.
  {
    OpenCounter tries(f.Mailbox());
    std::thread release([&] {
      tries.Opens(2);  // the second try means the first one failed
      ::flock(holder.Get(), LOCK_UN);
    });
    EXPECT_NO_THROW(DeepLink::AppendLine(f.Mailbox(), "quarn://later"));
    release.join();
    EXPECT_GE(tries.Opens(), 2);
  }
  EXPECT_EQ(f.MailboxText(), "quarn://earlier\nquarn://later\n");

  // A mailbox that cannot be created at all ends in the logged error.
  Fixture unreachable;
  EXPECT_TRUE(DeepLink::Stash("quarn://x", unreachable.paths, unreachable.log).Written);  // control folder created
  TolvarTest::WriteFileText(unreachable.dir / "file", "");
  TolvarExpress::State::InstallPaths under_file((unreachable.dir / "file" / "root").string(), "quarn-installer");
  EXPECT_FALSE(DeepLink::Stash("quarn://x", under_file, unreachable.log).Written);
  EXPECT_TRUE(unreachable.log->Contains("Could not hand {Url} to the application's mailbox"));
}

// A URL argument is at most 8 KiB and the mailbox takes lines only up to
// 64 KiB; each refusal is logged, and no log line holds a URL's query or
// fragment.
TEST(DeepLinkTest, HandOffIsBoundedAndTheLogKeepsNoQuery) {
  const std::string path_part = "quarn://open/doc";
  struct Case {
    const char* name;
    std::string url;
    std::size_t mailbox_before;  // bytes already waiting
    bool written;
  };
  const std::string longest = path_part + "?token=" + std::string(DeepLink::MaxUrlBytes - path_part.size() - 7, 's');
  const Case cases[] = {
      {"the longest URL", longest, 0, true},
      {"one byte longer", longest + "s", 0, false},
      {"a mailbox with room for the line", path_part + "?token=secret", DeepLink::MaxMailboxBytes - 30, true},
      {"a mailbox without room", path_part + "?token=secret", DeepLink::MaxMailboxBytes - 10, false},
      {"a full mailbox", path_part + "#token=secret", DeepLink::MaxMailboxBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.paths.EnsureControlDirs();
    const std::string waiting(c.mailbox_before, 'w');
    if (c.mailbox_before > 0) TolvarTest::WriteFileText(f.Mailbox(), waiting);
    f.WritePid(std::to_string(f.StartApp()));
    const auto result = DeepLink::Stash(c.url, f.paths, f.log);
    EXPECT_EQ(result.Written, c.written);
    EXPECT_TRUE(result.AppRunning);
    const std::string mailbox = fs::exists(f.Mailbox()) ? TolvarTest::ReadFileText(f.Mailbox()) : "";
    EXPECT_EQ(mailbox, c.written ? waiting + c.url + "\n" : waiting);
    EXPECT_LE(mailbox.size(), DeepLink::MaxMailboxBytes);
    const auto entries = f.log->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, c.written ? Core::LogLevel::Information : Core::LogLevel::Warning);
    EXPECT_EQ(entries[0].Rendered.find("token"), std::string::npos) << entries[0].Rendered;
  }
  EXPECT_EQ(DeepLink::Redact("quarn://host/a/b?token=1#frag"), "quarn://host/a/b?...");
  EXPECT_EQ(DeepLink::Redact("quarn://host/a#token=1"), "quarn://host/a?...");
  EXPECT_EQ(DeepLink::Redact("quarn://host/a/b"), "quarn://host/a/b");
}

TEST(DeepLinkTest, AppIsRunningOnlyWhenThePidFileNamesALiveProcess) {
  // A child that has ended and been reaped leaves a stale id; one that has
  // ended but is not reaped yet is a zombie, which has exited too.
  pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ::waitpid(reaped, nullptr, 0);
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Waits for the exit but leaves the child unreaped.
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &exited, WEXITED | WNOWAIT), 0);

  const std::string own = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> text;
    bool running;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},       {"", false},         {"   ", false},      {"not a number", false},
      {"{app}", true},             {" {app}\n", true},  {"+{app}", true},   {"{app}x", false},
      {own, false},
      {std::to_string(reaped), false}, {std::to_string(zombie), false},
      {"0", false},                {"-1", false},       {"99999999999", false}, {"1.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<no file>"));
    Fixture f;
    if (c.text) {
      std::string text = *c.text;
      // {app}: the id of the application, started for this case.
      if (auto at = text.find("{app}"); at != std::string::npos) text.replace(at, 5, std::to_string(f.StartApp()));
      f.WritePid(text);
    }
    EXPECT_EQ(DeepLink::IsAppRunning(f.paths, f.log), c.running);
    EXPECT_TRUE(f.log->Entries().empty());
  }
  ::waitpid(zombie, nullptr, 0);
}

// The live process the pid file names is the application whatever it runs
// (an interpreter or a launcher's shell lies outside the root), while it is
// still the process the file was written for. A stale id now naming a program
// started after the file, or another installer, would otherwise swallow the
// URL (the installer exits and the application never starts).
TEST(DeepLinkTest, AppIsRunningOnlyWhenThePidFileNamesTheApplication) {
  struct Case {
    const char* name;
    std::function<int(Fixture&)> start;
    bool stale;  // the pid file was written before the process started
    bool running;
  };
  const auto outside = [](Fixture& f) { return f.Start(f.dir / "elsewhere/python3"); };
  const Case cases[] = {
      {"the application", [](Fixture& f) { return f.StartApp(); }, false, true},
      {"the application reached through a linked root",
       [](Fixture& f) {
         fs::create_directories(f.paths.Root());
         fs::create_directory_symlink(f.paths.Root(), f.dir / "linked");
         return f.Start(f.dir / "linked/app/bin/quarn");
       },
       false, true},
      {"an interpreter outside the root", outside, false, true},
      {"a program started after the pid file", outside, true, false},
      {"the application started after the pid file", [](Fixture& f) { return f.StartApp(); }, true, false},
      {"another installer", [](Fixture& f) { return f.Start(f.paths.BootstrapperExe()); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.WritePid(std::to_string(c.start(f)));
    if (c.stale)
      TolvarTest::SetModifiedTime(DeepLink::AppPidPath(f.paths), std::chrono::system_clock::now() - 1h);
    EXPECT_EQ(DeepLink::IsAppRunning(f.paths, f.log), c.running);
  }
}

}  // namespace
}  // namespace Quarn::Tolvar
