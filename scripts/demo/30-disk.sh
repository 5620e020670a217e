# Demo part: the installer's disk tools on a 64 MiB sparse disk image.
# Partition it, format the ESP as FAT and the root partition as ext4, then
# copy a small FAT image onto the ESP, and let the host's tools judge the
# result.
echo
echo "== disk tools: preparing a disk image the way the installer does"
PATH="$PATH:/usr/sbin:/sbin"
disk=/tmp/velkor-disk.img
rm -f "$disk" /tmp/velkor-boot.img
truncate -s 64M "$disk"
truncate -s 4M /tmp/velkor-boot.img
step velkor_partition "$disk"
step fmt_fat "${disk}p1"
step fmt_ext4 "${disk}p2"
step fmt_fat /tmp/velkor-boot.img
step blk_copy /tmp/velkor-boot.img "${disk}p1"
step sfdisk -l "$disk"
step sh -c "dd if=$disk of=/tmp/velkor-esp.img bs=512 skip=2048 count=65536 status=none && fsck.fat -n /tmp/velkor-esp.img"
step sh -c "dd if=$disk of=/tmp/velkor-root.img bs=512 skip=67584 count=63455 status=none && e2fsck -fn /tmp/velkor-root.img 2>&1"
