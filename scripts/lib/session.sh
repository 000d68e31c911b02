# shellcheck shell=bash
# Shared pieces of scripts/with-session and scripts/private-keyring: a private
# D-Bus session bus, an unlocked gnome-keyring on it, an Xvfb display, and
# stopping processes by their ids. Sourced, never run directly.
#
# Every process started here is recorded by pid; nothing is ever stopped by
# name, so other sessions on the same machine are left alone.

QV_SESSION_LOG=${QV_SESSION_LOG:-/dev/null}
QV_SESSION_TAG=${QV_SESSION_TAG:-session}
QV_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

qv_note() {
  if [ "${QV_SESSION_QUIET:-0}" != 1 ]; then
    printf '%s: %s\n' "$QV_SESSION_TAG" "$*" >&2
  fi
}

qv_fail() {
  printf '%s: error: %s\n' "$QV_SESSION_TAG" "$*" >&2
  if [ -s "$QV_SESSION_LOG" ]; then
    printf '%s: last lines of %s:\n' "$QV_SESSION_TAG" "$QV_SESSION_LOG" >&2
    tail -n 20 "$QV_SESSION_LOG" | sed 's/^/  /' >&2
  fi
  return 1
}

# True while the process exists and has not exited (a zombie counts as gone:
# it no longer runs, it only waits for its parent to collect it).
qv_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# qv_comm_is PID NAME: the process is still the program we started (guards a
# stored pid against having been reused by an unrelated process).
qv_comm_is() {
  local comm
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 1
  [ "$comm" = "$2" ]
}

