#!/bin/sh
# Runs a command against a real Secret Service of its own: a private session
# bus, a temporary home and runtime folder, and a fresh gnome-keyring whose
# login keyring is created and unlocked with a fixed test password. Nothing of
# the user's own keyring is touched. The command starts once the keyring owns
# its bus name (so that the bus does not start a second, locked one), and the
# keyring is stopped when the command ends, whatever its status.
#   run-with-secret-service.sh COMMAND [ARGS...]
set -eu

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"

HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime \
  dbus-run-session -- sh -c '
    printf %s fixture-keyring-password |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    gdbus wait --session --timeout 30 org.freedesktop.secrets
    status=0
    "$@" || status=$?
    kill "$keyring"
    exit "$status"' sh "$@"
