#!/bin/sh
# Checks that a release launcher is portable: it loads only libc and libcurl,
# exports none of the libraries linked into it, carries no symbol table, and
# runs (its --help needs no data folder and no network).
set -u
exe=${1:?usage: check-release.sh <launcher>}
status=0
problem() { echo "check-release: $*" >&2; status=1; }

# glibc's own loader may be named too: it is the executable's interpreter in
# any case, and the static unwinder and TLS code call into it.
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vx 'ld-linux-x86-64.so.2' | sort | tr '\n' ' ')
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

[ $status -eq 0 ] && echo "check-release: $exe is portable"
exit $status
