#!/bin/sh
# Checks that a release launcher is portable: it names no library but libc
# and libcurl, exports none of the libraries linked into it, carries no symbol
# table, and runs (its --help needs no data folder and no network). Given a
# program linked the same way, it also checks that exceptions work there.
set -u
exe=${1:?usage: check-release.sh <launcher> [exceptions-program]}
exceptions=${2:-}
status=0
problem() { echo "check-release: $*" >&2; status=1; }

needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libcurl.so.4 " ] || problem "NEEDED is '$needed', expected only libc.so.6 and libcurl.so.4"

exported=$(nm -D --defined-only "$exe" | awk '{print $3}' |
  grep -E '^(EVP_|OPENSSL_|CRYPTO_|ERR_|archive_|unz|inflate|deflate|gz|_ZNS|_ZSt|__cxa_|_Unwind_)' | head -5)
[ -z "$exported" ] || problem "exports symbols of its static libraries: $exported"

readelf -S "$exe" | grep -q '\.symtab' && problem "not stripped"

err=$(mktemp)
trap 'rm -f "$err"' EXIT
if ! "$exe" --help 2>"$err" >/dev/null; then
  problem "--help failed: $(cat "$err")"
elif ! head -n 1 "$err" | grep -q '^Usage of '; then
  problem "--help printed no usage: $(head -n 3 "$err")"
fi

if [ -n "$exceptions" ]; then
  # The same linking without libcurl: libc alone.
  needed=$(readelf -d "$exceptions" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || problem "$exceptions: NEEDED is '$needed', expected only libc.so.6"
  "$exceptions" >/dev/null || problem "exceptions fail when linked as the release is"
fi

[ $status -eq 0 ] && echo "check-release: $exe is portable"
exit $status
