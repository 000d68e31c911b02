// Test helper: opens the database named by argv[1] and enqueues envelopes in
// a loop, writing each event id to standard output (one line, flushed) only
// after its enqueue has returned. It runs until it is killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "qv_core/event.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/testing.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  boost::asio::thread_pool pool(1);
  auto opened = qv_storage::Storage::open_blocking(pool, argv[1]);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto storage = *opened;
  const auto device = qv_core::DeviceId::new_v7();
  for (;;) {
    auto envelope = qv_core::event::EventEnvelope::make(qv_core::event::SyncRequested{"crash test"}, device,
                                                        qv_core::Uuid::new_v7(), qv_core::Timestamp::system_now());
    const std::string line = envelope.event_id.to_string() + "\n";
    auto done = qv_testing::run_sync(storage->enqueue(std::move(envelope)));
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().display().c_str());
      return 1;
    }
    // One write per line, so the reader never sees half an id as a line.
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
