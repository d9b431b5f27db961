#!/bin/sh
# Prepares what the release links that Debian ships only as shared libraries,
# or not at all, in a folder, each kept once built:
#   sysroot/   a Debian 11 root: the release links against its glibc 2.31
#   curl/      static libcurl from Debian's source package of curl: HTTP and
#              HTTPS only, on Debian's static OpenSSL, no optional library
#   isal/      static ISA-L from Debian's source package of isa-l
# Usage: release-libs.sh <folder>
set -eu
mkdir -p "${1:?usage: release-libs.sh <folder>}"
deps=$(cd "$1" && pwd)
# One build of these libraries at a time: `make test` starts one in the
# background, and the next one waits for it, then finds them built.
exec 9>"$deps/.lock"
flock 9
scripts=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

sh "$scripts/sysroot.sh" "$deps/sysroot"

# Each library is rebuilt when the installed version of its package changes.
installed() { dpkg-query -W -f='${Version}' "$1"; }

curl_version=$(installed libcurl4-openssl-dev)
if [ "$(cat "$deps/curl/.version" 2>/dev/null)" != "$curl_version" ]; then
  echo "release-libs: building libcurl $curl_version"
  rm -rf "$deps/curl" "$deps/curl-work"
  src=$(sh "$scripts/debian-source.sh" libcurl4-openssl-dev "$deps/curl-work")
  (
    cd "$src"
    # Debian's last two patches make its GnuTLS and NSS flavours; the OpenSSL
    # flavour is built without them, as Debian builds it.
    patch -R -s -p1 <debian/patches/99_nss.patch
    patch -R -s -p1 <debian/patches/90_gnutls.patch
    autoreconf -fi >/dev/null 2>&1
    ./configure --prefix="$deps/curl" --disable-shared --enable-static --with-pic=no \
      --with-openssl --without-ca-bundle --without-ca-path --without-ca-fallback \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-websockets --disable-manual --disable-docs \
      --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets --disable-alt-svc \
      --disable-hsts --disable-doh --disable-netrc --disable-cookies --disable-mime --disable-dateparse \
      --disable-openssl-auto-load-config --disable-versioned-symbols \
      --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 \
      --without-libssh2 --without-libssh --without-librtmp --without-nghttp2 --without-nghttp3 \
      --without-ngtcp2 --without-libgsasl --without-gssapi --without-hyper --without-quiche \
      --without-msh3 >configure.out 2>&1 || { tail -n 30 configure.out >&2; exit 1; }
    make -C lib -j "$jobs" >make.out 2>&1 || { tail -n 30 make.out >&2; exit 1; }
    make -C lib install >/dev/null
    make -C include install >/dev/null
  )
  rm -rf "$deps/curl-work"
  echo "$curl_version" >"$deps/curl/.version"
fi

isal_version=$(installed libisal-dev)
if [ "$(cat "$deps/isal/.version" 2>/dev/null)" != "$isal_version" ]; then
  echo "release-libs: building ISA-L $isal_version"
  rm -rf "$deps/isal" "$deps/isal-work"
  src=$(sh "$scripts/debian-source.sh" libisal-dev "$deps/isal-work")
  (
    cd "$src"
    autoreconf -fi >/dev/null 2>&1
    ./configure --prefix="$deps/isal" --disable-shared --enable-static --with-pic=no \
      >configure.out 2>&1 || { tail -n 30 configure.out >&2; exit 1; }
    make -j "$jobs" >make.out 2>&1 || { tail -n 30 make.out >&2; exit 1; }
    make install-libLTLIBRARIES install-pkg_publishHEADERS install-nobase_pkg_publishHEADERS \
      >/dev/null 2>&1 || make install >/dev/null
  )
  rm -rf "$deps/isal-work"
  echo "$isal_version" >"$deps/isal/.version"
fi