# qv_stop_pids PID...: SIGTERM, up to 5 s grace, then SIGKILL; children of
# this shell are reaped so nothing is left behind as a zombie.
qv_stop_pids() {
  local pid live=() i
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    if qv_alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null && live+=("$pid")
    fi
  done
  for ((i = 0; i < 50 && ${#live[@]} > 0; i++)); do
    local still=()
    for pid in "${live[@]}"; do
      qv_alive "$pid" && still+=("$pid")
    done
    live=("${still[@]+"${still[@]}"}")
    [ ${#live[@]} -eq 0 ] || sleep 0.1
  done
  for pid in "${live[@]+"${live[@]}"}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  return 0
}

qv_xml_escape() {
  local s=$1
  s=${s//&/&amp;}
  s=${s//</&lt;}
  s=${s//>/&gt;}
  printf '%s' "$s"
}

# qv_runtime_dir_for DIR: DIR itself when socket paths inside it stay within
# the 108-byte limit of Unix socket addresses, otherwise a fresh short
# directory under /tmp (the caller removes it).
qv_runtime_dir_for() {
  local dir=$1
  if [ ${#dir} -le 80 ]; then
    mkdir -p "$dir" && chmod 700 "$dir" && printf '%s' "$dir"
  else
    mktemp -d /tmp/qv-run.XXXXXX
  fi
}

# qv_start_bus RUNTIME_DIR [DETACH]: starts a session bus listening in
# RUNTIME_DIR with a configuration of its own (no service activation, so
# nothing can appear on the bus behind our back). Sets QV_BUS_ADDRESS and
# QV_BUS_PID. DETACH=1 puts the daemon in its own session so it outlives the
# calling script.
qv_start_bus() {
  local rundir=$1 detach=${2:-0} conf="$1/bus.conf" addr_file="$1/bus.address"
  local setsid=()
  [ "$detach" = 1 ] && setsid=(setsid)
  cat >"$conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$(qv_xml_escape "$rundir")</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  : >"$addr_file"
  "${setsid[@]}" dbus-daemon --nofork --config-file="$conf" --print-address=3 \
    3>"$addr_file" </dev/null >>"$QV_SESSION_LOG" 2>&1 &
  QV_BUS_PID=$!
  local i
  for ((i = 0; i < 600; i++)); do
    if [ -s "$addr_file" ] && grep -q . "$addr_file"; then
      QV_BUS_ADDRESS=$(head -n 1 "$addr_file")
      [ -n "$QV_BUS_ADDRESS" ] && return 0
    fi
    qv_alive "$QV_BUS_PID" || { qv_fail "dbus-daemon exited at start"; return 1; }
    sleep 0.1
  done
  qv_fail "dbus-daemon did not report its address within 60 s"
}

# qv_bus_call ADDRESS DEST PATH METHOD ARGS...: one D-Bus call, reply on stdout.
qv_bus_call() {
  local address=$1
  shift
  DBUS_SESSION_BUS_ADDRESS=$address timeout 10 dbus-send --session --print-reply \
    --dest="$1" "$2" "$3" "${@:4}" 2>>"$QV_SESSION_LOG"
}

# qv_start_keyring BUS_ADDRESS HOME_DIR RUNTIME_DIR PASSWORD [DETACH]: starts
# gnome-keyring-daemon (Secret Service only) on the given bus with its
# keyrings under HOME_DIR/.local/share/keyrings, unlocked with PASSWORD (the
# login keyring is created with it on first use). DISPLAY is removed from its
# environment so it can never open a prompt. Sets QV_KEYRING_PID and returns
# once the default collection is verified to be usable.
qv_start_keyring() {
  local address=$1 home=$2 rundir=$3 password=$4 detach=${5:-0}
  local setsid=()
  [ "$detach" = 1 ] && setsid=(setsid)
  mkdir -p "$home/.local/share" "$home/.config" "$home/.cache"
  chmod 700 "$home"
  # The password travels through a pipe, never the command line.
  printf '%s' "$password" | "${setsid[@]}" env \
    -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$rundir" \
    DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    >>"$QV_SESSION_LOG" 2>&1 &
  QV_KEYRING_PID=$!
  local i reply
  for ((i = 0; i < 600; i++)); do
    reply=$(qv_bus_call "$address" org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets) || true
    case $reply in *"boolean true"*) break ;; esac
    qv_alive "$QV_KEYRING_PID" || { qv_fail "gnome-keyring-daemon exited at start"; return 1; }
    sleep 0.1
  done
  case $reply in
    *"boolean true"*) ;;
    *) qv_fail "gnome-keyring-daemon did not own org.freedesktop.secrets within 60 s"; return 1 ;;
  esac
  qv_comm_is "$QV_KEYRING_PID" gnome-keyring-d ||
    { qv_fail "pid $QV_KEYRING_PID is not the keyring daemon"; return 1; }
  # ... and it is the one that owns the name, not something else on the bus.
  reply=$(qv_bus_call "$address" org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets) || true
  case $reply in
    *"uint32 $QV_KEYRING_PID"*) ;;
    *) qv_fail "org.freedesktop.secrets is owned by another process than the keyring daemon $QV_KEYRING_PID: $reply"
      return 1 ;;
  esac
  qv_check_keyring "$address"
}

# qv_check_keyring BUS_ADDRESS: the default collection exists, is unlocked,
# and a value stored through secret-tool reads back (then it is removed again
# so the keyring starts empty).
qv_check_keyring() {
  local address=$1 reply i probe value
  for ((i = 0; i < 300; i++)); do
    reply=$(qv_bus_call "$address" org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked) || true
    case $reply in *"boolean false"*) break ;; esac
    sleep 0.1
  done
  case $reply in
    *"boolean false"*) ;;
    *"boolean true"*) qv_fail "the default keyring is locked (wrong password for an existing keyring?)"; return 1 ;;
    *) qv_fail "the keyring has no default collection"; return 1 ;;
  esac
  probe="probe-$$-$RANDOM$RANDOM"
  printf '%s' "$probe" | DBUS_SESSION_BUS_ADDRESS=$address timeout 10 \
    secret-tool store --label="session check" qv-session-check "$probe" 2>>"$QV_SESSION_LOG" ||
    { qv_fail "secret-tool could not store a value in the keyring"; return 1; }
  value=$(DBUS_SESSION_BUS_ADDRESS=$address timeout 10 \
    secret-tool lookup qv-session-check "$probe" 2>>"$QV_SESSION_LOG") || true
  DBUS_SESSION_BUS_ADDRESS=$address timeout 10 \
    secret-tool clear qv-session-check "$probe" 2>>"$QV_SESSION_LOG" || true
  [ "$value" = "$probe" ] || { qv_fail "a value stored in the keyring did not read back"; return 1; }
}

# qv_start_xvfb DIR: an Xvfb on a display number it picks itself, with an
# MIT-MAGIC-COOKIE in DIR so only holders of the cookie can connect. Sets
# QV_XVFB_PID, QV_DISPLAY and QV_XAUTHORITY once the server answers and is
# the one answering on its number: a server of another session can hold the
# number's abstract socket while our lock file is free, and X clients would
# reach it instead. Then the server is stopped and another number tried.
qv_start_xvfb() {
  local dir=$1 attempt number="" pid
  for ((attempt = 0; attempt < 5; attempt++)); do
    qv_try_xvfb "$dir" "$number" || return 1
    pid=$(python3 "$QV_LIB_DIR/xdisplay.py" serving-pid "${QV_DISPLAY#:}") || pid=""
    [ "$pid" = "$QV_XVFB_PID" ] && return 0
    echo "$QV_SESSION_TAG: display $QV_DISPLAY is answered by pid ${pid:-(none)}, not by our Xvfb $QV_XVFB_PID;" \
      "trying another number" >>"$QV_SESSION_LOG"
    qv_stop_pids "$QV_XVFB_PID"
    # -displayfd would pick the same lowest number again.
    number=$(python3 "$QV_LIB_DIR/xdisplay.py" unused) || { qv_fail "no unused display number"; return 1; }
  done
  qv_fail "display $QV_DISPLAY is answered by pid ${pid:-(none)}, not by the Xvfb started for it"
}

# qv_try_xvfb DIR [NUMBER]: one Xvfb, on NUMBER or on one it picks.
qv_try_xvfb() {
  local dir=$1 number=${2:-} cookie number_file="$1/xvfb.display" i
  cookie=$(mcookie)
  QV_XAUTHORITY="$dir/Xauthority"
  rm -f "$QV_XAUTHORITY" "$dir/Xauthority.server"
  # The server takes every cookie in its file whatever display it names; the
  # client entry is added once the number is known.
  xauth -q -f "$dir/Xauthority.server" add :0 . "$cookie" 2>>"$QV_SESSION_LOG" ||
    { qv_fail "xauth failed"; return 1; }
  if [ -n "$number" ]; then
    echo "$number" >"$number_file"
    Xvfb ":$number" -auth "$dir/Xauthority.server" -screen 0 1280x800x24 -nolisten tcp \
      </dev/null >>"$QV_SESSION_LOG" 2>&1 &
  else
    : >"$number_file"
    Xvfb -displayfd 3 -auth "$dir/Xauthority.server" -screen 0 1280x800x24 -nolisten tcp \
      3>"$number_file" </dev/null >>"$QV_SESSION_LOG" 2>&1 &
  fi
  QV_XVFB_PID=$!
  # Generous limits: a cold start beside a full build can take many seconds.
  for ((i = 0; i < 600; i++)); do
    number=$(head -n 1 "$number_file" 2>/dev/null | tr -dc 0-9)
    [ -n "$number" ] && break
    qv_alive "$QV_XVFB_PID" || { qv_fail "Xvfb exited at start"; return 1; }
    sleep 0.1
  done
  [ -n "$number" ] || { qv_fail "Xvfb did not report a display number within 60 s"; return 1; }
  QV_DISPLAY=":$number"
  xauth -q -f "$QV_XAUTHORITY" add "$QV_DISPLAY" . "$cookie" 2>>"$QV_SESSION_LOG" ||
    { qv_fail "xauth failed"; return 1; }
  for ((i = 0; i < 600; i++)); do
    if DISPLAY=$QV_DISPLAY XAUTHORITY=$QV_XAUTHORITY xdpyinfo >/dev/null 2>>"$QV_SESSION_LOG"; then
      return 0
    fi
    qv_alive "$QV_XVFB_PID" || { qv_fail "Xvfb exited at start"; return 1; }
    sleep 0.1
  done
  qv_fail "Xvfb on $QV_DISPLAY did not answer within 60 s"
}
