// Stages the release-2 transaction of the shared fixture under an install root
// at release 1 and commits it, killing itself with SIGKILL where told:
//   txn_crash_testhelper <root> <crash-point label>   at that crash point
//   txn_crash_testhelper <root> stage-only            after staging, before the commit
//   txn_crash_testhelper <root> none                  never (the commit completes)
// Exit code 0 when it was not killed, 2 on a usage error, 3 on any failure.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "engine/transaction/transaction_runner.hpp"
#include "engine/transaction/txn_test_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT LABEL|stage-only|none\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string crash_at = argv[2];
  try {
    auto journal = TolvarTest::Txn::StageRelease2(root);
    if (crash_at == "stage-only") ::kill(::getpid(), SIGKILL);

    auto paths = TolvarTest::Txn::PathsFor(root);
    TolvarExpress::Transaction::TransactionRunner runner(paths, TolvarExpress::State::StateStore(paths));
    runner.CrashHook = [&](const std::string& label) {
      if (label == crash_at) ::kill(::getpid(), SIGKILL);
    };
    runner.Commit(journal);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "txn_crash_testhelper: %s\n", e.what());
    return 3;
  }
}
