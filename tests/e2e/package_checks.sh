#!/bin/sh
# Run by a unit inside the container that package_systemd_test.sh boots: installs
# the package as an operator would and checks the service through systemd, the
# journal, rsyslogd and logrotate: the daemon systemd follows and is told about,
# its state across restarts, its deadline, its stop and a refused start. Each
# check prints "ok: ..." or "FAIL: ..."; the last line is "checks done".
# Usage: package_checks.sh DEB
set -u
deb=$1
spool=/var/spool/brantwick
watched=/var/log/network/devices.log
unit=brantwick.service
failed=0

ok() { echo "ok: $*"; }
bad() {
  echo "FAIL: $*"
  failed=1
}
# check DESCRIPTION COMMAND...
check() {
  what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# eventually SECONDS COMMAND...: whether COMMAND succeeds within SECONDS.
eventually() {
  limit=$(($1 * 10))
  shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -lt "$limit" ] || return 1
    sleep 0.1
  done
}
main_pid() { systemctl show -P MainPID "$unit"; }
active() { [ "$(systemctl is-active "$unit")" = active ]; }
# The status line the daemon gives systemd, as systemctl status shows it.
shows_status() {
  systemctl status --no-pager "$unit" 2> /dev/null |
    grep -q "^ *Status: \"${1:-Sleeping: [0-9]* queued, [0-9]* running}\"\$"
}
status_is() { [ "$(systemctl show -P StatusText "$unit")" = "$1" ]; }
# Whether a request for DEVICE whose detail holds TEXT is in the spool.
retrieved() { grep -qs -F "$2" "$spool/$1".*; }
in_journal() { journalctl -q -b -t brantfetch -o cat | grep -q -F "$1"; }
# in_journal_at PRIORITY TEXT: TEXT logged at PRIORITY or above.
in_journal_at() { journalctl -q -b -t brantfetch -p "$1" -o cat | grep -q -F "$2"; }
# A whole message of the daemon that matches the extended regular expression.
in_journal_like() { journalctl -q -b -t brantfetch -o cat | grep -q -x -E "$1"; }
gone() { [ ! -e "/proc/$1" ]; }
# The processes of the brantwick user, or whose command line names brantwick.
brantwick_processes() {
  uid=$1
  for process in /proc/[0-9]*; do
    owner=$(awk '/^Uid:/ { print $2 }' "$process/status" 2> /dev/null) || continue
    command=$(tr '\0' ' ' < "$process/cmdline" 2> /dev/null) || continue
    case $command in "brantwick"* | */brantwick\ *) ;; *) [ "$owner" = "$uid" ] || continue ;; esac
    [ -n "$command" ] && echo "${process#/proc/} $command"
  done
}
shown_has() { echo "$shown" | grep -qx "$1"; }
# The service's daemon: the process systemd started and follows, told that it
# is ready; its title, its user and group, its status line.
check_daemon() {
  shown=$(systemctl show -p Type,ActiveState,MainPID "$unit")
  pid=$(echo "$shown" | sed -n 's/^MainPID=//p')
  check "$1: the service is Type=notify" shown_has Type=notify
  check "$1: the service is active" shown_has ActiveState=active
  exe=$(readlink "/proc/$pid/exe")
  check "$1: MainPID $pid is /usr/sbin/brantwick itself ($exe)" [ "$exe" = /usr/sbin/brantwick ]
  title=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null)
  case $title in
    "brantwick: "*) ok "$1: MainPID $pid is the daemon ($title)" ;;
    *) bad "$1: MainPID $pid shows '$title'" ;;
  esac
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
  gid=$(awk '/^Gid:/ { print $2 }' "/proc/$pid/status")
  if [ "$uid" = "$(id -u brantwick)" ] && [ "$gid" = "$(getent group adm | cut -d: -f3)" ]; then
    ok "$1: the daemon runs as brantwick:adm"
  else
    bad "$1: the daemon runs as uid $uid gid $gid"
  fi
  check "$1: systemctl status shows the daemon's status" eventually 10 shows_status
}
notice() { echo "412: *Dec 11 12:00:00.123: %SYS-5-CONFIG_I: Configured from console by $1"; }

# Installed as the operator does: the user, the spool, the enabled and started
# service.
rm -f /usr/sbin/policy-rc.d
check "dpkg -i installs the package" dpkg -i "$deb"
check "the system user exists" getent passwd brantwick
check "the spool belongs to brantwick" [ "$(stat -c %U:%a "$spool")" = brantwick:750 ]
check "the service is enabled" [ "$(systemctl is-enabled "$unit")" = enabled ]
check "installing started the service" eventually 10 active
# rsyslogd writes the devices' file there with the example; the service reads
# it as group adm.
check "the package made /var/log/network root:adm 0750" \
  [ "$(stat -c %U:%G:%a /var/log/network)" = root:adm:750 ]
