#!/usr/bin/env bash
# Builds the Debian package ombrix_VERSION_ARCH.deb and its debug symbols
# (ombrix-dbgsym_VERSION_ARCH.deb) with debhelper from debian/, which takes
# everything from the project's own install rules.
#   scripts/package.sh [OUTDIR [WORKDIR]]
# The packages land in OUTDIR (default: the top folder). The build runs in
# a copy of the tree in WORKDIR (default: build-deb/), so that the tree
# stays as it is; the copy's build folder is kept for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-.}")
work=$(realpath -m "${2:-build-deb}")
scripts/setup.sh

version=$(dpkg-parsechangelog -S Version)
project=$(sed -n 's/^project(ombrix VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
if [ "$version" != "$project" ]; then
  echo "package: debian/changelog has version $version, CMakeLists.txt $project" >&2
  exit 1
fi

# The tree as git knows it (committed or not, ignored files left out), or
# without git the tree but its build folders.
mkdir -p "$work/src" "$out"
find "$work/src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$work/src"
else
  tar --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='./*.deb' -cf - . |
    tar -xf - -C "$work/src"
fi

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
rm -f "$work"/ombrix_* "$work"/ombrix-dbgsym_*
(cd "$work/src" &&
  DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -nc -us -uc)
for deb in "ombrix_${version}_${arch}.deb" "ombrix-dbgsym_${version}_${arch}.deb"; do
  cp "$work/$deb" "$out/"
  echo "package: $out/$deb"
done
