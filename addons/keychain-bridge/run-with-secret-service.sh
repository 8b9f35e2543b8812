#!/bin/sh
# Runs a command against a real Secret Service of its own: a private session
# bus, a temporary home and runtime folder, and a fresh gnome-keyring whose
# login keyring is created and unlocked with a fixed test password. Nothing of
# the user's own keyring is touched. The keyring daemon leaves with the bus.
#   run-with-secret-service.sh COMMAND [ARGS...]
set -eu

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"

HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime \
  dbus-run-session -- sh -c '
    printf %s fixture-keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@"
