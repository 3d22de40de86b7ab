#include "service/disk/initDiskState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace zan::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 1ms;

std::future<PipelineState::Entry> EnterLater(PipelineState& state) {
  return std::async(std::launch::async, [&state] { return state.Enter(kPoll); });
}

TEST(PipelineState, IdleRunsDoneReports) {
  PipelineState state;
  const auto first = state.Enter(kPoll);
  EXPECT_TRUE(first.run);
  EXPECT_TRUE(state.IsHandleState());
  state.Succeed();
  EXPECT_TRUE(state.IsHandle());
  EXPECT_FALSE(state.IsHandleState());
  for (int i = 0; i < 3; ++i) {
    const auto later = state.Enter(kPoll);
    EXPECT_FALSE(later.run);
    EXPECT_TRUE(later.report.value);
    EXPECT_FALSE(later.report.err.has_value());
  }
}

TEST(PipelineState, AFailureIsReportedOnceThenIdle) {
  PipelineState state;
  ASSERT_TRUE(state.Enter(kPoll).run);
  state.Fail(Error("exit status 32"));
  const auto report = state.Enter(kPoll);
  EXPECT_FALSE(report.run);
  EXPECT_TRUE(report.report.value);
  ASSERT_TRUE(report.report.err.has_value());
  EXPECT_EQ(report.report.err->message(), "exit status 32");
  EXPECT_FALSE(state.IsHandleState());
  EXPECT_FALSE(state.HandleDiskError().has_value());
  EXPECT_TRUE(state.Enter(kPoll).run);
}

// A run that found nothing to do never shows as a success to a call that waited for it.
TEST(PipelineState, ACallWaitingOnAnAbandonedRunRunsItself) {
  PipelineState state;
  ASSERT_TRUE(state.Enter(kPoll).run);
  auto waiting = EnterLater(state);
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  state.Abandon();
  EXPECT_TRUE(waiting.get().run);
  EXPECT_TRUE(state.IsHandleState());
}

TEST(PipelineState, OfTwoCallsWaitingOnAFailureOneReportsItAndOneRunsAgain) {
  PipelineState state;
  ASSERT_TRUE(state.Enter(kPoll).run);
  auto a = EnterLater(state);
  auto b = EnterLater(state);
  EXPECT_EQ(a.wait_for(30ms), std::future_status::timeout);
  state.Fail(Error("create core raid failed,err is exit status 1"));
  const auto first = a.get();
  const auto second = b.get();
  EXPECT_NE(first.run, second.run);
  const auto& reported = first.run ? second : first;
  ASSERT_TRUE(reported.report.err.has_value());
  EXPECT_EQ(reported.report.err->message(), "create core raid failed,err is exit status 1");
  EXPECT_TRUE(state.IsHandleState());  // the other call's run is under way
}

// The end of a run wakes the calls waiting for it at once; the poll is only their upper bound.
TEST(PipelineState, TheEndOfARunWakesTheWaitingCalls) {
  constexpr auto kLongPoll = std::chrono::seconds(60);
  for (const int ending : {0, 1, 2}) {
    PipelineState state;
    ASSERT_TRUE(state.Enter(kLongPoll).run);
    auto waiting =
        std::async(std::launch::async, [&state, kLongPoll] { return state.Enter(kLongPoll); });
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    if (ending == 0) state.Succeed();
    if (ending == 1) state.Fail(Error("exit status 1"));
    if (ending == 2) state.Abandon();
    // Far below the poll: a call that only polled would still sleep.
    EXPECT_EQ(waiting.wait_for(20s), std::future_status::ready) << ending;
    const auto entry = waiting.get();
    EXPECT_EQ(entry.run, ending == 2) << ending;
  }
}

// Only the run under way ends it: an end that comes late (from a run already recorded) or without
// a run leaves the state as it is.
TEST(PipelineState, AnEndOutsideARunChangesNothing) {
  PipelineState idle;
  idle.Fail(Error("exit status 1"));
  idle.Succeed();
  EXPECT_FALSE(idle.IsHandle());
  EXPECT_FALSE(idle.IsHandleState());
  EXPECT_FALSE(idle.HandleDiskError().has_value());
  EXPECT_TRUE(idle.Enter(kPoll).run);

  PipelineState done;
  ASSERT_TRUE(done.Enter(kPoll).run);
  done.Succeed();
  done.Fail(Error("exit status 1"));
  done.Abandon();
  EXPECT_TRUE(done.IsHandle());
  EXPECT_FALSE(done.HandleDiskError().has_value());
  const auto later = done.Enter(kPoll);
  EXPECT_FALSE(later.run);
  EXPECT_FALSE(later.report.err.has_value());

  PipelineState failed;
  ASSERT_TRUE(failed.Enter(kPoll).run);
  failed.Fail(Error("exit status 32"));
  failed.Succeed();
  failed.Abandon();
  EXPECT_FALSE(failed.IsHandle());
  ASSERT_TRUE(failed.HandleDiskError().has_value());
  EXPECT_EQ(failed.HandleDiskError()->message(), "exit status 32");
}

TEST(PipelineState, DoneReportsTheRunsNote) {
  PipelineState state;
  ASSERT_TRUE(state.Enter(kPoll).run);
  state.Succeed(Error("HDD2 left out: create gpt label failed:exit status 1"));
  for (int i = 0; i < 2; ++i) {
    const auto later = state.Enter(kPoll);
    EXPECT_FALSE(later.run);
    EXPECT_TRUE(later.report.value);
    ASSERT_TRUE(later.report.err.has_value());
    EXPECT_EQ(later.report.err->message(), "HDD2 left out: create gpt label failed:exit status 1");
  }
}

}  // namespace
}  // namespace zan::service
