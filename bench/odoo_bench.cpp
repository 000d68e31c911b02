// odoo_bench: deliveries per second of small events through OdooHttpTransport
// to the fake Odoo server over one kept-alive connection, made from the
// transport's own executor as the sync engine makes them (and, for
// comparison, from another thread), beside a plain
// libcurl POST loop of the same bodies to the same server (the two alternate
// over rounds, the first side changing each round; best and median kept), and
// the number of TCP connections the transport opened. Prints figures only.
//
//   odoo_bench [deliveries]   (default 2000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_odoo_server.hpp"
#include "plain_curl.hpp"
#include "rounds.hpp"
#include "qv_app/project_choice.hpp"
#include "qv_core/event.hpp"
#include "qv_sync/odoo_transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv_sync::odoo_transport::OdooHttpTransport;

qv_core::Task<std::size_t> deliver_all(OdooHttpTransport& transport,
                                       const std::vector<qv_core::ports::sync::OutgoingEvent>& events) {
  std::size_t failed = 0;
  for (const auto& e : events) {
    auto r = co_await transport.deliver(e);
    failed += r ? 0 : 1;
  }
  co_return failed;
}

// Delivers every event in turn from a coroutine on the transport's own
// executor; seconds taken.
double transport_seconds(OdooHttpTransport& transport, const std::vector<qv_core::ports::sync::OutgoingEvent>& events,
                         std::size_t& failures) {
  const auto start = Clock::now();
  auto fut = boost::asio::co_spawn(*transport.delivery_executor(), deliver_all(transport, events),
                                   boost::asio::use_future);
  failures += fut.get();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same from an io_context run on this thread: each request hops to the
// HTTP thread and back.
double hopping_seconds(OdooHttpTransport& transport, const std::vector<qv_core::ports::sync::OutgoingEvent>& events,
                       std::size_t& failures) {
  boost::asio::io_context io;
  const auto start = Clock::now();
  auto fut = boost::asio::co_spawn(io, deliver_all(transport, events), boost::asio::use_future);
  io.run();
  failures += fut.get();
  return std::chrono::duration<double>(Clock::now() - start).count();
}


}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  qv_fake_odoo::FakeOdooServer fake;

  const qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  qv_sync::odoo_transport::OdooTransportOptions options;
  options.base_url = fake.base_url();
  options.api_key = qv_core::SecretString(fake.api_key());
  options.device_id = device;
  options.device_name = "bench";
  options.platform = "bench";
  auto choice = std::make_shared<qv_app::project_choice::ProjectChoice>();
  choice->choose(qv_core::records::ActiveProject{7, 3});
  options.chosen_project = choice;
  OdooHttpTransport transport(std::move(options));

  // Small events of the kinds a timer session produces, each with its own id.
  std::vector<qv_core::ports::sync::OutgoingEvent> events;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < n; ++i) {
    const auto envelope = qv_core::event::EventEnvelope::make(
        i % 2 == 0 ? qv_core::event::DomainEvent(qv_core::event::TimerPaused{qv_core::TimeEntryId::new_v7(),
                                                                             qv_core::WallDuration::from_secs(i)})
                   : qv_core::event::DomainEvent(qv_core::event::TrackingResumed{}),
        device, qv_core::Uuid::new_v7(), qv_core::Timestamp::system_now());
    events.push_back({envelope, device, i});
    bodies.push_back("{\"events\":[" + transport.map_event(envelope).value() + "]}");
  }

  // The token is fetched before timing; both loops then post with it.
  boost::asio::io_context io;
  auto token_future = boost::asio::co_spawn(io, transport.access_token(), boost::asio::use_future);
  io.run();
  auto token = token_future.get();
  if (!token) {
    std::fprintf(stderr, "odoo_bench: no token: %s\n", token.error().display().c_str());
    return 1;
  }
  const std::string token_text(token->reveal());
  const std::string events_url = transport.url("/api/v1/events");

  std::size_t failures = 0;
  const int rounds = 6;
  // From the transport's own executor, as the sync engine delivers a batch.
  const auto pair = qv_bench::alternate(
      rounds, [&] { return transport_seconds(transport, events, failures); },
      [&] { return qv_bench::plain_curl_post_seconds(events_url, token_text, bodies, failures); });
  const double best_transport = static_cast<double>(n) / pair.ours.best();
  const double best_curl = static_cast<double>(n) / pair.plain.best();
  const double ratio = pair.ours.best() / pair.plain.best();
  const double median_ratio = pair.ours.median() / pair.plain.median();
  // From another thread, as the services' reads are made.
  const auto hopping = qv_bench::alternate(
      rounds, [&] { return hopping_seconds(transport, events, failures); },
      [&] { return qv_bench::plain_curl_post_seconds(events_url, token_text, bodies, failures); });

  // The local share of a delivery: writing the body from the envelope.
  const auto local_start = Clock::now();
  std::size_t mapped = 0;
  for (const auto& e : events) mapped += transport.map_event(e.envelope)->size();
  const double local_us =
      std::chrono::duration<double, std::micro>(Clock::now() - local_start).count() / static_cast<double>(n);

  std::printf("odoo_bench: %zu small events per loop, %d alternating rounds; load %s\n", n, rounds,
              qv_bench::load_average().c_str());
  std::printf("  transport deliveries/s      %10.0f\n", best_transport);
  std::printf("  plain libcurl POSTs/s       %10.0f\n", best_curl);
  std::printf("  ratio transport/plain       %10.2fx   best rounds (target: within 1.30x)\n", ratio);
  std::printf("  ratio transport/plain       %10.2fx   median rounds\n", median_ratio);
  std::printf("  from another thread         %10.2fx   best, %.2fx median (two thread hops per request)\n",
              hopping.ours.best() / hopping.plain.best(), hopping.ours.median() / hopping.plain.median());
  std::printf("  local map/event             %10.2f us (%zu bytes mapped)\n", local_us, mapped);
  std::printf("  transport TCP connections   %10llu    (target: 1)\n",
              static_cast<unsigned long long>(transport.connections_opened()));
  std::printf("  server connections in all   %10llu    (transport and plain loop)\n",
              static_cast<unsigned long long>(fake.connections()));
  std::printf("  failed requests             %10zu\n", failures);
  std::printf("  contract violations         %10zu\n", fake.violations());
  return 0;
}
