#!/usr/bin/env bash
# The Debian package as an administrator meets it: built by
# scripts/package.sh, checked by lintian (no error), installed with apt-get
# and purged again. apt-get runs in a throw-away root: an overlay over this
# machine's / (its changes kept in a tmpfs) in a private mount namespace,
# so the real root is never touched. After the purge the overlay's upper
# layer shows whatever the package left behind.
#   tests/package/install_purge.sh WORKDIR
# Exit 77 (skipped) where no mount namespace or overlay can be made.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "$1")
out=$work/out
mkdir -p "$work"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: the throw-away root needs root and a private mount namespace"
  exit 77
fi

rm -rf "$out"
"$top/scripts/package.sh" "$out" "$work/build" >"$work/package.log" 2>&1 || {
  tail -n 40 "$work/package.log"
  echo "FAILED: scripts/package.sh (whole output in $work/package.log)"
  exit 1
}
deb=$(echo "$out"/ombrix_*.deb)

echo "== lintian"
lintian --fail-on error "$deb" "$out"/ombrix-dbgsym_*.deb

echo "== apt-get install, then purge, in a throw-away root"
exec unshare --mount --propagation private "$top/tests/package/in_overlay.sh" "$deb"
