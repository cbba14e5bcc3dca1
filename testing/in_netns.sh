#!/bin/sh
# Runs a command in a user and network namespace of its own whose loopback also answers for the
# IPv6 addresses given, so that a test can be the clients of several addresses without touching
# the machine's network. Exits 77 (ctest's skip, see SKIP_RETURN_CODE) where such namespaces, or
# the ip tool, are not available. The command sees KUVO_NETNS=1.
#
#   in_netns.sh "2001:db8:1::1 2001:db8:2::1" command [args...]
addrs=$1
shift
command -v ip >/dev/null 2>&1 || exit 77
unshare -rn true 2>/dev/null || exit 77
exec unshare -rn sh -c '
  ip link set lo up || exit 77
  for a in $0; do
    ip -6 addr add "$a/128" dev lo nodad || exit 77
  done
  KUVO_NETNS=1 exec "$@"' "$addrs" "$@"
