#pragma once

// The agent's one database: opening (pragmas, migrations) and the five
// repository ports served by one Storage value over one SQLite connection.
//
// Every repository call runs as one task on the blocking pool, on a strand
// that owns the connection, so all statements are serialised (first come,
// first served) and no worker of the io_context ever waits on SQLite. JSON and
// the cipher run in the calling task, outside the connection's turn.

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <tl/expected.hpp>

#include "qv_core/async/blocking.hpp"
#include "qv_core/ports.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/error.hpp"
#include "qv_storage/sqlite.hpp"

namespace qv_storage {

// A SQLite failure inside a repository call: DependencyUnavailable "storage"
// with SQLite's text.
qv_core::CoreError map_sqlite_error(const sqlite::Error& error);
// A repository task that did not complete: DependencyUnavailable "storage",
// "storage task panicked: " and the failure's text.
qv_core::CoreError map_join_error(std::string_view what);

// Thrown (only) by the asynchronous Storage::open when its blocking task did
// not complete; start-up treats it as a fatal internal error.
class StorageOpenPanicked : public std::runtime_error {
 public:
  StorageOpenPanicked() : std::runtime_error("storage open task panicked") {}
};

// Opens the file with the flags read-write | create | URI | no-mutex,
// extended result codes, a 5 s busy timeout, journal_mode WAL, foreign_keys
// ON, and runs the migrations. A file that does not exist yet is created with
// mode 0600 first (its -wal and -shm files take the same mode). Blocking.
tl::expected<sqlite::Connection, StorageError> open_connection(const std::filesystem::path& path);

// Whether the database at path holds rows sealed with a storage key (an
// observation whose payload is encrypted). A missing file, or one without
// the table, holds none. A write cut short is rolled back first, as any
// writer of the file does (the file is opened for writing, never created);
// nothing else is written. Blocking.
tl::expected<bool, sqlite::Error> holds_sealed_rows(const std::filesystem::path& path);

class Storage final : public qv_core::ports::UserRepository,
                      public qv_core::ports::SessionRepository,
                      public qv_core::ports::TimeEntryRepository,
                      public qv_core::ports::ObservationRepository,
                      public qv_core::ports::OutboxRepository,
                      public qv_core::ports::ChangeJournal,
                      public std::enable_shared_from_this<Storage> {
 public:
  using OpenResult = tl::expected<std::shared_ptr<Storage>, StorageError>;

  // Opens (or creates) the database at path on the blocking pool and awaits
  // it. With a key, observation payloads are sealed at rest. The pool must
  // outlive the Storage. Throws StorageOpenPanicked only when the blocking
  // task itself failed (out of memory); every database failure is a value.
  static qv_core::Task<OpenResult> open(boost::asio::thread_pool& blocking_pool, std::filesystem::path path,
                                        qv_security::SharedKey key = nullptr);
  // The same, blocking the calling thread (start-up code, tools, tests).
  static OpenResult open_blocking(boost::asio::thread_pool& blocking_pool, const std::filesystem::path& path,
                                  qv_security::SharedKey key = nullptr);

  // Runs f(connection) as one task on the blocking pool, in the connection's
  // turn, and awaits its result. f returns a qv_core::Result (or Status); an
  // exception it throws becomes map_join_error.
  template <typename F>
  qv_core::Task<std::invoke_result_t<F&, sqlite::Connection&>> with_connection(F f);

  const qv_security::SharedKey& key() const { return key_; }

  // ---- ChangeJournal ----
  // Every write of the change and the outbox rows of its queued envelopes
  // (with the observation of each ObservationRecorded one) in one
  // transaction: all of it is committed, or none of it. An empty change
  // touches nothing.
  qv_core::Task<qv_core::Status> commit(qv_core::ports::Change& change) override;

  // Checkpoints the write-ahead log into the database file and closes the
  // connection, so the file alone holds every row. Every later call fails
  // with the storage error "the database is closed". Calls already queued
  // run first.
  qv_core::Task<qv_core::Status> close();

  // ---- UserRepository ----
  qv_core::Task<qv_core::Status> upsert(qv_core::model::User user) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::User>>> get(qv_core::UserId id) override;

  // ---- SessionRepository ----
  qv_core::Task<qv_core::Status> insert(qv_core::model::Session session) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::Session>>> get(qv_core::SessionId id) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::Session>>> latest_inserted_for_device(
      qv_core::DeviceId device) override;
  qv_core::Task<qv_core::Status> revoke(qv_core::SessionId id) override;

  // ---- TimeEntryRepository ----
  qv_core::Task<qv_core::Status> insert(qv_core::model::TimeEntry entry) override;
  qv_core::Task<qv_core::Status> update(qv_core::model::TimeEntry entry) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> get(qv_core::TimeEntryId id) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> open_for_user(qv_core::UserId user) override;
  qv_core::Task<qv_core::Result<qv_core::WallDuration>> total_closed_duration(qv_core::UserId user,
                                                                              qv_core::Timestamp from,
                                                                              qv_core::Timestamp to) override;

  // ---- ObservationRepository ----
  qv_core::Task<qv_core::Status> insert(std::vector<qv_core::model::Observation> observations) override;
  qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> query(
      qv_core::model::ObservationQuery query) override;
  qv_core::Task<qv_core::Result<std::uint64_t>> purge_before(qv_core::Timestamp cutoff) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::Observation>>> get(qv_core::Uuid id) override;

  // ---- OutboxRepository ----
  qv_core::Task<qv_core::Status> enqueue(qv_core::event::EventEnvelope envelope) override;
  qv_core::Task<qv_core::Result<qv_core::ports::DueEntries>> due(qv_core::Timestamp now, std::uint32_t limit,
                                                                 qv_core::ports::RetryLadder ladder) override;
  qv_core::Task<qv_core::Status> remove(std::vector<qv_core::Uuid> event_ids) override;
  qv_core::Task<qv_core::Status> record_retry(qv_core::Uuid event_id, qv_core::Timestamp next_attempt_at) override;
  qv_core::Task<qv_core::Status> record_retries(std::vector<Retry> retries) override;
  qv_core::Task<qv_core::Result<std::uint64_t>> count() override;
  qv_core::Task<qv_core::Status> record_retry_of_row(std::int64_t row, qv_core::Timestamp next_attempt_at) override;

 private:
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  Storage(boost::asio::thread_pool& pool, sqlite::Connection conn, qv_security::SharedKey key);

  Strand strand_;
  // The strand already serialises every use; the lock makes that a checked
  // fact rather than an assumption (it is never contended).
  std::mutex mu_;
  sqlite::Connection conn_;
  qv_security::SharedKey key_;
};

template <typename F>
qv_core::Task<std::invoke_result_t<F&, sqlite::Connection&>> Storage::with_connection(F f) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  // The task holds the storage alive until it has run.
  auto self = shared_from_this();
  // Named, not a temporary inside the co_await: g++ 12 may destroy such a
  // temporary twice.
  auto task = [self, f = std::move(f)]() mutable -> R {
    try {
      std::lock_guard lock(self->mu_);
      if (!self->conn_) return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "the database is closed"));
      return f(self->conn_);
    } catch (const std::exception& e) {
      return qv_core::fail(map_join_error(e.what()));
    } catch (...) {
      return qv_core::fail(map_join_error("unknown failure"));
    }
  };
  co_return co_await qv_core::run_blocking(strand_, std::move(task));
}

}  // namespace qv_storage
