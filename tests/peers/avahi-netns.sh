#!/usr/bin/env bash
# Two Avahi daemons in two network namespaces joined by a veth pair, for Bonjour tests.
#
#   avahi-netns.sh up [--ipv6-only]
#                                prints the state folder (STATE) on its last line; exit 77 when
#                                namespaces cannot be made here (not root, no ip netns, no avahi);
#                                with --ipv6-only the veths get no IPv4 address (an IPv6-only
#                                network: only link-local IPv6 addresses)
#   avahi-netns.sh bus STATE a|b prints the D-Bus address of that side's system bus
#   avahi-netns.sh exec STATE a|b CMD ARGS…
#                                runs CMD inside that side's namespaces with its bus address set
#   avahi-netns.sh down STATE    stops both sides and removes the namespaces
#
# Each side runs a private system dbus-daemon and `avahi-daemon --no-drop-root --no-chroot` in its
# own network, mount (tmpfs on /run/dbus and /run/avahi-daemon) and UTS namespace (its own host
# name). mDNS therefore only ever travels over the veth pair, never out of the machine. The bus
# socket lives in STATE, so a client may reach a side's daemon from outside its namespaces by
# setting DBUS_SYSTEM_BUS_ADDRESS to the address "bus" prints.
set -euo pipefail

skip() { echo "avahi-netns: $*" >&2; exit 77; }
die() { echo "avahi-netns: $*" >&2; exit 1; }

side_pid() { cat "$1/$2/holder.pid"; }

