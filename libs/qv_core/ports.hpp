#pragma once

// The port interfaces the agent's components know each other by, and the
// records that travel through them. Every awaited operation returns a
// Task (task.hpp); failures are values, never exceptions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/model.hpp"
#include "qv_core/observation.hpp"
#include "qv_core/records.hpp"
#include "qv_core/secret.hpp"
#include "qv_core/task.hpp"
#include "qv_core/time.hpp"

namespace qv_core {

class OneSlotNotification;

namespace model {

// Filter of ObservationRepository::query.
struct ObservationQuery {
  std::optional<Timestamp> since;  // at or after
  std::optional<Timestamp> until;  // before
  std::uint32_t limit = 0;         // 0: no limit
  std::optional<Uuid> collector_id;
};

// One queued envelope as read back from the outbox.
struct OutboxEntry {
  event::EventEnvelope envelope;
  Timestamp next_attempt_at;
  std::uint32_t attempts = 0;
};

}  // namespace model

namespace ports {

// ---- records: auth ----
namespace auth {

struct Credentials {
  std::string identifier;  // as typed
  SecretString secret;     // as typed; never logged or stored
  // The user's name as a server that vouched for them gave it; empty: the
  // identifier stands for the name.
  std::string display_name = {};
};

struct AuthOutcome {
  model::User user;
  SessionId session_id;
};

}  // namespace auth

// ---- records: collectors ----
namespace collector {

enum class Capability : std::uint8_t {
  ActiveWindowInspection,
  InputActivityDetection,
  SystemMetrics,
  ScreenCapture,
  ClipboardAccess,
  BrowserInspection,
  CameraAccess,
  NetworkInspection,
};
std::string_view capability_name(Capability c);

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty in every manifest of the agent
  std::string build;  // likewise
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct CollectorManifest {
  Uuid id;  // minted when the collector is created; its observations' collector_id
  std::string name;
  std::string description;
  SemVer version;
  std::vector<Capability> capabilities;
};

}  // namespace collector

// ---- records: scheduler ----
namespace scheduler {

struct Once {
  friend bool operator==(const Once&, const Once&) = default;
};
struct Every {
  WallDuration interval;
  friend bool operator==(const Every&, const Every&) = default;
};
struct Jittered {
  WallDuration every;
  WallDuration jitter;
  friend bool operator==(const Jittered&, const Jittered&) = default;
};
using JobSchedule = std::variant<Once, Every, Jittered>;

}  // namespace scheduler

// ---- records: sync ----
namespace sync {

// One outbox entry as the sync engine hands it to a transport. Each transport
// writes from it the one form it sends, so nothing is encoded only to be
// decoded again on the other side of the port.
struct OutgoingEvent {
  event::EventEnvelope envelope;
  DeviceId device_id;         // the sending engine's
  std::uint64_t sequence = 0;  // numbers this attempt among the process's deliveries
};

// The compressed form of one envelope (kept by the mock transport).
struct SyncPayload {
  std::string content_type;  // "application/zstd" or "application/zstd+chacha20poly1305"
  std::vector<std::uint8_t> bytes;
  DeviceId device_id;
  std::uint64_t sequence = 0;
};

struct SyncOutcome {
  Timestamp accepted_at;
  std::uint32_t accepted = 0;
};

}  // namespace sync

// ---- ports ----

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: what instants are shown and stored with. The user or a
  // time service may set it back or forward at any moment.
  virtual Timestamp now() const = 0;
  // The steady clocks, which count the time that passed (see SteadyReading).
  virtual SteadyReading steady() const = 0;
  // The wall instant with the steady clocks, for counting a span that no step
  // of the wall clock may move.
  ClockReading reading() const { return ClockReading(now(), steady()); }
};

// Reads the system's real-time clock in UTC and its steady clocks.
class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return Timestamp::system_now(); }
  SteadyReading steady() const override { return SteadyReading::system_now(); }
};

using EnvelopePtr = std::shared_ptr<const event::EventEnvelope>;

class EventSubscription {
 public:
  virtual ~EventSubscription() = default;
  // The next envelope of a chosen kind, or nullptr once the bus has ended.
  virtual Task<EnvelopePtr> next() = 0;
};

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Task<Status> publish(event::EventEnvelope envelope) = 0;
};

class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  // An empty list subscribes to every kind.
  virtual Task<Result<std::unique_ptr<EventSubscription>>> subscribe(std::vector<event::EventKind> kinds) = 0;
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  virtual Task<Status> upsert(model::User user) = 0;
  virtual Task<Result<std::optional<model::User>>> get(UserId id) = 0;
};

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;
  virtual Task<Status> insert(model::Session session) = 0;
  virtual Task<Result<std::optional<model::Session>>> get(SessionId id) = 0;
  // The device's session inserted last, revoked or not: the sign-in made last
  // on this device, whatever the wall clock said at it or at those before.
  virtual Task<Result<std::optional<model::Session>>> latest_inserted_for_device(DeviceId device) = 0;
  virtual Task<Status> revoke(SessionId id) = 0;
};

