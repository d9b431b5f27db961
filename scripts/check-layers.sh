#!/bin/sh
# Fails when a file of the launcher includes a layer above its own, or when
# a file outside the platform layer includes the operating system's headers.
# The layers, top to bottom; a file may include its own folder and those
# below.
set -eu
cd "$(dirname "$0")/.."
layers="app self install chunks archive transfer manifest ui platform base"

rank() {
    i=0
    for l in $layers; do
        [ "$l" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo 99
}

status=0
for file in launcher/*; do
    if [ -f "$file" ]; then
        echo "check-layers: $file belongs in the folder of its layer" >&2
        status=1
    fi
done
for dir in launcher/*/; do
    layer=$(basename "$dir")
    [ "$layer" = release ] && continue
    own=$(rank "$layer")
    if [ "$own" = 99 ]; then
        echo "check-layers: $dir is no layer" >&2
        status=1
        continue
    fi
    for file in "$dir"*; do
        for used in $(sed -n 's|^#include "launcher/\([a-z]*\)/.*|\1|p' "$file" | sort -u); do
            if [ "$(rank "$used")" -lt "$own" ]; then
                echo "check-layers: $file ($layer) includes launcher/$used/, a layer above it" >&2
                status=1
            fi
        done
    done
done
# The system's own headers, and the platform's private ones, belong to the
# platform layer (and the release's compatibility code) alone.
os_headers='#include <(unistd|fcntl|spawn|poll|dirent|dlfcn|pwd|signal|limits|stdlib|windows|io)\.h>|#include <sys/|#include "launcher/platform/(posix|win)\.h"'
for file in $(find launcher publish -name '*.h' -o -name '*.cpp' | sort); do
    # The platform's own interfaces are used by everyone: they name no
    # system type either.
    case "$file" in launcher/platform/posix.h | launcher/platform/win.h | launcher/platform/*.cpp | launcher/release/*) continue ;; esac
    if grep -Eq "$os_headers" "$file"; then
        echo "check-layers: $file calls the operating system itself: that is the platform layer's work" >&2
        status=1
    fi
done
exit $status
