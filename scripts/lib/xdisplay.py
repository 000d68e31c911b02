"""Which process serves an X display number, and numbers nobody serves.

An X server listens on the file socket /tmp/.X11-unix/X<n> and on the abstract
socket of the same name, and X clients try the abstract one first. A server of
another session with a /tmp of its own leaves our lock file free, so a server we
start can get the number, fail to bind the abstract name, and carry on while our
clients reach the other server. So whoever starts a server checks who answers.

As a program: `xdisplay.py serving-pid N` prints the pid (exit 1 when nobody
accepts); `xdisplay.py unused` prints a number nobody uses.
"""

import os
import random
import socket
import struct
import sys


def _peer(address):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(address)
        except OSError:
            return None
        creds = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]


def serving_pid(number):
    """The pid accepting on display `number` as X clients reach it; None when nobody does."""
    path = f"/tmp/.X11-unix/X{number}"
    pid = _peer("\0" + path)
    return pid if pid is not None else _peer(path)


def unused(number):
    return (not os.path.exists(f"/tmp/.X{number}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{number}")
            and _peer(f"\0/tmp/.X11-unix/X{number}") is None)


def unused_number():
    """A number far above those servers pick for themselves, with nothing on it."""
    while True:
        number = random.randint(30000, 59999)
        if unused(number):
            return number


if __name__ == "__main__":
    if sys.argv[1:2] == ["serving-pid"] and len(sys.argv) == 3:
        pid = serving_pid(int(sys.argv[2]))
        if pid is None:
            sys.exit(1)
        print(pid)
    elif sys.argv[1:] == ["unused"]:
        print(unused_number())
    else:
        sys.exit("usage: xdisplay.py serving-pid N | unused")