class TimeEntryRepository {
 public:
  virtual ~TimeEntryRepository() = default;
  virtual Task<Status> insert(model::TimeEntry entry) = 0;
  virtual Task<Status> update(model::TimeEntry entry) = 0;
  virtual Task<Result<std::optional<model::TimeEntry>>> get(TimeEntryId id) = 0;
  virtual Task<Result<std::optional<model::TimeEntry>>> open_for_user(UserId user) = 0;
  // Sum over the user's ended entries that started in [from, to).
  virtual Task<Result<WallDuration>> total_closed_duration(UserId user, Timestamp from, Timestamp to) = 0;
};

class ObservationRepository {
 public:
  virtual ~ObservationRepository() = default;
  virtual Task<Status> insert(std::vector<model::Observation> observations) = 0;
  virtual Task<Result<std::vector<model::Observation>>> query(model::ObservationQuery query) = 0;
  virtual Task<Result<std::uint64_t>> purge_before(Timestamp cutoff) = 0;
  virtual Task<Result<std::optional<model::Observation>>> get(Uuid id) = 0;
};

// The waits a failed delivery can be given, by the number of failed
// attempts recorded for it: base's whole seconds doubled per attempt (at most
// 20 times), capped at max's whole seconds, plus up to jitter. The sync
// engine draws its backoff from it; the outbox reads it to tell a row still
// waiting out its backoff from one whose time a clock that was ahead wrote.
struct RetryLadder {
  // Attempts beyond this many wait no longer than this many.
  static constexpr std::uint32_t kMaxDoublings = 20;

  WallDuration base;
  WallDuration max;
  WallDuration jitter;

  // base's whole seconds x 2^min(n, 20), capped at max's whole seconds;
  // saturates instead of overflowing.
  std::uint64_t capped_secs(std::uint32_t n) const;
  // The longest a row with this many failed attempts can have been told to
  // wait: nothing before its first failure (a new row is due at once), then
  // its step plus the whole jitter. Saturates.
  WallDuration longest_wait(std::uint32_t attempts) const;

  friend bool operator==(const RetryLadder&, const RetryLadder&) = default;
};

// What OutboxRepository::due hands back: the readable entries, and the rows
// whose stored envelope could not be read (left in the table).
struct DueEntries {
  std::vector<model::OutboxEntry> entries;
  // attempts is 0 where that column cannot be read either.
  struct Undecodable {
    Uuid event_id;
    std::uint32_t attempts = 0;
    friend bool operator==(const Undecodable&, const Undecodable&) = default;
  };
  std::vector<Undecodable> undecodable;
  // Rows whose event_id is not an identifier: their row number, the stored
  // value as text for a report (valid UTF-8, shortened), and attempts as for
  // Undecodable.
  struct Unnamed {
    std::int64_t row = 0;
    std::string event_id_text;
    std::uint32_t attempts = 0;
  };
  std::vector<Unnamed> unnamed;
};

class OutboxRepository {
 public:
  virtual ~OutboxRepository() = default;
  virtual Task<Status> enqueue(event::EventEnvelope envelope) = 0;
  // At most limit rows that are due at now, in the order they were queued. A
  // row is due unless it waits out a backoff: its next attempt ahead of now by
  // no more than ladder.longest_wait(its attempts). A time further ahead was
  // written by a clock that was ahead then, so it holds nothing back.
  virtual Task<Result<DueEntries>> due(Timestamp now, std::uint32_t limit, RetryLadder ladder) = 0;
  // Removes the rows of these event ids; ids without a row are no fault.
  virtual Task<Status> remove(std::vector<Uuid> event_ids) = 0;
  virtual Task<Status> record_retry(Uuid event_id, Timestamp next_attempt_at) = 0;
  // record_retry for each, all in one step (one transaction for the storage):
  // a batch's failures cost one call, not one per entry.
  struct Retry {
    Uuid event_id;
    Timestamp next_attempt_at;
  };
  virtual Task<Status> record_retries(std::vector<Retry> retries) = 0;
  virtual Task<Result<std::uint64_t>> count() = 0;
  // record_retry for a row that has no usable event id (DueEntries::unnamed).
  virtual Task<Status> record_retry_of_row(std::int64_t row, Timestamp next_attempt_at) = 0;
};

// ---- durable changes ----

// One write to a time entry inside a Change.
struct TimeEntryWrite {
  enum class Op : std::uint8_t {
    Insert,  // a new row with every column
    Update,  // end, duration and note of an existing row (NotFound without one)
  };
  Op op = Op::Insert;
  model::TimeEntry entry;
};

