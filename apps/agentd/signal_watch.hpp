#pragma once

// SIGINT, SIGTERM and SIGHUP, from the moment the socket is bound to the end
// of the process.
//
// While the agent is still being built nothing has been acknowledged to
// anybody, and start-up may be waiting on something that never answers (a
// Secret Service that hangs holds the storage key step for as long as it
// hangs). A signal then must not wait for start-up: it runs the leave step
// the composition gives, which ends the process. Once start-up is over, the
// first signal asks the run loop for the orderly stop, and later ones change
// nothing.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>

#include "qv_core/task.hpp"

namespace qv_agentd::signal_watch {

// Holds one stop request once one has come (the first is kept, later ones
// are dropped).
using StopChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class SignalWatch {
 public:
  // What a signal during start-up runs, given the signal's number. It is
  // expected to end the process.
  using Leave = std::function<qv_core::Task<void>(int signal_number)>;

  // Waits for the signals of `signals` from now on, on its executor. The set
  // must outlive the watch; a failed wait counts as SIGTERM.
  static std::shared_ptr<SignalWatch> start(boost::asio::signal_set& signals, Leave leave);

  // Start-up is over: a signal from now on asks for the orderly stop. False
  // when a signal came first: the leave step runs, and start-up must neither
  // go on nor report anything.
  bool end_startup();

  // Filled by the first signal after end_startup.
  StopChannel& stop_requested() { return stop_requested_; }

  SignalWatch(const boost::asio::any_io_executor& ex, Leave leave);

 private:
  enum class Phase { Starting, Started, Leaving };
  static qv_core::Task<void> watch(std::shared_ptr<SignalWatch> self, boost::asio::signal_set& signals);

  std::mutex mu_;
  Phase phase_ = Phase::Starting;  // guarded by mu_
  Leave leave_;                    // guarded by mu_; dropped once start-up is over
  StopChannel stop_requested_;
};

// Ends the process the way the signal's default action does (terminated by
// that signal), whatever handler the program installed for it. For a process
// that leaves without its orderly stop.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace qv_agentd::signal_watch
