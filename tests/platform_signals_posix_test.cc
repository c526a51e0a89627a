// Holding the end signals: held ones wait and are taken when the hold ends,
// later ones act as usual. Each case runs in a child process of its own
// (death tests), since a taken signal is remembered for the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {

// Exit code of the child: the held signal, or 100 + it when the hold has
// not kept the process alive where it should have.
TEST(EndSignalHoldDeathTest, HeldSignalsWaitAndAreTakenWhenTheHoldEnds) {
  const struct {
    const char* label;
    int signal;
  } rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
  for (const auto& row : rows) {
    EXPECT_EXIT(
        {
          {
            EndSignalHold hold;
            raise(row.signal);
            if (EndSignalHeld() != 0) _exit(99);  // nothing is taken before the hold ends
          }
          _exit(EndSignalHeld());
        },
        ::testing::ExitedWithCode(row.signal), "")
        << row.label;
    EXPECT_STREQ(row.label, EndSignalName(row.signal));
  }
  EXPECT_STREQ("signal 10", EndSignalName(10));
}

TEST(EndSignalHoldDeathTest, OfSeveralTheLowestIsTakenAndNoneDelivered) {
  EXPECT_EXIT(
      {
        {
          EndSignalHold hold;
          raise(SIGTERM);
          raise(SIGINT);
        }
        _exit(EndSignalHeld());
      },
      ::testing::ExitedWithCode(SIGINT), "");
}

TEST(EndSignalHoldDeathTest, NestedHoldsUnblockOnlyAtTheOutermostEnd) {
  EXPECT_EXIT(
      {
        EndSignalHold outer;
        {
          EndSignalHold inner;
          raise(SIGTERM);
        }
        raise(SIGINT);  // still held
        if (EndSignalHeld() != 0) _exit(99);
        _exit(50);
      },
      ::testing::ExitedWithCode(50), "");
}

TEST(EndSignalHoldDeathTest, AfterTheHoldSignalsActAsUsual) {
  EXPECT_EXIT(
      {
        { EndSignalHold hold; }
        raise(SIGTERM);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(EndSignalHoldDeathTest, ASignalBlockedBeforeIsLeftPending) {
  EXPECT_EXIT(
      {
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hup, nullptr);
        {
          EndSignalHold hold;
          raise(SIGHUP);
        }
        sigset_t pending;
        sigpending(&pending);
        _exit(EndSignalHeld() == 0 && sigismember(&pending, SIGHUP) ? 60 : 61);
      },
      ::testing::ExitedWithCode(60), "");
}

}  // namespace