// What one state change writes, committed all together or not at all: the
// rows it changes and the envelopes it caused. Every envelope of a queued kind
// (all but SyncRequested, SyncCompleted and SyncFailed) goes into the outbox
// in list order; an ObservationRecorded envelope stores its observation too.
struct Change {
  std::vector<model::User> upserted_users;
  std::vector<model::Session> inserted_sessions;
  std::vector<SessionId> revoked_sessions;
  std::vector<TimeEntryWrite> time_entries;
  std::vector<event::EventEnvelope> events;

  bool empty() const {
    return upserted_users.empty() && inserted_sessions.empty() && revoked_sessions.empty() && time_entries.empty() &&
           events.empty();
  }
};

// Where state changes become durable. The storage commits a Change in one
// transaction; the announcing journal of the services does that and then
// hands the envelopes to the event bus, in order.
//
// The change stays the caller's, alive until the awaited commit ends: a
// journal may move its rows out, and a journal that only stores reads the
// envelopes where they are and leaves them in the change. That is what lets
// the announcing journal move the very same envelopes -- a screenshot's
// Base64 text among them -- on to the bus without copying them.
class ChangeJournal {
 public:
  virtual ~ChangeJournal() = default;
  virtual Task<Status> commit(Change& change) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Task<Status> set(std::string name, SecretBytes value) = 0;
  // nullopt when the entry does not exist.
  virtual Task<Result<std::optional<SecretBytes>>> get(std::string name) = 0;
  // Deletes the entry; an entry that does not exist is no fault.
  virtual Task<Status> remove(std::string name) = 0;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual std::string_view name() const = 0;
  virtual Task<Result<auth::AuthOutcome>> authenticate(auth::Credentials credentials) = 0;
  virtual Task<Status> revoke(SessionId session) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual const collector::CollectorManifest& manifest() const = 0;
  virtual Task<Result<std::vector<model::Observation>>> collect() = 0;
};

class ScheduledJob {
 public:
  virtual ~ScheduledJob() = default;
  virtual const std::string& name() const = 0;
  virtual scheduler::JobSchedule schedule() const = 0;
  virtual Task<Status> run() = 0;
  // The agent is stopping: a job whose runs are long may end a run in
  // progress early at a safe point. Any thread, never blocks; by default a
  // run is simply finished.
  virtual void request_stop() noexcept {}
};

class CollectionGate {
 public:
  virtual ~CollectionGate() = default;
  virtual Task<bool> is_open() = 0;
  // For a job that found the gate closed: true when the gate will wake
  // `waiter` once it may have opened (at once when it may be open already),
  // so the job can sleep until then; the gate keeps only a weak reference.
  // False (the default): the gate cannot tell, and is asked again on the
  // job's schedule.
  virtual Task<bool> wake_when_open(std::weak_ptr<OneSlotNotification> waiter) {
    static_cast<void>(waiter);
    co_return false;
  }
};

// The sign-in that background work is done for. A collection is begun for the
// user signed in at the time and belongs to that sign-in alone: it hears when
// the sign-in ends, and what it produced lands only while the sign-in lasts,
// so nothing collected for one user is recorded after they signed out (or
// for whoever signed in next).
class SignInScope {
 public:
  // One sign-in; a later sign-in, even of the same user, is another.
  using Mark = std::uint64_t;

  virtual ~SignInScope() = default;
  // The sign-in in force, or none when nobody is signed in. Never waits.
  virtual std::optional<Mark> sign_in_mark() const = 0;
  // Wakes `waiter` once the sign-in `mark` names has ended (at once when it
  // has already); only a weak reference is kept. Any thread, never waits.
  virtual void wake_when_ended(Mark mark, std::weak_ptr<OneSlotNotification> waiter) = 0;
  // Runs `land` while the sign-in `mark` names is in force, with sign-outs
  // held off until it is done: true. False, without running it, once that
  // sign-in has ended. `land` may commit locally but must not wait on a
  // server, since sign-ins and sign-outs wait for it.
  virtual Task<bool> while_signed_in(Mark mark, std::function<Task<void>()> land) = 0;
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  // Sends one event. A Serialization error means the event could not be put
  // in the transport's form: it fails the same way on every attempt.
  virtual Task<Result<sync::SyncOutcome>> deliver(sync::OutgoingEvent event) = 0;
  virtual Task<Status> health_check() = 0;
  // Where the requests of a transport with a thread of its own run. A sync
  // run then delivers a batch's entries from there, so no entry hops there and
  // back. Only short work may run there: whatever blocks it holds every request.
  virtual std::optional<boost::asio::any_io_executor> delivery_executor() const { return std::nullopt; }
};

// The project the user chose to file work under, as the Odoo transport reads
// it for events that name none of their own. The choice itself is kept by
// the application; the transport only reads it. Any thread, never blocks.
class ActiveProjectSource {
 public:
  virtual ~ActiveProjectSource() = default;
  virtual std::optional<records::ActiveProject> active_project() const = 0;
};

}  // namespace ports
}  // namespace qv_core
