#!/bin/sh
# The launcher's whole job against a publisher on this machine:
#   - builds quillhaven-publish, makes a demo key pair and builds launcher 2
#     with its public key and a manifest URL on 127.0.0.1;
#   - releases game version 1 (its archive, index and chunk store, the
#     manifest and its signature) and serves it with python3's static file
#     server;
#   - runs the "downloaded" launcher: it installs itself into the data folder
#     with a desktop entry, installs game 1 and starts it;
#   - releases game 2 with launcher 3, runs the installed launcher again: it
#     replaces itself with launcher 3, which patches game 1 into game 2,
#     fetching only what changed, and starts it;
#   - releases game 3 on the beta channel: the player opts in with --channel
#     beta and gets it, then goes back to game 2 with --channel default.
# HOME and XDG_DATA_HOME point into the work folder, so nothing touches the
# player's own desktop. Progress shows in a window when there is a display,
# in the terminal otherwise.
#
#   scripts/demo.sh [work-folder [build-folder]]    (default: build-demo)
#
# Given a plain build folder of this tree, the demo links its programs with
# that build's libraries instead of compiling them again.
set -eu

step() { printf '\n==> %s\n' "$*"; }
die() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$repo/build-demo}
libraries=${2:-}
# The demo clears parts of its folder on every run: never one it didn't make.
if [ -d "$work" ] && [ -n "$(ls -A "$work")" ] && [ ! -f "$work/.quillhaven-demo" ]; then
  die "$work holds other files; give the demo a new or empty folder"
fi
mkdir -p "$work"
touch "$work/.quillhaven-demo"
work=$(cd "$work" && pwd)

sh "$repo/scripts/deps.sh"

# A fresh start every time; only the CMake build folder is kept.
build=$work/build
home=$work/home
data=$home/.local/share/quillhaven
site=$work/publisher
downloads=$work/downloads
rm -rf "$home" "$site" "$downloads" "$work/game" "$work/demo.key"
mkdir -p "$home/.local/share" "$site" "$downloads"

server=""
stop_server() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; }
trap stop_server EXIT
trap 'exit 130' INT TERM

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  progress=""
else
  progress="--console"
fi

# Quiet builds; the compiler's output only when something fails.
build_target() {
  if ! cmake --build "$build" -j "$(nproc)" --target "$1" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    die "building $1 failed"
  fi
}
configure() {
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLHAVEN_TESTS=OFF \
    -DQUILLHAVEN_LIBRARIES_FROM="$libraries" "$@" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; die "configuring failed"; }
}

step "Building quillhaven-publish (in $build)"
configure
build_target quillhaven-publish
publish=$build/quillhaven-publish

step "Making the demo key pair"
key=$("$publish" keygen "$work/demo.key")
echo "public key: $key (private key: $work/demo.key)"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port

step "Building launcher 2 with that key, for $base/manifest.json"
configure -DQUILLHAVEN_MANIFEST_KEY="$key" -DQUILLHAVEN_MANIFEST_URL="$base/manifest.json" \
  -DQUILLHAVEN_LAUNCHER_VERSION=2
build_target quillhaven-launcher
cp "$build/quillhaven-launcher" "$downloads/quillhaven-launcher"

step "Building launcher 3, the next release"
configure -DQUILLHAVEN_LAUNCHER_VERSION=3
build_target quillhaven-launcher
cp "$build/quillhaven-launcher" "$work/quillhaven-launcher-3"

# A game build: an executable script that notes each start in the data
# folder (two levels above its version folder) and greets the player, and
# the game's data, which the next version leaves as it is.
head -c $((24 << 20)) /dev/urandom >"$work/world.pak"
make_game() {
  mkdir -p "$work/game/$1/data"
  cp "$work/world.pak" "$work/game/$1/data/world.pak"
  cat >"$work/game/$1/Quillhaven.x86_64" <<EOF
#!/bin/sh
data=\$(cd "\$(dirname "\$0")/../.." && pwd)
echo "Quillhaven $1 started, arguments: \$*" >>"\$data/game.log"
if [ -n "\${DISPLAY:-}\${WAYLAND_DISPLAY:-}" ] && command -v zenity >/dev/null; then
  zenity --info --title=Quillhaven --text="Quillhaven $1 is running." >/dev/null 2>&1 &
fi
EOF
  chmod 755 "$work/game/$1/Quillhaven.x86_64"
}

