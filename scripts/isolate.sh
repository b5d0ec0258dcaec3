#!/usr/bin/env bash
# Runs COMMAND where 127.0.0.1's ports are its own.
#
#   scripts/isolate.sh COMMAND [ARGS...]
#
# The development build's endpoints are fixed when it is built (the dev service on
# 127.0.0.1:8787, its update feed on 8788), so a test, the screen tour or a benchmark that starts a
# dev service for it could otherwise not run beside a developer's own dev service or another run
# of the suite. Where the system allows it (as root, or as another user through a user namespace,
# where the user is root inside), COMMAND runs in a network namespace of its own, whose loopback
# interface only it uses, and a mount namespace of its own beside it, so that it may lay a folder
# of its own over a path the build fixed. COMMAND starts its virtual display and session bus
# itself, inside: a display or bus outside would not be reached there, or would be the user's.
#
# COMMAND sees VANTORELLE_OWN_NETWORK=namespace, or =shared where no namespace could be made
# (VANTORELLE_OWN_NETWORK_REASON then says why); there, a test that needs a fixed port says what
# holds it (tests/support/ports.mjs). When VANTORELLE_OWN_NETWORK is set already, COMMAND just
# runs. This process becomes COMMAND (exec), so whoever waits for it or ends it by its id meets
# the run itself.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/isolate.sh COMMAND [ARGS...]" >&2; exit 2; }
[ -z "${VANTORELLE_OWN_NETWORK:-}" ] || exec "$@"

as_root=()
[ "$(id -u)" = 0 ] || as_root=(--map-root-user)
if ! command -v unshare >/dev/null; then
  export VANTORELLE_OWN_NETWORK=shared VANTORELLE_OWN_NETWORK_REASON="unshare is not installed"
  exec "$@"
fi
if ! reason=$(unshare "${as_root[@]}" --mount --net true 2>&1); then
  export VANTORELLE_OWN_NETWORK=shared VANTORELLE_OWN_NETWORK_REASON="unshare: ${reason:-it failed}"
  exec "$@"
fi

# A new network namespace's loopback interface is down: bring it up (SIOCSIFFLAGS with IFF_UP and
# IFF_LOOPBACK), with nothing beyond Perl's base, which every Debian system has.
export VANTORELLE_OWN_NETWORK=namespace
exec unshare "${as_root[@]}" --mount --net --propagation private perl -e '
  use Socket;
  socket(my $s, PF_INET, SOCK_DGRAM, 0) or die "isolate.sh: no socket: $!\n";
  my $request = pack("Z16 s x22", "lo", 0x1 | 0x8);
  ioctl($s, 0x8914, $request) or die "isolate.sh: cannot bring the loopback interface up: $!\n";
  close($s);
  exec { $ARGV[0] } @ARGV;
  print STDERR "isolate.sh: cannot run $ARGV[0]: $!\n";
  exit 127;
' -- "$@"
