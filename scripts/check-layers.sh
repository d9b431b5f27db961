#!/bin/sh
# Fails when a file of the launcher includes a layer above its own. The
# layers, top to bottom; a file may include its own folder and those below.
set -eu
cd "$(dirname "$0")/.."
layers="app self install manifest ui platform base"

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
exit $status
