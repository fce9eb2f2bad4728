// The argument count of a library, as every command finds it.
#include "plughost_output.hpp"
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// A two-argument library without a description, whose wrong-count message
// states no count: every command takes the one count a call of no points
// accepts, and so check and eval agree.
TEST(PlughostCount, CheckEvalAndInfoAgreeOnACountNoMessageStates) {
  const std::string library = fixture("hostile_two_arguments_unstated");
  const ProcessResult check = runPlughost({"check", library});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(lines(check.out).front().find("2 arguments (arg0, arg1)"), std::string::npos)
      << check.out;

  const ProcessResult eval = runPlughost({"eval", library}, "a,b\n1,2\n3,4\n");
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_EQ(eval.out, "a,b,hostile_two_arguments_unstated\n1,2,2\n3,4,6\n");

  const ProcessResult info = runPlughost({"info", library});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(lineWith(info.out, "arguments   "),
            "arguments   2: arg0, arg1 (the only count a call of 0 points accepts)")
      << info.out;
}

} // namespace
