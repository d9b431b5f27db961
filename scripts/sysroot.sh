#!/bin/sh
# Makes a minimal Debian 11 root with glibc's development files in a folder,
# unless one is there already:
#   sysroot.sh <folder>
# The release is linked against it (asking for nothing newer than glibc 2.17),
# and the release test runs the launcher inside it. The mirror is the one this
# machine's apt already uses.
set -eu
root=${1:?usage: sysroot.sh <folder>}
[ -f "$root/.complete" ] && exit 0

mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' "$f" | grep -v -- '-security' | head -n 1)
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' |
    grep -v -- '-security' | head -n 1)
fi
[ -n "$mirror" ] || { echo "sysroot: no Debian mirror in the apt sources" >&2; exit 1; }

rm -rf "$root"
echo "sysroot: Debian 11 from $mirror into $root"
debootstrap --variant=minbase --include=libc6-dev bullseye "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -n 20 "$root.log" >&2; exit 1; }
rm -f "$root.log"
# The linker looks at the root from outside, where a link to an absolute path
# such as /lib64/ld-linux-x86-64.so.2 -> /lib/x86_64-linux-gnu/ld-2.31.so
# would lead to the host's files: such links become relative.
for dir in lib64 lib/x86_64-linux-gnu usr/lib/x86_64-linux-gnu; do
  find "$root/$dir/" -maxdepth 1 -type l | while read -r link; do
    target=$(readlink "$link")
    case $target in
      /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link" ;;
    esac
  done
done
touch "$root/.complete"
