#!/bin/sh
# Checks that the Windows launcher stands alone: a PE32+ x86-64 executable
# that imports only Windows' own DLLs (no MinGW runtime DLL beside it),
# exports nothing, carries no symbol table, keeps its settings record, is at
# most 8 MB, and has its icon and version among its resources. Given a Wine
# prefix folder (made there when missing), it also runs the launcher's --help
# under Wine, which needs no data folder and no network.
set -u
exe=${1:?usage: check-windows.sh <QuillhavenLauncher.exe> [wine-prefix]}
prefix=${2:-}
max_bytes=$((8 * 1024 * 1024))
objdump=x86_64-w64-mingw32-objdump
status=0
problem() { echo "check-windows: $*" >&2; status=1; }

headers=$($objdump -p "$exe" 2>&1) || { echo "check-windows: $exe is no PE file: $headers" >&2; exit 1; }
echo "$headers" | grep -q 'file format pei-x86-64' || problem "$exe is not an x86-64 PE file"
# 020b is PE32+, the 64-bit optional header.
echo "$headers" | grep -Eq '^Magic[[:space:]]+020b' || problem "$exe is not PE32+"
echo "$headers" | grep -Eq '^Subsystem[[:space:]]+0000000[23]' || problem "$exe is not a Windows program"

# Windows' own DLLs, and the C runtime every Windows carries.
dlls=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
echo "check-windows: $exe imports $(echo $dlls)"
for dll in $dlls; do
  case $(echo "$dll" | tr '[:upper:]' '[:lower:]') in
    kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
      comctl32.dll | comdlg32.dll | shlwapi.dll | uxtheme.dll | userenv.dll | ws2_32.dll | crypt32.dll | \
      bcrypt.dll | secur32.dll | ncrypt.dll | iphlpapi.dll | dnsapi.dll | normaliz.dll | wldap32.dll | \
      ntdll.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | api-ms-win-core-*.dll) ;;
    *) problem "$exe imports $dll, which Windows does not provide" ;;
  esac
done

echo "$headers" | grep -q 'There is an export table' && problem "$exe exports functions"
[ -z "$(x86_64-w64-mingw32-nm "$exe" 2>/dev/null)" ] || problem "$exe is not stripped"
# The publisher's check reads the launcher's version and keys from this record.
LC_ALL=C grep -q -a 'QUILLHAVEN-LAUNCHER-SETTINGS-2' "$exe" || problem "$exe carries no launcher settings record"

bytes=$(wc -c <"$exe")
echo "check-windows: $exe: $bytes bytes"
[ "$bytes" -le "$max_bytes" ] || problem "$exe is $bytes bytes, more than $max_bytes"

resources=$(wrestool -l "$exe" 2>&1)
echo "$resources" | grep -q -- '--type=14 --name=1 ' || problem "$exe has no icon (group icon 1)"
echo "$resources" | grep -q -- '--type=16 ' || problem "$exe has no version resource"

if [ -n "$prefix" ]; then
  mkdir -p "$prefix"
  err=$(mktemp)
  trap 'rm -f "$err"' EXIT
  if ! WINEDEBUG=-all WINEPREFIX=$(cd "$prefix" && pwd) wine "$exe" --help 2>"$err" >/dev/null; then
    problem "--help failed under Wine: $(tail -n 3 "$err")"
  elif ! grep -q '^Usage of ' "$err"; then
    problem "--help printed no usage under Wine: $(head -n 3 "$err")"
  fi
fi

[ $status -eq 0 ] && echo "check-windows: $exe stands alone"
exit $status
