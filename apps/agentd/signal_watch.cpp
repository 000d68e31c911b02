/*
 * Routes each signal of the set by start-up phase. start() spawns the watch loop with a shared_ptr
 * to the watch, so the watch lives as long as the loop. A signal while Starting switches the phase
 * to Leaving under mu_ and runs the leave step outside the lock. After end_startup has switched it
 * to Started, each signal goes to stop_requested_ instead. end_by_signal restores the default
 * action and raises the signal again.
 */
#include "signal_watch.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv_agentd::signal_watch {

namespace asio = boost::asio;

// The channel holds one value, so a stop request stays there until the run loop takes it, and
// try_send drops any later ones.
SignalWatch::SignalWatch(const asio::any_io_executor& ex, Leave leave)
    : leave_(std::move(leave)), stop_requested_(ex, 1) {}

std::shared_ptr<SignalWatch> SignalWatch::start(asio::signal_set& signals, Leave leave) {
  auto self = std::make_shared<SignalWatch>(signals.get_executor(), std::move(leave));
  asio::co_spawn(signals.get_executor(), watch(self, signals), asio::detached);
  return self;
}

bool SignalWatch::end_startup() {
  // Declared before the lock, so the taken leave step is destroyed only after mu_ is released.
  Leave dropped;
  std::lock_guard lock(mu_);
  if (phase_ == Phase::Leaving) return false;
  phase_ = Phase::Started;
  dropped = std::move(leave_);
  return true;
}

qv_core::Task<void> SignalWatch::watch(std::shared_ptr<SignalWatch> self, asio::signal_set& signals) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    Leave leave;
    {
      std::lock_guard lock(self->mu_);
      if (self->phase_ == Phase::Starting) {
        self->phase_ = Phase::Leaving;
        leave = std::move(self->leave_);
      }
    }
    if (leave) {
      // A failed wait yields no signal number, so SIGTERM is passed instead.
      co_await leave(ec ? SIGTERM : number);
      co_return;
    }
    self->stop_requested_.try_send(boost::system::error_code{});
    // A wait that failed would fail again at once.
    if (ec) co_return;
  }
}

void end_by_signal(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  // Not reached: the default action of SIGINT, SIGTERM and SIGHUP ends the
  // process.
  ::_exit(128 + signal_number);
}

}  // namespace qv_agentd::signal_watch
