# Demo part: one command builds a 256 MiB disk image from the sample
# repository (hello with its dependency and its hook, the #distro base
# files, the boot loader for the EFI system partition), then the host's
# tools look inside it without mounting anything, and orp lists the
# packages from the database the image carries. A build that fails leaves
# no image behind.
echo
echo "== velkor-image: a disk image from the sample repository"
img=/tmp/velkor.img
rm -f "$img"
step "$DEMO_SRC/tools/velkor-image" --size 256M --repo file:///tmp/sample-repo --output "$img" \
  hello distro-base boot-efi
if [ -f "$img" ]; then
  # The ESP starts at byte 1048576, the root partition at LBA 67584.
  root="$img?offset=34603008"
  step sgdisk -p "$img"
  step mdir -i "$img@@1048576" -/ -b ::/
  step debugfs -R 'ls -p /usr/bin' "$root"
  step debugfs -R 'cat /usr/bin/hello' "$root"
  step debugfs -R 'dump /var/lib/orp/installed.json /var/lib/orp/installed.json' "$root"
  step orp list
else
  echo "(no image: this build of orp cannot install yet)"
fi
step "$DEMO_SRC/tools/velkor-image" --size 256M --repo file:///tmp/sample-repo --output /tmp/broken.img \
  hello no-such-package
step ls -a /tmp
