#pragma once

// Early return on failure for tl::expected values:
//   QV_TRY(value, expr);      declares `value` from a successful expr
//   QV_TRY_VOID(expr);        for expected<void, E>
// and the co_return forms for coroutines.

#define QV_TRY(var, expr)                                 \
  auto var##_qv_r = (expr);                               \
  if (!var##_qv_r) return tl::unexpected(std::move(var##_qv_r).error()); \
  auto var = std::move(*var##_qv_r)

#define QV_TRY_VOID(expr)                                 \
  do {                                                    \
    auto qv_r_ = (expr);                                  \
    if (!qv_r_) return tl::unexpected(std::move(qv_r_).error()); \
  } while (0)

#define QV_CO_TRY(var, expr)                              \
  auto var##_qv_r = (expr);                               \
  if (!var##_qv_r) co_return tl::unexpected(std::move(var##_qv_r).error()); \
  auto var = std::move(*var##_qv_r)

#define QV_CO_TRY_VOID(expr)                              \
  do {                                                    \
    auto qv_r_ = (expr);                                  \
    if (!qv_r_) co_return tl::unexpected(std::move(qv_r_).error()); \
  } while (0)
