#!/bin/sh
# The rsyslog and logrotate snippets of contrib/ pass the checks of the programs
# that read them: rsyslogd -N1 and logrotate -d, which change nothing; they and
# tmpfiles.d agree on the watched file, its directory and their modes.
# Usage: snippets_test.sh SOURCE_DIR
set -eu
source=$1
. "$source/tests/e2e/private_dev.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/brantwick-snippets.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_private_dev "$work/dev"
status=0
in_private_dev "$work/dev" rsyslogd -N1 -f "$source/contrib/rsyslog/brantwick.conf" \
  > "$work/rsyslogd" 2>&1 || status=$?
[ "$status" = 0 ] || fail "rsyslogd -N1 ($status): $(cat "$work/rsyslogd")"
! grep -qiE 'error|warning' "$work/rsyslogd" || fail "rsyslogd -N1: $(cat "$work/rsyslogd")"
grep -q 'template="RSYSLOG_TraditionalFileFormat"' "$source/contrib/rsyslog/brantwick.conf" ||
  fail "the devices' file is not in the traditional format"

# logrotate insists on a configuration only its owner may write.
cp "$source/contrib/logrotate/brantwick" "$work/brantwick"
chmod 644 "$work/brantwick"
status=0
logrotate -d -s "$work/state" "$work/brantwick" > "$work/logrotate" 2>&1 || status=$?
[ "$status" = 0 ] || fail "logrotate -d ($status): $(cat "$work/logrotate")"
! grep -q 'error' "$work/logrotate" || fail "logrotate -d: $(cat "$work/logrotate")"
watched=$(sed -n 's/^\(\/[^ ]*\) {$/\1/p' "$work/brantwick")
grep -q "file=\"$watched\"" "$source/contrib/rsyslog/brantwick.conf" ||
  fail "logrotate rotates '$watched', which rsyslog does not write"
grep -q "^BRANTWICK_ARGS=\".* $watched\"\$" "$source/contrib/default/brantwick" ||
  fail "/etc/default/brantwick does not watch '$watched'"
# The directory of the watched file, as the package makes it and as rsyslogd
# would make it: the service reads through it as group adm.
grep -qx "d ${watched%/*} 0750 root adm -" "$source/contrib/tmpfiles/brantwick.conf" ||
  fail "tmpfiles.d does not make ${watched%/*} root:adm 0750"
grep -q 'dirOwner="root" dirGroup="adm" dirCreateMode="0750"' "$source/contrib/rsyslog/brantwick.conf" ||
  fail "rsyslogd would make ${watched%/*} otherwise than tmpfiles.d"
grep -q 'fileOwner="root" fileGroup="adm" fileCreateMode="0640"' "$source/contrib/rsyslog/brantwick.conf" ||
  fail "rsyslogd would make $watched otherwise than root:adm 0640"
# The per-device set-ups, commented out with "#|", pass the same checks in
# place of the one file's.
sed -e '/^ruleset(name="network_devices")/,/^}/d' -e 's/^#|//' \
  "$source/contrib/rsyslog/brantwick.conf" > "$work/per-device.conf"
grep -q 'secpath-replace' "$work/per-device.conf" || fail "no per-device template"
status=0
in_private_dev "$work/dev" rsyslogd -N1 -f "$work/per-device.conf" > "$work/rsyslogd" 2>&1 ||
  status=$?
[ "$status" = 0 ] || fail "rsyslogd -N1 per device ($status): $(cat "$work/rsyslogd")"
! grep -qiE 'error|warning' "$work/rsyslogd" || fail "rsyslogd -N1 per device: $(cat "$work/rsyslogd")"
sed -n 's/^#|//p' "$source/contrib/logrotate/brantwick" > "$work/per-device"
chmod 644 "$work/per-device"
status=0
logrotate -d -s "$work/state" "$work/per-device" > "$work/logrotate" 2>&1 || status=$?
[ "$status" = 0 ] || fail "logrotate -d per device ($status): $(cat "$work/logrotate")"
! grep -q 'error' "$work/logrotate" || fail "logrotate -d per device: $(cat "$work/logrotate")"
pattern=$(sed -n 's/^\(\/[^ ]*\) {$/\1/p' "$work/per-device")
grep '^#BRANTWICK_ARGS=' "$source/contrib/default/brantwick" | grep -qF " '$pattern'\"" ||
  fail "/etc/default/brantwick has no quoted '$pattern'"
grep -qF "string=\"${pattern%/*}/%hostname:::secpath-replace%.log\"" "$work/per-device.conf" ||
  fail "rsyslog's per-device files are not what '$pattern' matches"

echo "the snippets pass their readers' checks"
