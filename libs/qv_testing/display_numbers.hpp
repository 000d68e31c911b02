#pragma once

// Which process serves an X display number, and numbers nobody serves.
//
// An X server listens on the file socket /tmp/.X11-unix/X<n> and on the
// abstract socket of the same name, and X clients try the abstract one first.
// Lock files and file sockets belong to a mount namespace, abstract sockets to
// a network namespace: a server of another session with a /tmp of its own
// leaves our lock file free, so a server we start can get the number, fail to
// bind the abstract name, and carry on while every client of ours reaches the
// other server. So a test that starts a server checks who answers on its
// number, and a test that needs a number with no server checks all three.

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv_testing::display_numbers {

// The process accepting on display `number`, as X clients would reach it
// (the abstract socket first, then the file socket); nothing when nobody
// accepts there.
std::optional<pid_t> serving_pid(int number);

// True when display `number` has no lock file, no file socket and nobody
// accepting on its abstract socket.
bool unused(int number);

// ":N" for a number picked at random far above those servers pick for
// themselves, with nothing on it (as unused() says). Nothing holds it: a test
// that relies on it staying empty checks unused() again when it matters.
std::string unused_display();

// Why display `number` is not served by `expected`, in a sentence for a test
// failure; empty when it is.
std::string not_served_by(int number, pid_t expected);

}  // namespace qv_testing::display_numbers
