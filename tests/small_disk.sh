#!/bin/sh
# Mounts (mount FOLDER) or unmounts (unmount FOLDER) the small tmpfs that
# the Windows build's full-disk tests fill under wine. Where it cannot be
# mounted (not root), it says why and the tests skip.
set -u
folder=$2
case $1 in
  mount)
    mkdir -p "$folder"
    mountpoint -q "$folder" && exit 0
    mount -t tmpfs -o size=64k tmpfs "$folder" 2>/dev/null ||
      echo "small_disk: cannot mount a tmpfs on $folder (needs root): the full-disk tests skip"
    ;;
  unmount)
    if mountpoint -q "$folder"; then
      umount "$folder" || umount -l "$folder"
    fi
    rmdir "$folder" 2>/dev/null || true
    ;;
esac
exit 0
