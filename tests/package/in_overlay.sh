#!/usr/bin/env bash
# Runs inside a private mount namespace (tests/package/install_purge.sh):
# lays an overlay over / with its upper layer in a tmpfs, installs the
# package there with apt-get, checks what it laid out, purges it and checks
# that nothing of it is left.
#   in_overlay.sh PACKAGE.deb
set -euo pipefail
deb=$1
layer=$(mktemp -d /tmp/ombrix-overlay.XXXXXX)
trap 'umount -R "$layer" 2>/dev/null || umount -l "$layer"; rmdir "$layer"' EXIT
mount -t tmpfs tmpfs "$layer"
mkdir "$layer/upper" "$layer/work" "$layer/root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root" 2>/dev/null; then
  echo "skipped: no overlay over / can be mounted here"
  exit 77
fi
root=$layer/root
# What the package's scripts and apt need: devices and /proc; no /run, so
# that no service manager is found and nothing is started.
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/ombrix.deb"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
apt_get() { in_root apt-get -q -o Dpkg::Use-Pty=0 "$@"; }

fail=0
check() {  # check WHAT COMMAND...: a failed check is reported, the rest still run
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}

if in_root dpkg-query -W ombrix >/dev/null 2>&1; then
  echo "FAILED: this machine has the package installed already"
  exit 1
fi
# Everything the package needs is on this machine already (scripts/setup.sh):
# apt-get installs the package alone and downloads nothing.
plan=$(apt_get install -s --no-install-recommends /tmp/ombrix.deb | sed -n 's/^Inst \([^ ]*\).*/\1/p')
if [ "$plan" != ombrix ]; then
  echo "FAILED: apt-get would install more than the package: $(echo $plan)"
  exit 1
fi
apt_get install -y --no-install-recommends /tmp/ombrix.deb

files=$(in_root dpkg-query -L ombrix)
echo "$files" >"$layer/files"
check "dpkg --verify: the files as the package holds them" test -z "$(in_root dpkg --verify ombrix)"
for path in /usr/sbin/morvek /usr/sbin/rekonf /usr/bin/morvek-query /usr/bin/morvek-exporter /usr/bin/morvek-top \
  /lib/systemd/system/morvek.service /lib/systemd/system/morvek-exporter.service \
  /etc/logrotate.d/ombrix /opt/tavix/ombrix/pmgroups.txt /usr/share/locale/C/LC_MESSAGES/qpfombrix.cat \
  /usr/share/man/man8/morvek.8.gz /usr/share/man/man1/morvek-query.1.gz; do
  check "the package lays out $path" grep -qx "$path" "$layer/files"
done
conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' ombrix)
for path in /etc/opt/tavix/ombrix/ombrix.conf.example /etc/opt/tavix/ombrix/ombrix.pam.example \
  /etc/opt/tavix/ombrix/morvek-exporter.conf.example /etc/logrotate.d/ombrix; do
  check "$path is a conffile" grep -q "^ $path " <<<"$conffiles"
done
for program in /usr/sbin/morvek /usr/sbin/rekonf /usr/bin/morvek-query /usr/bin/morvek-exporter /usr/bin/morvek-top; do
  check "$program is stripped" sh -c "file -L '$root$program' | grep -q ', stripped'"
done
user=$(in_root getent passwd ombrix-exporter || true)
check "the exporter's system user: $user" grep -Eq '^ombrix-exporter:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$' <<<"$user"
uid=$(cut -d: -f3 <<<"$user")
check "the exporter's user is a system user (uid $uid)" test "${uid:-1000}" -lt 1000
check "the exporter's unit runs as that user" grep -qx 'User=ombrix-exporter' "$root/lib/systemd/system/morvek-exporter.service"

# The agent's message log and a rotated one, as a run and logrotate leave
# them: the purge takes them too.
echo "a line" >>"$root/var/log/ombrix.log"
echo "an older line" >"$root/var/log/ombrix.log.1"
apt_get purge -y ombrix
for log in /var/log/ombrix.log /var/log/ombrix.log.1; do
  check "the purge removes $log" test ! -e "$root$log"
done
check "dpkg forgets the package" sh -c "! chroot '$root' dpkg-query -W ombrix >/dev/null 2>&1"
check "the exporter's user is gone" sh -c "! chroot '$root' getent passwd ombrix-exporter"
check "the exporter's group is gone" sh -c "! chroot '$root' getent group ombrix-exporter"

# What the install and purge left, as the upper layer records it: a file
# or folder that / does not have, one whose content changed, or one removed
# from / (a whiteout); apt's and dpkg's own books, the accounts' backup
# copies and the agent's logs aside.
leftover=$(cd "$layer/upper" && find . -mindepth 1 -printf '/%P\n' |
  while read -r path; do
    case $path in
      /tmp/ombrix.deb | /var/lib/dpkg/* | /var/lib/apt/* | /var/cache/* | /var/log/apt/* | /var/log/dpkg.log | /etc/*- | \
        /var/log/ombrix.log | /var/log/ombrix.log.*)
        continue ;;
    esac
    upper=$layer/upper$path
    if [ -c "$upper" ]; then
      # dpkg removes the package's folders once empty, also those that were
      # there before when no other package claims them (/etc/opt).
      [ -d "$path" ] && grep -qx "$path" "$layer/files" || echo "$path (removed)"
    elif [ -d "$upper" ] && [ ! -L "$upper" ]; then
      [ -d "$path" ] || echo "$path/"
    elif [ -f "$path" ] && [ ! -L "$path" ]; then
      cmp -s "$upper" "$path" || echo "$path (changed)"
    else
      echo "$path"
    fi
  done)
check "the purge leaves nothing behind: $(echo $leftover)" test -z "$leftover"

[ "$fail" -eq 0 ] && echo "installed and purged: $(grep -c . "$layer/files") paths"
exit "$fail"