# The chunks' names left out of what release prints: there are many.
release() {
  version=$1
  shift
  "$publish" release "$work/game/$version" --version "$version" --os linux --base-url "$base/" \
    --key "$work/demo.key" --out "$site" "$@" >"$work/release.log" || die "releasing game $version failed"
  grep -v "^  store/" "$work/release.log"
}

step "Releasing game 1"
make_game 1
release 1
cat "$site/manifest.json"

step "Serving $site on $base"
python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port" >"$work/server.log" 2>&1 &
server=$!
python3 - "$port" <<'EOF' || die "the file server did not start (see server.log)"
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
EOF
kill -0 "$server" 2>/dev/null || die "the file server stopped (see server.log)"

# The game runs detached from the launcher: wait for its line.
wait_for_game() {
  for _ in $(seq 50); do
    tail -n 1 "$data/game.log" 2>/dev/null | grep -q "^Quillhaven $1 started" && return 0
    sleep 0.2
  done
  die "game $1 did not start (see $data/launcher.log)"
}

launcher() {
  (cd "$work" && env HOME="$home" XDG_DATA_HOME="$home/.local/share" "$@") || die "the launcher failed"
}

step "The player starts the downloaded launcher"
launcher "$downloads/quillhaven-launcher" $progress
wait_for_game 1
[ -x "$data/quillhaven-launcher" ] || die "the launcher did not install itself"
[ -f "$home/.local/share/applications/quillhaven.desktop" ] || die "no desktop entry"

step "Releasing game 2 with launcher 3"
make_game 2
release 2 --launcher-version 3 --launcher-linux "$work/quillhaven-launcher-3"

step "The player starts the installed launcher (the desktop entry runs it)"
launcher "$data/quillhaven-launcher" $progress
wait_for_game 2
grep -q "Quillhaven launcher 3 (linux)" "$data/launcher.log" || die "launcher 3 did not take over"
[ "$(cat "$data/current")" = 2 ] || die "current is not 2"
patched=$(grep -o "patching: fetching [0-9]* chunks, [0-9]* bytes" "$data/launcher.log" | tail -n 1)
[ -n "$patched" ] || die "game 2 did not come as a patch (see $data/launcher.log)"
fetched=$(echo "$patched" | cut -d' ' -f5)
archive=$(wc -c <"$site/quillhaven-2-linux.tar.gz")
echo "game 2 came as a patch: $fetched bytes of chunks fetched (and its index), where its archive is $archive bytes"

step "Releasing game 3 on the beta channel"
make_game 3
release 3 --channel beta

step "The player opts into the beta channel"
launcher "$data/quillhaven-launcher" $progress --channel beta
wait_for_game 3
[ "$(cat "$data/current")" = 3 ] || die "current is not 3"

step "The player goes back to the default channel"
launcher "$data/quillhaven-launcher" $progress --channel default
wait_for_game 2
[ "$(cat "$data/current")" = 2 ] || die "current is not 2 again"

cat <<EOF

==> Done.
The downloaded launcher (version 2) installed itself into the data folder,
wrote a desktop entry, installed game 1 and started it. Then game 2 and
launcher 3 were released; the installed launcher replaced itself with
launcher 3, which patched game 1 into game 2, fetching $fetched bytes of chunks
(and its index) where its archive holds $archive bytes, and started it.
Game 3 was released on the beta channel: the player opted in with
--channel beta and got it, then went back with --channel default to game 2,
kept from before.

  data folder:    $data
  launcher log:   $data/launcher.log
  game's log:     $data/game.log
  desktop entry:  $home/.local/share/applications/quillhaven.desktop
  publisher:      $site (served on $base while the demo ran)
EOF
