#!/bin/sh
# An input method server for a test's X display ($DISPLAY): ibus with its pinyin engine, reached
# over XIM, in a private home with its own session bus. Prints "ready" once the engine is set;
# stops everything when its standard input ends.
set -eu
home=$(mktemp -d /tmp/qm-ibus-XXXXXX)
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
# No accessibility bus: nothing here reads it.
export NO_AT_BRIDGE=1
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | sed -n 1p)"
bus_pid=$(echo "$bus" | sed -n 2p)
ibus-daemon --xim --panel=disable --config=/usr/libexec/ibus-memconf --daemonize --replace
engine=no
for _ in $(seq 200); do
  # Setting the engine can report failure although it took: ask what is set.
  ibus engine libpinyin >/dev/null 2>&1 || true
  if [ "$(ibus engine 2>/dev/null)" = libpinyin ]; then
    engine=yes
    break
  fi
  sleep 0.1
done
echo "$engine" | sed 's/yes/ready/;s/no/no engine/'
cat >/dev/null
ibus exit 2>/dev/null || true
kill "$bus_pid" 2>/dev/null || true
rm -rf "$home"