check "systemd made the state directory for brantwick alone" \
  [ "$(stat -c %U:%a /var/lib/brantwick)" = brantwick:700 ]

# The operator's part of the command line: a check every second.
sed -i 's/^BRANTWICK_ARGS="/BRANTWICK_ARGS="-t 1 /' /etc/default/brantwick
grep '^BRANTWICK_ARGS=' /etc/default/brantwick
install -m 640 -o root -g adm /dev/null "$watched"
systemctl stop "$unit"
check "systemctl start" systemctl start "$unit"
# Checked at once: a start returns only once the daemon has said it is ready.
check_daemon start
first=$(main_pid)

# A notice appended to the watched file reaches the packaged retriever.
echo "Dec 11 12:00:00 edge1 $(notice direct)" >> "$watched"
check "a notice in the watched file is retrieved" eventually 10 retrieved edge1 "$(notice direct)"
check "the journal holds the daemon's messages" \
  eventually 5 in_journal "Logfile '$watched' reveals config change on 'edge1'"
# SIGUSR1 to the daemon alone: it logs its status.
check "systemctl kill -s USR1 reaches the daemon" systemctl kill -s USR1 --kill-whom=main "$unit"
check "the daemon logged its status" eventually 10 \
  in_journal_like 'Status: [0-9]+ retrievals queued, [0-9]+ running, [0-9]+ messages lost'

# Through rsyslogd with the packaged example: a datagram on the loopback.
cp /usr/share/doc/brantwick/examples/rsyslog/brantwick.conf /etc/rsyslog.d/brantwick.conf
echo 'global(net.enableDNS="off")' > /etc/rsyslog.d/00-no-name-lookups.conf
rm -f "$watched"
check "rsyslogd starts with the example" systemctl restart rsyslog.service
host=$(hostname)
send() { logger --udp --server 127.0.0.1 --port 514 --rfc3164 -t router -- "$(notice "$1")"; }
send rsyslog
check "a datagram to rsyslogd is retrieved" eventually 10 retrieved "$host" "$(notice rsyslog)"
check "rsyslogd made the watched file root:adm 0640" \
  [ "$(stat -c %U:%G:%a "$watched")" = root:adm:640 ]
check "rsyslogd wrote into the package's /var/log/network, still root:adm 0750" \
  [ "$(stat -c %U:%G:%a /var/log/network)" = root:adm:750 ]
# The owner of the request the example retriever recorded for DEVICE and TEXT.
requester() { stat -c %U "$(grep -l -F "$2" "$spool/$1".* | head -n 1)"; }
check "the service's user retrieved it" [ "$(requester "$host" "$(notice rsyslog)")" = brantwick ]
# Where rsyslogd has to make the directory itself, the example has it made as
# the package makes it.
rm -r /var/log/network
systemctl restart rsyslog.service
send remade
check "a datagram is retrieved after rsyslogd remade the directory" \
  eventually 10 retrieved "$host" "$(notice remade)"
check "rsyslogd made /var/log/network root:adm 0750 too" \
  [ "$(stat -c %U:%G:%a /var/log/network)" = root:adm:750 ]
# The checks after these go on in the package's directory whatever they found.
systemd-tmpfiles --create /usr/lib/tmpfiles.d/brantwick.conf

# The retrievers' confinement leaves them the network and name resolution: a
# retriever that resolves a name and sends a datagram to rsyslogd by it.
mkdir -p /usr/local/libexec
cat > /usr/local/libexec/brantwick-probe <<'PROBE'
#!/bin/sh
{
  getent ahosts localhost > /dev/null && echo "resolved"
  logger --udp --server localhost --port 514 -t probe -- "sent by the retriever for $1" &&
    echo "sent"
} > "/var/spool/brantwick/probe-$1.$$" 2>&1
PROBE
chmod 755 /usr/local/libexec/brantwick-probe
cp /etc/default/brantwick /root/brantwick-test/default
sed -i 's#-r [^ ]*#-r /usr/local/libexec/brantwick-probe#' /etc/default/brantwick
systemctl restart "$unit"
echo "Dec 11 12:00:00 core1 $(notice probe)" >> "$watched"
probe_said() { grep -qsx "$1" "$spool"/probe-"${2:-core1}".*; }
check "a retriever resolves a name" eventually 10 probe_said resolved
check "a retriever sends to the network" eventually 10 probe_said sent
check "its datagram reached rsyslogd" \
  eventually 10 grep -q 'sent by the retriever for core1' "$watched"
