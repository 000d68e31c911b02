#pragma once

// Early return on failure for tl::expected values, in the way of abseil's
// status macros:
//   QV_TRY(value, expr);                    declares `value` from a successful expr
//   QV_TRY(value, expr, "while ...");       the same, adding context on failure
//   QV_TRY_VOID(expr [, context]);          for expected<void, E>
// In coroutines, for a result already in hand:
//   QV_CO_TRY(value, expr [, context]);     QV_CO_TRY_VOID(expr [, context]);
// and for a task to await first:
//   QV_CO_AWAIT_TRY(value, task [, context]);
//   QV_CO_AWAIT_TRY_VOID(task [, context]);
// The await forms bind the task to a named local before awaiting it: g++ 12
// may destroy temporaries built inside a co_await expression twice.
//
// Context goes beside the error (CoreError::context), never into its display
// or debug text, which peers and tests compare. Only an error type with
// add_context() takes it; giving context for another (a plain text, a seam's
// own error) does not compile, so no text changes by accident.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace qv_core::try_detail {

template <typename E>
std::decay_t<E> pass(E&& error) {
  return std::forward<E>(error);
}

template <typename E>
std::decay_t<E> pass(E&& error, std::string_view context) {
  std::decay_t<E> out = std::forward<E>(error);
  out.add_context(std::string(context));
  return out;
}

}  // namespace qv_core::try_detail

#define QV_TRY_FAIL_(r, ...) \
  tl::unexpected(::qv_core::try_detail::pass(std::move(r).error() __VA_OPT__(, ) __VA_ARGS__))

#define QV_TRY(var, expr, ...)                                          \
  auto var##_qv_r = (expr);                                             \
  if (!var##_qv_r) return QV_TRY_FAIL_(var##_qv_r, __VA_ARGS__);        \
  auto var = std::move(*var##_qv_r)

#define QV_TRY_VOID(expr, ...)                                          \
  do {                                                                  \
    auto qv_r_ = (expr);                                                \
    if (!qv_r_) return QV_TRY_FAIL_(qv_r_, __VA_ARGS__);                \
  } while (0)

#define QV_CO_TRY(var, expr, ...)                                       \
  auto var##_qv_r = (expr);                                             \
  if (!var##_qv_r) co_return QV_TRY_FAIL_(var##_qv_r, __VA_ARGS__);     \
  auto var = std::move(*var##_qv_r)

#define QV_CO_TRY_VOID(expr, ...)                                       \
  do {                                                                  \
    auto qv_r_ = (expr);                                                \
    if (!qv_r_) co_return QV_TRY_FAIL_(qv_r_, __VA_ARGS__);             \
  } while (0)

#define QV_CO_AWAIT_TRY(var, task, ...)                                 \
  auto var##_qv_task = (task);                                          \
  auto var##_qv_r = co_await std::move(var##_qv_task);                  \
  if (!var##_qv_r) co_return QV_TRY_FAIL_(var##_qv_r, __VA_ARGS__);     \
  auto var = std::move(*var##_qv_r)

#define QV_CO_AWAIT_TRY_VOID(task, ...)                                 \
  do {                                                                  \
    auto qv_task_ = (task);                                             \
    auto qv_r_ = co_await std::move(qv_task_);                          \
    if (!qv_r_) co_return QV_TRY_FAIL_(qv_r_, __VA_ARGS__);             \
  } while (0)