cmd_up() {
  local ipv4=yes
  case "${1:-}" in
    "") ;;
    --ipv6-only) ipv4=no ;;
    *) die "unknown option $1" ;;
  esac
  [ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
  for p in ip unshare nsenter dbus-daemon avahi-daemon dbus-send; do
    command -v "$p" >/dev/null 2>&1 || skip "$p is not installed"
  done
  local state tag
  state="$(mktemp -d /tmp/lmavahi.XXXXXX)"
  tag="lm$(basename "$state" | tr -dc 'a-zA-Z0-9' | tail -c 6)"
  echo "$tag" >"$state/tag"
  if ! ip netns add "${tag}a" 2>"$state/err"; then
    rm -rf "$state"
    skip "cannot make a network namespace here"
  fi
  ip netns add "${tag}b" || { cmd_down "$state"; skip "cannot make a second network namespace"; }
  ip link add "${tag}va" type veth peer name "${tag}vb" || { cmd_down "$state"; skip "cannot make a veth pair"; }
  local s addr
  for s in a b; do
    ip link set "${tag}v$s" netns "${tag}$s"
    if [ "$s" = a ]; then addr=10.213.77.1/24; else addr=10.213.77.2/24; fi
    # IPv6 on, as on every Linux machine by default (a machine or container may have switched it
    # off for new namespaces): Avahi then sees each service over both protocols.
    ip netns exec "${tag}$s" sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 \
      || { cmd_down "$state"; die "cannot turn IPv6 on in the namespace"; }
    ip netns exec "${tag}$s" sysctl -q -w "net.ipv6.conf.${tag}v$s.disable_ipv6=0" \
      || { cmd_down "$state"; die "cannot turn IPv6 on for the veth"; }
    ip -n "${tag}$s" link set lo up
    if [ "$ipv4" = yes ]; then ip -n "${tag}$s" addr add "$addr" dev "${tag}v$s"; fi
    ip -n "${tag}$s" link set "${tag}v$s" up multicast on
  done
  for s in a b; do
    # The veth's IPv6 link-local address, past duplicate detection, before Avahi starts: a daemon
    # started earlier would run on IPv4 alone and hide what IPv6 does to browsing and resolving.
    local waited=0
    until ip -n "${tag}$s" -6 addr show dev "${tag}v$s" scope link 2>/dev/null | grep -q 'inet6 fe80' &&
          ! ip -n "${tag}$s" -6 addr show dev "${tag}v$s" scope link | grep -q tentative; do
      if [ $waited -ge 100 ]; then
        cmd_down "$state"
        die "the veth of side $s got no IPv6 link-local address"
      fi
      sleep 0.1
      waited=$((waited + 1))
    done
  done
  for s in a b; do
    mkdir -p "$state/$s"
    cat >"$state/$s/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$state/$s/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
    cat >"$state/$s/avahi-daemon.conf" <<EOF
[server]
host-name=lumaphore-peer-$s
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=${tag}v$s
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
EOF
    # The holder keeps the mount and UTS namespaces alive; the daemons are its children.
    ip netns exec "${tag}$s" unshare -u -m --propagation private -- /bin/sh -c '
      dir="$1"; name="$2"
      mkdir -p /run/dbus /run/avahi-daemon
      mount -t tmpfs -o mode=0755 tmpfs /run/dbus
      mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon
      hostname "$name"
      export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
      dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
      echo $! >"$dir/dbus.pid"
      i=0
      while [ ! -S "$dir/system_bus_socket" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
      avahi-daemon -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$dir/avahi.log" 2>&1 &
      echo $! >"$dir/avahi.pid"
      echo $$ >"$dir/holder.pid"
      trap "kill \$(cat \"$dir/avahi.pid\") \$(cat \"$dir/dbus.pid\") 2>/dev/null; exit 0" TERM INT
      while :; do sleep 1 & wait $!; done
    ' holder "$state/$s" "lumaphore-peer-$s" </dev/null >/dev/null 2>&1 &
  done
  # Ready when both daemons answer on their buses with the state "running" (2).
  local deadline=$((SECONDS + 30)) ok
  for s in a b; do
    ok=0
    while [ $SECONDS -lt $deadline ]; do
      if [ -S "$state/$s/system_bus_socket" ] &&
         DBUS_SYSTEM_BUS_ADDRESS="unix:path=$state/$s/system_bus_socket" \
           dbus-send --system --print-reply --reply-timeout=1000 --dest=org.freedesktop.Avahi / \
           org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
        ok=1; break
      fi
      sleep 0.2
    done
    if [ $ok -ne 1 ]; then
      cat "$state/$s/avahi.log" >&2 2>/dev/null || true
      cmd_down "$state"
      die "avahi-daemon on side $s did not come up"
    fi
  done
  echo "$state"
}

cmd_bus() {
  echo "unix:path=$1/$2/system_bus_socket"
}

cmd_exec() {
  local state="$1" s="$2"; shift 2
  exec nsenter -t "$(side_pid "$state" "$s")" -n -m -u -- \
      env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$state/$s/system_bus_socket" "$@"
}

cmd_down() {
  local state="$1" s pid tag
  [ -d "$state" ] || return 0
  for s in a b; do
    for f in holder avahi dbus; do
      if [ -f "$state/$s/$f.pid" ]; then
        pid="$(cat "$state/$s/$f.pid")"
        kill "$pid" 2>/dev/null || true
      fi
    done
  done
  sleep 0.2
  for s in a b; do
    for f in avahi dbus holder; do
      if [ -f "$state/$s/$f.pid" ]; then kill -9 "$(cat "$state/$s/$f.pid")" 2>/dev/null || true; fi
    done
  done
  tag="$(cat "$state/tag" 2>/dev/null || true)"
  if [ -n "$tag" ]; then
    ip netns del "${tag}a" 2>/dev/null || true
    ip netns del "${tag}b" 2>/dev/null || true
  fi
  case "$state" in /tmp/lmavahi.*) rm -rf "$state" ;; esac
}

case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  bus) [ $# -eq 3 ] || die "usage: $0 bus STATE a|b"; cmd_bus "$2" "$3" ;;
  exec) [ $# -ge 4 ] || die "usage: $0 exec STATE a|b CMD…"; shift; cmd_exec "$@" ;;
  down) [ $# -eq 2 ] || die "usage: $0 down STATE"; cmd_down "$2" ;;
  *) die "usage: $0 up [--ipv6-only] | bus STATE a|b | exec STATE a|b CMD… | down STATE" ;;
esac
