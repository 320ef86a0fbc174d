/*
 * Checks where show_message sends its text without a hook, with one that takes it and with one
 * that declines. The test hook appends each text to a shared list and answers with a shared flag;
 * a scope guard resets both and installs the hook for the length of one test. Captured stdout and
 * stderr show what was printed.
 */
#include "util/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Veltrane::MessageHook;
using Veltrane::MessageStream;

namespace {

std::vector<std::pair<MessageStream, std::string>> taken;
bool take_all = true;

bool remember(MessageStream stream, const char* text) {
  // The pair's std::string copies the text, so the entry does not depend on the pointer after the
  // call.
  taken.emplace_back(stream, text);
  return take_all;
}

const MessageHook hook{remember};

struct HookInstalled {
  HookInstalled(bool takes) {
    taken.clear();
    take_all = takes;
    Veltrane::set_message_hook(&hook);
  }
  // Also runs when a failed ASSERT returns early, so the next test starts without a hook.
  ~HookInstalled() { Veltrane::set_message_hook(nullptr); }
};

}  // namespace

TEST(Messages, WithoutAHookEachStreamGetsItsLine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Veltrane::show_message(MessageStream::out, "Connected ok.");
  Veltrane::show_message(MessageStream::err, "ERROR connecting");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR connecting\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected ok.\n");
}

TEST(Messages, AHookThatTakesTheTextLeavesBothStreamsEmpty) {
  HookInstalled installed(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Veltrane::show_message(MessageStream::out, "Connected ok.");
  Veltrane::show_message(MessageStream::err, "ERROR, no such host");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], std::make_pair(MessageStream::out, std::string("Connected ok.")));
  EXPECT_EQ(taken[1], std::make_pair(MessageStream::err, std::string("ERROR, no such host")));
}

TEST(Messages, AHookThatDeclinesHasTheTextPrinted) {
  HookInstalled installed(false);
  testing::internal::CaptureStdout();
  Veltrane::show_message(MessageStream::out, " ...connection lost.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " ...connection lost.\n");
  // The hook records before it declines, so one entry shows that it was asked.
  ASSERT_EQ(taken.size(), 1u);
}
