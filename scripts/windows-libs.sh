#!/bin/sh
# Cross-builds, from Debian's source packages, the static libraries the
# Windows launcher links, each in a folder of its own in <folder>, kept once
# built and built again when the Debian version of its package changes:
#   zlib/      zlib, for minizip
#   minizip/   minizip, on that zlib
#   curl/      libcurl: HTTP and HTTPS only, through Schannel, which takes the
#              certificates from Windows' own store; no optional library
#   archive/   libarchive: the tar reader alone is used, no optional library
#   isal/      ISA-L, assembled with nasm
#   openssl/   OpenSSL's libcrypto: SHA-256 and Ed25519, the same code as on
#              Linux
#   json/      nlohmann_json's headers, copied from the installed package
# Usage: windows-libs.sh <folder>
set -eu
mkdir -p "${1:?usage: windows-libs.sh <folder>}"
deps=$(cd "$1" && pwd)
# One build of these libraries at a time: `make test` starts one in the
# background, and the next one waits for it, then finds them built.
exec 9>"$deps/.lock"
flock 9
scripts=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
host=x86_64-w64-mingw32
export CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
# Only what the launcher calls reaches the executable.
export CFLAGS="-O2 -ffunction-sections -fdata-sections"

installed() { dpkg-query -W -f='${Version}' "$1"; }

# Runs a step with its output in a log, showing the log's tail on failure.
quiet() {
  log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "windows-libs: failed: $*" >&2; exit 1; }
}

# build <name> <binary-package>: builds <name> with build_<name>, run in the
# unpacked source of <binary-package>, unless it is built at that version.
build() {
  name=$1
  version=$(installed "$2")
  [ "$(cat "$deps/$name/.version" 2>/dev/null)" != "$version" ] || return 0
  echo "windows-libs: building $name $version"
  started=$(date +%s)
  rm -rf "${deps:?}/$name" "$deps/$name-work"
  src=$(sh "$scripts/debian-source.sh" "$2" "$deps/$name-work" any-version)
  built=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  [ "$built" = "${version#*:}" ] || [ "$built" = "$version" ] ||
    echo "windows-libs: the archive has no source of $2 $version: building $name $built"
  prefix=$deps/$name
  (
    cd "$src"
    "build_$name"
  )
  rm -rf "$deps/$name-work"
  echo "$version" >"$deps/$name/.version"
  echo "windows-libs: built $name in $(($(date +%s) - started)) s"
}

build_zlib() {
  quiet configure.out env CHOST=$host ./configure --static --prefix="$prefix"
  quiet make.out make -j "$jobs" libz.a
  quiet install.out make install
}

build_minizip() {
  # Debian's package builds contrib/minizip of zlib's tree with automake.
  [ -f configure.ac ] || cd contrib/minizip
  quiet autoreconf.out autoreconf -fi
  quiet configure.out ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    CPPFLAGS="-I$deps/zlib/include" LDFLAGS="-L$deps/zlib/lib"
  quiet make.out make -j "$jobs"
  quiet install.out make install
}

build_curl() {
  # Debian's last two patches make its GnuTLS and NSS flavours.
  patch -R -s -p1 <debian/patches/99_nss.patch
  patch -R -s -p1 <debian/patches/90_gnutls.patch
  quiet autoreconf.out autoreconf -fi
  quiet configure.out ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --with-schannel --without-openssl --without-ca-bundle --without-ca-path --without-ca-fallback \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-websockets --disable-manual --disable-docs \
    --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets --disable-alt-svc \
    --disable-hsts --disable-doh --disable-netrc --disable-cookies --disable-mime --disable-dateparse \
    --disable-versioned-symbols \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-winidn \
    --without-libssh2 --without-libssh --without-librtmp --without-nghttp2 --without-nghttp3 \
    --without-ngtcp2 --without-libgsasl --without-gssapi --without-hyper --without-quiche --without-msh3
  quiet make.out make -C lib -j "$jobs"
  quiet install.out sh -c 'make -C lib install && make -C include install'
}

build_archive() {
  # LIBARCHIVE_STATIC: its functions are not exported from the executable.
  quiet autoreconf.out autoreconf -fi
  quiet configure.out ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-bsdtar --disable-bsdcat --disable-bsdcpio --disable-acl --disable-xattr \
    --without-zlib --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
    --without-lzma --without-lzo2 --without-cng --without-mbedtls --without-nettle --without-openssl \
    --without-xml2 --without-expat CPPFLAGS=-DLIBARCHIVE_STATIC
  quiet make.out make -j "$jobs" libarchive.la
  quiet install.out make install-libLTLIBRARIES install-includeHEADERS
}

build_isal() {
  # Its configure asks for yasm; its plain makefile assembles with nasm.
  quiet make.out make -f Makefile.unx -j "$jobs" arch=mingw host_cpu=x86_64 CC="$CC" AR="$AR" \
    AS=nasm lib
  mkdir -p "$prefix/lib" "$prefix/include/isa-l"
  cp bin/isa-l.a "$prefix/lib/libisal.a"
  cp include/*.h "$prefix/include/isa-l/"
}

build_openssl() {
  # libcrypto alone, without what the launcher never asks of it; no
  # configuration file is read at start-up. The default folders, below
  # Program Files, are the ones a player can't write to.
  quiet configure.out ./Configure mingw64 \
    no-shared no-module no-tests no-legacy no-engine no-dso no-sock no-autoload-config \
    no-ssl3 no-dtls no-srp no-psk no-comp no-ct no-ocsp no-cms no-ts no-rfc3779 no-deprecated \
    no-des no-rc2 no-rc4 no-idea no-seed no-bf no-cast no-camellia no-aria no-sm2 no-sm3 no-sm4 \
    no-md4 no-mdc2 no-rmd160 no-whirlpool no-siphash no-scrypt no-ocb no-ui-console no-uplink
  quiet make.out make -j "$jobs" build_generated libcrypto.a
  mkdir -p "$prefix/lib" "$prefix/include"
  cp libcrypto.a "$prefix/lib/"
  cp -r include/openssl "$prefix/include/"
}

# Two lanes at once: most of each build is a configure script, which runs
# one command at a time. minizip needs the zlib of its own lane.
(
  build curl libcurl4-openssl-dev
  build zlib zlib1g-dev
  build minizip libminizip-dev
  build isal libisal-dev
) &
lane=$!
trap 'kill "$lane" 2>/dev/null || true' EXIT
build archive libarchive-dev
build openssl libssl-dev
wait "$lane"
trap - EXIT

json_version=$(installed nlohmann-json3-dev)
if [ "$(cat "$deps/json/.version" 2>/dev/null)" != "$json_version" ]; then
  rm -rf "$deps/json"
  mkdir -p "$deps/json/include"
  cp -r /usr/include/nlohmann "$deps/json/include/"
  echo "$json_version" >"$deps/json/.version"
fi
