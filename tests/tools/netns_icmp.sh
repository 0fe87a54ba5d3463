#!/usr/bin/env bash
# Runs the ICMP echo tests inside network namespaces made here, once with the raw socket
# and once with the ICMP datagram socket (the POSIX backend picks the datagram socket
# only where net.ipv4.ping_group_range allows it).
#
#   netns_icmp.sh <test program> <linux|win32> <source dir>
#
# Namespace "client" (the tests run here): loopback up and answering no echo request
# (net.ipv4.icmp_echo_ignore_all=1); a veth link 10.77.0.1 <-> 10.77.0.2 to namespace
# "router", which answers requests for 10.78.0.0/24 with "host unreachable" and sends
# requests for 10.79.0.0/24 back to the client, which sends them on again, until their
# time to live runs out; requests for 10.80.0.0/24 fail there late (see below).
#
# The Windows build runs under Wine with its own prefix and a wineserver started inside
# the client namespace: Wine sends echo requests from its helper processes, which live
# in the wineserver's namespace.
#
# Exits 77 (skipped) without root or without "ip netns"; everything made here is removed
# on every way out.
set -uo pipefail

program="$1"
build="$2"
source_dir="$3"

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
if ! ip netns list >/dev/null 2>&1; then
  echo "skipped: ip netns is not available"
  exit 77
fi

tag="measure_$$_${RANDOM}"
client="${tag}_client"
router="${tag}_router"
work="$(mktemp -d "${TMPDIR:-/tmp}/${tag}.XXXXXX")"
prefix=""

cleanup() {
  if [ -n "$prefix" ]; then
    WINEPREFIX="$prefix" ip netns exec "$client" wineserver -k >/dev/null 2>&1
  fi
  for ns in "$client" "$router"; do
    if ip netns list | grep -qw "$ns"; then
      # Only processes started here can be in these namespaces.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
      ip netns del "$ns"
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

in_client() { ip netns exec "$client" "$@"; }
in_router() { ip netns exec "$router" "$@"; }

set -e
ip netns add "$client"
ip netns add "$router"
ip link add "m$$c" netns "$client" type veth peer name "m$$r" netns "$router"
veth_client="m$$c"
veth_router="m$$r"

in_client ip link set lo up
in_client ip addr add 10.77.0.1/30 dev "$veth_client"
in_client ip link set "$veth_client" up
in_client ip route add 10.78.0.0/24 via 10.77.0.2
in_client ip route add 10.79.0.0/24 via 10.77.0.2
in_client ip route add 10.80.0.0/24 via 10.77.0.2
in_client sysctl -qw net.ipv4.icmp_echo_ignore_all=1
in_client sysctl -qw net.ipv4.ip_forward=1
in_client sysctl -qw net.ipv4.conf.all.send_redirects=0
in_client sysctl -qw "net.ipv4.conf.$veth_client.send_redirects=0"
in_client sysctl -qw "net.ipv4.conf.$veth_client.accept_local=1"  # its own requests come back
in_client sysctl -qw net.ipv4.icmp_ratelimit=0

in_router ip link set lo up
in_router ip addr add 10.77.0.2/30 dev "$veth_router"
in_router ip link set "$veth_router" up
in_router ip route add unreachable 10.78.0.0/24
in_router ip route add 10.79.0.0/24 via 10.77.0.1
# 10.80.0.0/24 lies behind a link on which nobody answers the neighbour lookup: the
# router says "host unreachable" only when the lookup fails, one probe of 1 s later.
in_router ip link add "m$$a" type veth peer name "m$$b"
in_router sysctl -qw "net.ipv4.neigh.m$$a.mcast_solicit=1"
in_router sysctl -qw "net.ipv4.neigh.m$$a.app_solicit=0"
in_router sysctl -qw "net.ipv4.neigh.m$$a.retrans_time_ms=1000"
in_router ip addr add 10.80.0.1/24 dev "m$$a"
in_router ip link set "m$$a" up
in_router ip link set "m$$b" up
in_router sysctl -qw net.ipv4.ip_forward=1
in_router sysctl -qw net.ipv4.conf.all.send_redirects=0
in_router sysctl -qw "net.ipv4.conf.$veth_router.send_redirects=0"
in_router sysctl -qw net.ipv4.icmp_ratelimit=0

runner=()
if [ "$build" = win32 ]; then
  prefix="$work/wine"
  # A copy of the tests' prefix (scripts/wine-prefix.sh made it), the same one that
  # scripts/wine-run.sh uses elsewhere; without the temporary files, which the tests
  # running beside this one make and remove there while it copies.
  mkdir "$prefix"
  tar -C "${WINEPREFIX:-${TMPDIR:-/tmp}/corvantis-wine}" --exclude='./drive_c/users/*/Temp/*' -cf - . |
    tar -C "$prefix" -xf -
  export WINEPREFIX="$prefix"
  export WINEDEBUG=-all
  in_client wineserver -p
  runner=("$source_dir/scripts/wine-run.sh")
fi
set +e

export MEASURE_ECHO_SILENT=1
export MEASURE_ECHO_UNREACHABLE=10.78.0.5
export MEASURE_ECHO_TTL_LOOP=10.79.0.5
export MEASURE_ECHO_LATE_ERROR=10.80.0.5

status=0
for range in "1 0" "0 2147483647"; do
  echo "== net.ipv4.ping_group_range = $range"
  in_client sysctl -qw "net.ipv4.ping_group_range=$range"
  # In the background, so that a signal to this script is handled at once.
  in_client "${runner[@]}" "$program" --gtest_filter='IcmpEcho.*' &
  wait $! || status=1
done
exit $status
