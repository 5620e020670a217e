# Demo part: the installer's disk tools on a 1 GiB sparse disk image.
# Partition it, format the ESP as FAT and the root partition as ext4, then
# copy a small FAT image onto the ESP, and let the host's tools judge the
# result. Then what the tools refuse: a partition the table does not hold,
# and an offset that is no decimal number; the disk stays as it was.
echo
echo "== disk tools: preparing a disk image the way the installer does"
PATH="$PATH:/usr/sbin:/sbin"
disk=/tmp/velkor-disk.img
rm -f "$disk" /tmp/velkor-boot.img
truncate -s 1G "$disk"
truncate -s 4M /tmp/velkor-boot.img
step velkor_partition "$disk"
step fmt_fat "${disk}p1"
step fmt_ext4 "${disk}p2"
step fmt_fat /tmp/velkor-boot.img
step blk_copy /tmp/velkor-boot.img "${disk}p1"
step sfdisk -l "$disk"
step sgdisk -v "$disk"
# The ESP is LBA 2048..67583; the root partition LBA 67584..2097118.
step sh -c "dd if=$disk of=/tmp/velkor-esp.img bs=512 skip=2048 count=65536 status=none && fsck.fat -n /tmp/velkor-esp.img"
step sh -c "dd if=$disk of=/tmp/velkor-root.img bs=1M iflag=skip_bytes,count_bytes skip=34603008 count=1039121920 conv=sparse status=none && e2fsck -fn /tmp/velkor-root.img 2>&1"
sha256sum "$disk" > /tmp/velkor-disk.sha256
step blk_copy /tmp/velkor-boot.img "${disk}p3"
step blk_copy /tmp/velkor-boot.img "$disk" 0x100000
step sha256sum -c /tmp/velkor-disk.sha256
