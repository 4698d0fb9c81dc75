#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in private network, process and mount namespaces: its
# network is a loopback device alone, so a Ray cluster it starts can reach
# nothing beyond 127.0.0.1, and every process it leaves running ends with it.
set -euo pipefail

if (($# == 0)) || [[ $1 == -h || $1 == --help ]]; then
    echo "usage: scripts/in_loopback_namespace.sh COMMAND [ARGUMENT...]"
    echo "Needs root, or unprivileged user namespaces."
    (($# > 0)); exit
fi

namespace=(unshare --net --pid --mount --fork --mount-proc --kill-child)
if ! "${namespace[@]}" true 2>/dev/null; then
    namespace=(unshare --user --map-root-user --net --pid --mount --fork --mount-proc --kill-child)
    "${namespace[@]}" true 2>/dev/null ||
        { echo "in_loopback_namespace: cannot make private namespaces (unshare)" >&2; exit 1; }
fi
exec "${namespace[@]}" bash -c 'ip link set lo up && exec "$@"' in-loopback-namespace "$@"