cat "$spool"/probe-core1.*
# A notice that holds spaces, quoted inside $BRANTWICK_ARGS, reaches the daemon
# as one argument.
sed -i "s#^BRANTWICK_ARGS=\"#BRANTWICK_ARGS=\"-m %SYS-5-CONFIG_I -m 'Running configuration changed' #" \
  /etc/default/brantwick
grep '^BRANTWICK_ARGS=' /etc/default/brantwick
systemctl restart "$unit"
check "a quoted notice with spaces is one argument" \
  eventually 5 in_journal "Will react to notice 'Running configuration changed'"
echo "Dec 11 12:00:00 sw9 12: Running configuration changed by admin" >> "$watched"
check "a line with that notice is retrieved" eventually 10 probe_said resolved sw9
# This many starts in a few seconds reach systemd's start limit; reset it.
systemctl reset-failed "$unit"
cp /root/brantwick-test/default /etc/default/brantwick
systemctl restart "$unit"

# logrotate with the packaged snippet; the next notice is still retrieved.
check "logrotate rotates the watched file" logrotate -f /etc/logrotate.d/brantwick
check "the old file lies beside the new one" [ -s "$watched.1" ]
send rotated
check "a notice after the rotation is retrieved" eventually 10 retrieved "$host" "$(notice rotated)"
check "the daemon saw the rotation" \
  eventually 5 in_journal "Log file '$watched' has rotated"

# Retrievers of the checks' own: one that records each call and ends, one that
# hangs with a child of its own until it is ended; for one device, that one
# also leaves a process outside its group, as a careless retriever may.
record=/usr/local/libexec/brantwick-record
hang=/usr/local/libexec/brantwick-hang
cat > "$record" <<'RECORD'
#!/bin/sh
echo "$1" >> /var/spool/brantwick/calls
RECORD
cat > "$hang" <<'HANG'
#!/bin/sh
if [ "$1" = queued01 ]; then
  setsid sh -c 'trap "echo SIGTERM > /var/spool/brantwick/left-term; exit" TERM
    echo $$ > /var/spool/brantwick/left
    sleep 3600 &
    wait' &
fi
sleep 3600 &
echo "$$ $!" > "/var/spool/brantwick/hang-$1.$$"
wait
HANG
chmod 755 "$record" "$hang"
# restart_with ARGUMENTS: the service restarted with these as BRANTWICK_ARGS.
restart_with() {
  sed -i "s#^BRANTWICK_ARGS=.*#BRANTWICK_ARGS=\"$*\"#" /etc/default/brantwick
  grep '^BRANTWICK_ARGS=' /etc/default/brantwick
  # This many starts in a few seconds reach systemd's start limit; reset it.
  systemctl reset-failed "$unit"
  systemctl restart "$unit"
}
called() { grep -qsx "$1" "$spool/calls"; }
# The pids in the hanging retrievers' records whose names match PATTERN.
hung() { cat "$spool"/hang-$1 2> /dev/null; }
# hung_count PATTERN COUNT: whether COUNT hanging retrievers have started.
hung_count() { [ "$(hung "$1" | wc -l)" = "$2" ]; }
all_gone() {
  for process in $(hung "$1"); do gone "$process" || return 1; done
}
# lines PREFIX FIRST LAST: a notice of each device PREFIXnn, as one write.
lines() {
  number=$2
  while [ "$number" -le "$3" ]; do
    printf 'Dec 11 12:00:00 %s%02d %s\n' "$1" "$number" "$(notice "$1")"
    number=$((number + 1))
  done
}

# A restart amid retrievals: the next daemon retrieves once each device that
# was queued or still being retrieved, and none that was retrieved before.
restart_with -t 1 -r "$record" "$watched"
lines early 1 2 >> "$watched"
check "retrievals before the restart" eventually 10 called early02
check "they are over" eventually 10 status_is "Sleeping: 0 queued, 0 running"
restart_with -t 1 -r "$hang" "$watched"
# Room for 64 at once: two more wait in the queue.
lines queued 1 66 >> "$watched"
check "64 retrievals run and 2 wait" eventually 30 status_is "Sleeping: 2 queued, 64 running"
check "systemctl status shows it" shows_status "Sleeping: 2 queued, 64 running"
check "the hanging retrievers have started" eventually 10 hung_count 'queued*' 64
check "a process has left its retriever's group" eventually 10 [ -s "$spool/left" ]
systemctl kill -s USR1 --kill-whom=main "$unit"
check "SIGUSR1 logs the queue and the running retrievals" eventually 10 \
  in_journal_like "Status: 2 retrievals queued, 64 running, [0-9]+ messages lost"
