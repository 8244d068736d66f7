#!/bin/sh
# The example unit, installed and pointed at the installed program, passes
# systemd-analyze verify without a word. systemd follows the daemon in the
# foreground, told when it is ready, and keeps its state where a restart finds
# it; a stop leaves the daemon to end its retrievers; a refused start is not
# restarted; the operator's part of the command line comes from
# /etc/default/brantwick, last. The package's unit is this one. Skipped (77)
# where systemd-analyze is not installed.
# Usage: systemd_unit_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
. "$source/tests/e2e/private_dev.sh"
if ! command -v systemd-analyze > /dev/null; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/brantwick-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
unit=$prefix/share/doc/brantwick/examples/systemd/brantwick.service
cmp "$source/debian/brantwick.service" "$unit" || fail "the package's unit is not contrib's"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
! grep -q '^PIDFile=' "$unit" || fail "the unit names a PID file"
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
case " $execstart " in
  *" -p "*) fail "ExecStart writes a PID file: $execstart" ;;
esac
case $execstart in
  "/usr/sbin/brantwick -n "*) ;;
  *) fail "ExecStart does not keep the daemon in the foreground: $execstart" ;;
esac
statedir=$(sed -n 's/^StateDirectory=//p' "$unit")
[ -n "$statedir" ] || fail "the unit has no StateDirectory="
state=$(echo " $execstart " | sed -n 's/.* -S \([^ ]*\) .*/\1/p')
case $state in
  "/var/lib/$statedir/"*/* | "/var/lib/$statedir/") fail "the state file is '$state'" ;;
  "/var/lib/$statedir/"*) ;;
  *) fail "ExecStart keeps no state file in /var/lib/$statedir: $execstart" ;;
esac
grep -qx 'KillMode=mixed' "$unit" || fail "the unit is not KillMode=mixed"
grep -qx 'RestartPreventExitStatus=1' "$unit" || fail "a refused start would be restarted"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit is not Restart=on-failure"
grep -qx 'EnvironmentFile=-/etc/default/brantwick' "$unit" || fail "no optional /etc/default/brantwick"
grep -q '^ExecStart=.* \$BRANTWICK_ARGS$' "$unit" || fail "ExecStart does not end with \$BRANTWICK_ARGS"
# The unit names the package's paths under /usr; here the pieces are elsewhere.
mkdir "$work/units"
sed -e "s#/usr/sbin/#$prefix/sbin/#g" -e "s#/usr/libexec/#$prefix/libexec/#g" "$unit" \
  > "$work/units/brantwick.service"
status=0
MANPATH="$prefix/share/man" systemd-analyze verify "$work/units/brantwick.service" \
  > "$work/said" 2>&1 || status=$?
if [ "$status" != 0 ] || [ -s "$work/said" ]; then
  fail "systemd-analyze verify ($status): $(cat "$work/said")"
fi
echo "the unit verifies"
