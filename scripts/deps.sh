#!/bin/sh
# Installs the Debian/Ubuntu packages the build, the tests and the demo need;
# quiet when everything is there already. "deps.sh release" installs what
# building and testing the release needs on top: the tools that make the
# Debian 11 root and build libraries from Debian's source packages, and the
# HTTPS server of the release test. "deps.sh publisher" installs only what
# building quillhaven-publish needs, none of the tests' tools. "deps.sh
# windows" installs what cross-building the Windows launcher needs: mingw-w64,
# the tools that build its libraries from Debian's source packages, those
# that draw its icon, and Wine to run it. Several of these, as in "deps.sh
# release windows", are installed in one go.
set -e
build="g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
libarchive-dev libminizip-dev libisal-dev zlib1g-dev libdeflate-dev"
tests="$build python3 libgtest-dev zenity xvfb xdotool x11-utils
kdialog openbox dbus-daemon dbus-bin
desktop-file-utils libarchive-tools unzip time openssl curl casync pigz"
[ $# -gt 0 ] || set -- tests
packages=""
for set in "$@"; do
  case $set in
    tests) packages="$packages $tests" ;;
    release) packages="$packages debootstrap dpkg-dev autoconf automake libtool nasm patch nginx-light" ;;
    publisher) packages="$packages $build" ;;
    windows) packages="$packages $build g++-mingw-w64-x86-64-posix mingw-w64-tools dpkg-dev autoconf automake
      libtool nasm patch librsvg2-bin icoutils wine wine64 xvfb xdotool x11-utils imagemagick" ;;
    *) echo "deps: no package set $set (tests, release, publisher, windows)" >&2; exit 2 ;;
  esac
done
missing=""
for p in $(printf '%s\n' $packages | sort -u); do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt (an unattended upgrade) instead of failing.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing >/dev/null
