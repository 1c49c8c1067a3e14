/*
 * Exercises VELTO_TRY_ASSIGN through small functions that return a Result or a Status. Each
 * function hands a fallible step to the macro, which either stores the value or returns the step's
 * error from the enclosing function. The tests then look at what came back, which steps ran and
 * what happened to the variables involved.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velto {
namespace {

// A fallible step that records each call, so a test sees what ran and how often.
struct Steps {
  std::vector<std::string> calls;

  Result<int> number(const std::string& text) {
    // Recorded before the check, so a step that fails shows up in the list as well.
    calls.push_back(text);
    // The empty text needs its own test, because find_first_not_of reports npos for it, just as
    // for a text of digits.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return Error{"not a number: '" + text + "'"};
    }
    // Digits alone reach this point, but std::stoi still throws for a number above the range of
    // int, so the tests keep to small ones.
    return std::stoi(text);
  }
};

Result<int> sumOf(Steps& steps, const std::string& left, const std::string& right) {
  VELTO_TRY_ASSIGN(const int first, steps.number(left));
  VELTO_TRY_ASSIGN(auto second, steps.number(right));
  return first + second;
}

TEST(TryAssign, DeclaresEachValueAndEvaluatesEachStepOnce) {
  Steps steps;
  const Result<int> sum = sumOf(steps, "40", "2");
  ASSERT_TRUE(sum.ok()) << sum.error().message;
  EXPECT_EQ(sum.value(), 42);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"40", "2"}));
}

// The missing "2" in the recorded calls proves that sumOf returned before its second step.
TEST(TryAssign, ReturnsTheFirstErrorUnchangedAndStopsThere) {
  Steps steps;
  const Result<int> sum = sumOf(steps, "4x", "2");
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().message, "not a number: '4x'");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"4x"}));
}

Status parseInto(Steps& steps, const std::string& text, int& target) {
  VELTO_TRY_ASSIGN(target, steps.number(text));
  return {};
}

TEST(TryAssign, AssignsAnExistingVariableOnlyWhenTheStepSucceeds) {
  Steps steps;
  int target = -1;
  ASSERT_TRUE(parseInto(steps, "7", target).ok());
  EXPECT_EQ(target, 7);

  // The target still holds 7 from the call before, so a failed step that wrote to it would show.
  const Status failed = parseInto(steps, "", target);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "not a number: ''");
  EXPECT_EQ(target, 7);
}

Result<std::unique_ptr<std::string>> boxed(std::string text) {
  if (text.empty()) return Error{"nothing to box"};
  return std::make_unique<std::string>(std::move(text));
}

Result<std::string> unboxed(std::string text) {
  VELTO_TRY_ASSIGN(std::unique_ptr<std::string> box, boxed(std::move(text)));
  std::unique_ptr<std::string> again;
  // Assigns to an existing unique_ptr, which can work only by moving. The argument is a new
  // string, so box keeps "box" for the return line, which yields "box box!".
  VELTO_TRY_ASSIGN(again, boxed(*box + "!"));
  return *box + " " + *again;
}

TEST(TryAssign, MovesAMoveOnlyValue) {
  const Result<std::string> text = unboxed("box");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), "box box!");

  const Result<std::string> failed = unboxed("");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "nothing to box");
}

// Not const: a reference the macro could move from, were it to bind the expression itself.
Result<std::size_t> lengthOf(Result<std::string>& text) {
  VELTO_TRY_ASSIGN(const std::string copy, text);
  return copy.size();
}

TEST(TryAssign, CopiesAnLvalueResultInsteadOfMovingFromIt) {
  // Passed by reference and read again after the call: a macro that moved out of it would leave
  // the string changed.
  Result<std::string> text = std::string("kept");
  const Result<std::size_t> length = lengthOf(text);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(length.value(), 4U);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "kept");
}

}  // namespace
}  // namespace velto
