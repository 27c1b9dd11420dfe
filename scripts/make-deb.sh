#!/usr/bin/env bash
# Builds the Debian packages (libapache2-mod-orvane, orvane-tools, liborvane1, liborvane-dev,
# python3-orvane) from this checkout:
# installs the packaging tools and the build dependencies that debian/control names, builds
# the source and binary packages with dpkg-buildpackage (tests included), checks them with
# lintian (no error or warning allowed) and prints where the .deb files are.
#
#   scripts/make-deb.sh [OUTPUT_DIR]       (default build-deb/)
#
# The package is built from a copy of the files git knows (committed or not, ignored files
# left out), so build folders never end up in the source package.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$(realpath -m "${1:-build-deb}")
jobs=${JOBS:-$(nproc)}

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

tools=(dpkg-dev debhelper lintian fakeroot git)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
source_dir="$out/orvane-$version"
rm -rf "$out"
mkdir -p "$source_dir"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$source_dir"
else
  tar --exclude='./build*' --exclude=./.demo -cf - . | tar -xf - -C "$source_dir"
fi

cd "$source_dir"
if ! dpkg-checkbuilddeps 2>/dev/null; then
  echo "Installing the build dependencies of debian/control"
  apt_get update -qq
  apt_get build-dep -y -qq --no-install-recommends "$source_dir"
fi

DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc

cd "$out"
changes=$(ls orvane_"$version"_*.changes)
echo "lintian $changes:"
set +e
lintian --info --display-info --fail-on error,warning "$changes" | tee lintian.txt
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "lintian found errors or warnings (exit status $status): see $out/lintian.txt" >&2
  exit 1
fi
echo
echo "Packages in $out:"
ls -1 "$out"/*.deb
