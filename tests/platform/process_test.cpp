// Stop-signal scopes of the platform layer: while one is in place SIGTERM
// and SIGINT set a flag instead of ending the process; scopes nest, and the
// handlers in place before the outermost come back when it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>

#include "platform/process.h"

namespace qor::env::proc {
namespace {

volatile std::sig_atomic_t g_own_handler_calls = 0;
extern "C" void own_handler(int) { g_own_handler_calls = g_own_handler_calls + 1; }

// Installs own_handler for SIGTERM and SIGINT for the test's duration.
class StopSignalScopes : public ::testing::Test {
 protected:
  StopSignalScopes() {
    struct sigaction sa {};
    sa.sa_handler = own_handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGINT, &sa, &old_int_);
    g_own_handler_calls = 0;
  }
  ~StopSignalScopes() override {
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
  }
  static bool own_handler_installed(int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler == own_handler;
  }

 private:
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

TEST_F(StopSignalScopes, NestedScopesKeepTheStopAndRestoreTheFirstHandlers) {
  {
    StopSignals outer;
    EXPECT_FALSE(stop_requested());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(stop_requested());
    {
      StopSignals inner;  // a stop already seen stays seen
      EXPECT_TRUE(stop_requested());
    }
    EXPECT_FALSE(own_handler_installed(SIGTERM));  // the outer scope still holds
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(g_own_handler_calls, 0);
  }
  EXPECT_TRUE(own_handler_installed(SIGTERM));
  EXPECT_TRUE(own_handler_installed(SIGINT));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(g_own_handler_calls, 1);

  StopSignals again;  // a new outermost scope starts without a stop
  EXPECT_FALSE(stop_requested());
}

}  // namespace
}  // namespace qor::env::proc
