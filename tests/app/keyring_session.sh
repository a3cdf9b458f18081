#!/bin/sh
# Runs one command inside a session bus of its own, with a gnome-keyring holding an
# unlocked login keyring in a temporary home; everything ends with the bus.
home=$(mktemp -d) || exit 1
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- sh -c 'printf %s lk-keyring-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "$@"' sh "$@" || status=$?
rm -rf "$home"
exit $status
