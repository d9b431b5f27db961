#!/bin/sh
# Fetches and unpacks the Debian source package of the given binary package,
# at the version installed here (else the one apt offers), into a folder:
#   debian-source.sh <binary-package> <folder> [any-version]
# With any-version, when the archive no longer carries the source of the
# installed version, the source of the version apt offers is taken instead:
# for libraries built for another system, whose headers come with them.
# The deb-src entries are derived from the machine's own apt sources and used
# through a private apt configuration in <folder>/apt, so the machine's apt
# state is left as it was. apt checks what it fetches against the archive's
# signed indexes. Prints the path of the unpacked source tree.
set -eu
usage="usage: debian-source.sh <binary-package> <folder> [any-version]"
package=${1:?$usage}
folder=${2:?$usage}
any_version=${3:-}
mkdir -p "$folder/apt/lists/partial" "$folder/apt/cache/archives/partial" "$folder/apt/sources.list.d"
folder=$(cd "$folder" && pwd)
apt="$folder/apt"

# Every deb entry is kept and gets a deb-src twin: the binary indexes tell
# which source package and version a binary package comes from.
: >"$apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p; s/^[[:space:]]*deb[[:space:]]/deb /p' "$f" \
    >>"$apt/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
done

aptopts="-o Dir::Etc::SourceList=$apt/sources.list -o Dir::Etc::SourceParts=$apt/sources.list.d
  -o Dir::State::Lists=$apt/lists -o Dir::Cache=$apt/cache -o Debug::NoLocking=1 -o APT::Sandbox::User=root -q"
# shellcheck disable=SC2086
apt-get $aptopts update >/dev/null
# The installed version, so the headers the code is compiled with and the
# library agree.
version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || true)
# shellcheck disable=SC2086
[ -n "$version" ] || version=$(apt-cache $aptopts policy "$package" | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] || { echo "debian-source: no version of $package" >&2; exit 1; }
# shellcheck disable=SC2086
record=$(apt-cache $aptopts show "$package=$version" 2>/dev/null || true)
[ -n "$record" ] || [ -z "$any_version" ] || record=$(apt-cache $aptopts show "$package" | sed '/^$/q')
[ -n "$record" ] || { echo "debian-source: apt knows no $package $version" >&2; exit 1; }
source=$(echo "$record" | sed -n 's/^Source: \([^ ]*\).*/\1/p' | head -n 1)
[ -n "$source" ] || source=$package
# A binary's version can differ from its source's (binNMUs): ask for the source's.
srcversion=$(echo "$record" | sed -n 's/^Source: [^ ]* (\(.*\))/\1/p' | head -n 1)
[ -n "$srcversion" ] || srcversion=$(echo "$record" | sed -n 's/^Version: //p' | head -n 1)

cd "$folder"
# shellcheck disable=SC2086
if ! apt-get $aptopts source --download-only "$source=$srcversion" >/dev/null 2>&1; then
  [ -n "$any_version" ] || { echo "debian-source: no source of $source $srcversion" >&2; exit 1; }
  # A mirror may list a version its pool doesn't hold yet: the newest it has.
  # shellcheck disable=SC2086
  for v in $(apt-cache $aptopts showsrc "$source" | sed -n 's/^Version: //p' | sort -r -V); do
    apt-get $aptopts source --download-only "$source=$v" >/dev/null 2>&1 && srcversion=$v && break
  done
  ls "${source}_"*.dsc >/dev/null 2>&1 || { echo "debian-source: the archive holds no source of $source" >&2; exit 1; }
fi
dsc=$(ls "${source}_"*.dsc | head -n 1)
tree="$folder/${source}-src"
rm -rf "$tree"
dpkg-source --no-check -x "$dsc" "$tree" >/dev/null
echo "$tree"
