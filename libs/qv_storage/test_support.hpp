#pragma once

// Shared by the storage tests: a real database file in a temporary folder,
// the storage over it, and a second plain connection for planting rows and
// reading what was written.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "qv_storage/sqlite.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace qv_storage::test {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A statement on a plain connection, to plant rows or change the schema.
inline void exec_sql(sqlite::Connection& connection, const std::string& sql) {
  auto r = connection.exec(sql.c_str());
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// The first column of the first row as an integer (-999 when there is none).
inline std::int64_t scalar_of(sqlite::Connection& connection, const std::string& sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return -999;
  }
  auto row = stmt->step();
  if (!row || !*row) return -999;
  return stmt->column_int(0);
}

class StorageTest : public ::testing::Test {
 protected:
  // Opens (once) the storage over the test's file.
  Storage& storage(qv_security::SharedKey key = nullptr) {
    if (!storage_) {
      auto opened = Storage::open_blocking(pool_, db_path_, std::move(key));
      if (!opened) ADD_FAILURE() << opened.error().display();
      storage_ = std::move(*opened);
    }
    return *storage_;
  }
  // A fresh storage over the same file (say with another key).
  std::shared_ptr<Storage> reopen(qv_security::SharedKey key = nullptr) {
    auto opened = Storage::open_blocking(pool_, db_path_, std::move(key));
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return nullptr;
    }
    return std::move(*opened);
  }

  template <typename T>
  T run(qv_core::Task<T> task) {
    return qv_testing::run_sync(std::move(task));
  }

  // A plain connection to the same file.
  sqlite::Connection& raw() {
    if (!raw_) {
      auto c = sqlite::Connection::open(db_path_.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      if (!c) ADD_FAILURE() << c.error().message;
      raw_ = std::move(*c);
      sqlite3_busy_timeout(raw_.handle(), 5000);
    }
    return raw_;
  }
  void exec(const std::string& sql) { exec_sql(raw(), sql); }
  // The first column of the first row as an integer (-999 when there is none).
  std::int64_t scalar(const std::string& sql) { return scalar_of(raw(), sql); }
  std::string text(const std::string& sql) {
    auto stmt = raw().prepare(sql);
    if (!stmt) return "<" + stmt.error().message + ">";
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    return std::string(stmt->column_text(0));
  }

  qv_testing::TempDir dir_{"qv-storage"};
  std::filesystem::path db_path_ = dir_.path() / "quelvara.db";
  boost::asio::thread_pool pool_{2};
  sqlite::Connection raw_;
  std::shared_ptr<Storage> storage_;
};

}  // namespace qv_storage::test
