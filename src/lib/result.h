// Result<T>: a value or an AppError. Failures are values throughout the core.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/app_error.h"

namespace tolvanrik {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Anything T can be made from, so that `return other_json;` works for a
  // Result<Json> as it does for a plain Json.
  template <typename U>
  requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, AppError> &&
           std::is_constructible_v<T, U&&>) Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  AppError& error() & { return std::get<1>(state_); }
  const AppError& error() const& { return std::get<1>(state_); }
  AppError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, AppError> state_;
};

// Result<void>: success carries nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace tolvanrik

// Propagates a failure to the caller: TRY(auto x, expr) or TRY_STATUS(expr).
#define TOLVANRIK_CONCAT_INNER(a, b) a##b
#define TOLVANRIK_CONCAT(a, b) TOLVANRIK_CONCAT_INNER(a, b)
#define TRY_IMPL(tmp, decl, expr)               \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define TRY(decl, expr) TRY_IMPL(TOLVANRIK_CONCAT(try_result_, __LINE__), decl, expr)
#define TRY_STATUS(expr)                                          \
  do {                                                            \
    auto try_status_ = (expr);                                    \
    if (!try_status_.ok()) return std::move(try_status_).error(); \
  } while (0)

// Short-circuits a coroutine on a failed Result: CO_TRY(auto x, expr).
#define CO_TRY_IMPL(tmp, decl, expr)               \
  auto tmp = (expr);                               \
  if (!tmp.ok()) co_return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define CO_TRY(decl, expr) CO_TRY_IMPL(TOLVANRIK_CONCAT(co_try_result_, __LINE__), decl, expr)
#define CO_TRY_STATUS(expr)                                                \
  do {                                                                     \
    auto co_try_status_ = (expr);                                          \
    if (!co_try_status_.ok()) co_return std::move(co_try_status_).error(); \
  } while (0)
