#!/bin/sh
# Checks that a release launcher is portable: it needs no library but glibc's
# own (libc, and libpthread and libdl, which glibc before 2.34 keeps apart),
# asks for no glibc symbol newer than 2.17, exports none of the libraries
# linked into it and no function, carries no symbol table, keeps its
# settings record, and runs (its --help needs no data folder and no
# network). Given a program linked the same way, it also checks that
# exceptions work there, thrown and caught on several threads.
set -u
exe=${1:?usage: check-release.sh <launcher> [exceptions-program]}
exceptions=${2:-}
max_glibc=2.17
status=0
problem() { echo "check-release: $*" >&2; status=1; }

# NEEDED within glibc's own libraries; the highest GLIBC_ version at most 2.17.
check_links() {
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  glibc=$(objdump -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
  echo "check-release: $1: NEEDED $needed; highest glibc symbol $glibc"
  for lib in $needed; do
    case $lib in
      libc.so.6 | libpthread.so.0 | libdl.so.2) ;;
      *) problem "$1 needs $lib, which glibc does not provide" ;;
    esac
  done
  [ "$(printf '%s\n%s\n' "$glibc" "$max_glibc" | sort -V | tail -n 1)" = "$max_glibc" ] ||
    problem "$1 needs glibc $glibc, newer than $max_glibc"
}

check_links "$exe"
exported=$(nm -D --defined-only "$exe" | awk '{print $3}' |
  grep -E '^(EVP_|OPENSSL_|CRYPTO_|ERR_|SSL_|curl_|Curl_|archive_|unz|inflate|deflate|gz|isal_|_ZNS|_ZSt|__cxa_|_Unwind_)' |
  head -5)
[ -z "$exported" ] || problem "exports symbols of its static libraries: $exported"
# An exported function takes the place of the one of the same name in every
# library the process loads, glibc's own getentropy for one.
functions=$(nm -D --defined-only "$exe" | awk '$2 ~ /^[TWi]$/ {print $3}' | head -5)
[ -z "$functions" ] || problem "exports functions: $functions"

readelf -S "$exe" | grep -q '\.symtab' && problem "not stripped"
# The publisher's check reads the launcher's version and keys from this record.
LC_ALL=C grep -q -a 'QUILLHAVEN-LAUNCHER-SETTINGS-2' "$exe" || problem "carries no launcher settings record"
echo "check-release: $exe: $(wc -c <"$exe") bytes"

err=$(mktemp)
trap 'rm -f "$err"' EXIT
if ! "$exe" --help 2>"$err" >/dev/null; then
  problem "--help failed: $(cat "$err")"
elif ! head -n 1 "$err" | grep -q '^Usage of '; then
  problem "--help printed no usage: $(head -n 3 "$err")"
fi

if [ -n "$exceptions" ]; then
  check_links "$exceptions"
  "$exceptions" >/dev/null || problem "exceptions fail when linked as the release is"
fi

[ $status -eq 0 ] && echo "check-release: $exe is portable"
exit $status
