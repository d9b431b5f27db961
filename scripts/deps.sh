#!/bin/sh
# Installs the Debian/Ubuntu packages the build, the tests and the demo need;
# quiet when everything is there already.
set -e
packages="g++ cmake make pkg-config python3 libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
libarchive-dev libminizip-dev libisal-dev zlib1g-dev libgtest-dev zenity xvfb xdotool x11-utils
desktop-file-utils libarchive-tools unzip time openssl curl"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
$sudo apt-get install -y -q --no-install-recommends $missing >/dev/null
