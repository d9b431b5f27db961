#!/bin/sh
# Fetches and unpacks the Debian source package of the given binary package,
# at the version this machine's apt offers for it, into a folder:
#   debian-source.sh <binary-package> <folder>
# The deb-src entries are derived from the machine's own apt sources and used
# through a private apt configuration in <folder>/apt, so the machine's apt
# state is left as it was. Prints the path of the unpacked source tree.
set -eu
package=${1:?usage: debian-source.sh <binary-package> <folder>}
folder=${2:?usage: debian-source.sh <binary-package> <folder>}
mkdir -p "$folder/apt/lists/partial" "$folder/apt/cache/archives/partial" "$folder/apt/sources.list.d"
folder=$(cd "$folder" && pwd)
apt="$folder/apt"

# deb lines become deb-src lines; deb822 files get deb-src as their type.
: >"$apt/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
done

aptopts="-o Dir::Etc::SourceList=$apt/sources.list -o Dir::Etc::SourceParts=$apt/sources.list.d
  -o Dir::State::Lists=$apt/lists -o Dir::Cache=$apt/cache -o Debug::NoLocking=1 -o APT::Sandbox::User=root -q"
# shellcheck disable=SC2086
apt-get $aptopts update >/dev/null
# The version the machine installs, so headers and library agree.
version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] || { echo "debian-source: no version of $package" >&2; exit 1; }
source=$(apt-cache show "$package=$version" | sed -n 's/^Source: \([^ ]*\).*/\1/p' | head -n 1)
[ -n "$source" ] || source=$package
# A binary's version can differ from its source's (binNMUs): ask for the source's.
srcversion=$(apt-cache show "$package=$version" | sed -n 's/^Source: [^ ]* (\(.*\))/\1/p' | head -n 1)
[ -n "$srcversion" ] || srcversion=$version

cd "$folder"
# shellcheck disable=SC2086
apt-get $aptopts source --download-only "$source=$srcversion" >/dev/null
dsc=$(ls "${source}_"*.dsc | head -n 1)
tree="$folder/${source}-src"
rm -rf "$tree"
dpkg-source --no-check -x "$dsc" "$tree" >/dev/null
echo "$tree"