check "and each running one" eventually 10 \
  in_journal_like "Retrieving 'queued[0-9]{2}' in process [0-9]+ for [0-9]+ seconds"
restart_with -t 1 -r "$record" "$watched"
check "the stop counted what it cut short" \
  eventually 10 in_journal "Stopping: 2 retrievals queued, 64 running"
check "the stop ended every hanging retriever and its child" eventually 10 all_gone 'queued*'
# SIGTERM went to the daemon alone, which signals its retrievers' groups; what
# left them was killed once the daemon had gone.
check "the process outside the groups is gone" eventually 10 gone "$(cat "$spool/left")"
check "systemd sent it no SIGTERM" [ ! -e "$spool/left-term" ]
check "nothing retrieved before the restart was handed to them" [ -z "$(hung 'early*')" ]
lines after 1 1 >> "$watched"
check "a notice after the restart is retrieved" eventually 30 called after01
check "the retrievals after the restart are over" \
  eventually 30 status_is "Sleeping: 0 queued, 0 running"
{ lines early 1 2; lines queued 1 66; lines after 1 1; } | awk '{ print $4 }' | sort > /root/brantwick-test/expected
sort "$spool/calls" > /root/brantwick-test/called
check "each device was retrieved exactly once across the restarts" \
  diff -u /root/brantwick-test/expected /root/brantwick-test/called

# A retrieval that outlasts the deadline (-T) is ended, with its child.
restart_with -t 1 -T 2 -r "$hang" "$watched"
lines slow 1 1 >> "$watched"
check "the hanging retriever started" eventually 10 hung_count 'slow01.*' 1
slow=$(hung 'slow01.*')
check "the deadline ended it" eventually 30 in_journal_at warning \
  "Retrieval of 'slow01' by process ${slow% *} ran longer than 2 seconds: ending it"
check "its process is gone" eventually 10 gone "${slow% *}"
check "its child is gone" eventually 10 gone "${slow#* }"
check "the daemon runs on" active

# A refused start (here -t x) fails once and is not restarted.
refused_start() { ! systemctl start "$unit"; }
sed -i 's#^BRANTWICK_ARGS=.*#BRANTWICK_ARGS="-t x -r /usr/libexec/brantwick/retrieve-config"#' \
  /etc/default/brantwick
systemctl stop "$unit"
systemctl reset-failed "$unit"
check "a refused start fails" refused_start
shown=$(systemctl show -p ActiveState,SubState,ExecMainStatus "$unit")
echo "$shown"
check "it ended with status 1" shown_has ExecMainStatus=1
check "no restart is pending" shown_has ActiveState=failed
cp /root/brantwick-test/default /etc/default/brantwick
systemctl reset-failed "$unit"
systemctl start "$unit"

# Restart, stop and removal.
check "systemctl restart" systemctl restart "$unit"
check_daemon restart
check "the restart gave a new MainPID" [ "$(main_pid)" != "$first" ]
check "systemctl stop" systemctl stop "$unit"
check "the stop left the state for the next start" \
  [ "$(head -n 1 /var/lib/brantwick/state)" = "brantwick state 2" ]
left=$(brantwick_processes "$(id -u brantwick)")
check "nothing of brantwick runs after stop${left:+: $left}" [ -z "$left" ]
# This many starts in a few seconds reach systemd's start limit; reset it.
systemctl reset-failed "$unit"
systemctl start "$unit"
running=$(main_pid)
check "the service runs again before the removal" [ "$running" -gt 0 ]
check "dpkg -r removes the package" dpkg -r brantwick
check "the removal stopped the daemon" [ ! -e "/proc/$running" ]
check "the service is gone" [ "$(systemctl is-active "$unit")" != active ]
left=$(brantwick_processes "$(id -u brantwick)")
check "nothing of brantwick runs after removal${left:+: $left}" [ -z "$left" ]
for file in /usr/sbin/brantwick /usr/lib/systemd/system/brantwick.service \
  /usr/libexec/brantwick/retrieve-config /usr/lib/sysusers.d/brantwick.conf \
  /usr/share/man/man8/brantwick.8.gz; do
  check "dpkg -r removed $file" [ ! -e "$file" ]
done
check "dpkg -r kept the state" [ -e /var/lib/brantwick/state ]
check "dpkg --purge purges the package" dpkg --purge brantwick
check "dpkg --purge removed /var/lib/brantwick" [ ! -e /var/lib/brantwick ]
echo "checks done"
exit "$failed"
