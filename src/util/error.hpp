#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velto {

// A failure, carried as a value: one message text.
struct Error {
  std::string message;

  // The error passed upward with what was being done in front: "<context>: <lower text>".
  // The way our code adds its step to an error.
  [[nodiscard]] Error context(std::string_view what) const {
    return Error{std::string(what) + ": " + message};
  }

  // The error passed upward in the fixed form of the settings load's start-up lines: "<lower
  // text> : <step>", the step after it (as in "... : ini.Load(...)"). Only for those lines,
  // whose exact text operators and the device's own tools read; everywhere else, context().
  [[nodiscard]] Error wrap(std::string_view step) const {
    return Error{message + " : " + std::string(step)};
  }
};

// The error of a failed system call: "<call> <path>: <strerror(error)>", or "<call>: ..."
// when there is no path.
Error systemError(std::string_view call, std::string_view path, int error);

// The system's text for an errno value, as strerror gives it; safe on any thread.
std::string errnoText(int error);

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  [[nodiscard]] const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  [[nodiscard]] T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  [[nodiscard]] const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  // NOLINTNEXTLINE(google-explicit-constructor)
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const {
    assert(failed_);
    return error_;
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace velto

// Evaluates a Status or Result expression and returns its error from the enclosing function
// when it failed, so that a sequence of fallible steps reads flat.
#define VELTO_TRY(expression)                                        \
  do {                                                               \
    if (auto&& velto_try_outcome = (expression); !velto_try_outcome) \
      return velto_try_outcome.error();                              \
  } while (false)

// Evaluates a Result expression; when it failed, returns its error from the enclosing function,
// and otherwise moves its value into lhs: a declaration (`auto text`, `const std::string text`)
// or an existing variable. The Result is held in a temporary of its own, so an lvalue expression
// is copied, never moved from. Expands to several statements: use it as a statement of its own
// inside braces, not as the sole body of an if or a loop.
#define VELTO_TRY_ASSIGN(lhs, ...) \
  VELTO_TRY_ASSIGN_IMPL(VELTO_TRY_CONCAT(velto_try_assign_outcome_, __COUNTER__), lhs, __VA_ARGS__)

// The parts of VELTO_TRY_ASSIGN; not for use on their own.
#define VELTO_TRY_CONCAT_IMPL(left, right) left##right
#define VELTO_TRY_CONCAT(left, right) VELTO_TRY_CONCAT_IMPL(left, right)
#define VELTO_TRY_ASSIGN_IMPL(outcome, lhs, ...) \
  auto outcome = (__VA_ARGS__);                  \
  if (!outcome) return outcome.error();          \
  lhs = std::move(outcome).value()
