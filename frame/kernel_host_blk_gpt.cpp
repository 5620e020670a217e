// The GUID partition table of an emulated block device (UEFI 2.x, "GUID
// Partition Table (GPT) Disk Layout").
//
// The emulation writes the usual layout for 512-byte sectors:
//
//   LBA 0               protective MBR: one partition of type 0xEE
//   LBA 1               primary header
//   LBA 2 .. 33         primary entry array, 128 entries of 128 bytes
//   LBA 34 .. total-34  usable for partitions
//   LBA total-33 .. -2  backup entry array, a copy of the primary one
//   LBA total-1         backup header
//
// All fields are little-endian. GUIDs are stored as UEFI does: the first
// three groups little-endian, the last two as they are written.
#include "frame/kernel_host_blk.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kern::host {

namespace {

constexpr u64 ENTRY_COUNT = 128;
constexpr u64 ENTRY_BYTES = 128;
constexpr u64 ARRAY_BYTES = ENTRY_COUNT * ENTRY_BYTES;
constexpr u64 ARRAY_SECTORS = ARRAY_BYTES / BLK_SECTOR;
static_assert(ARRAY_BYTES % BLK_SECTOR == 0, "the entry array fills whole sectors");

constexpr u64 PRIMARY_HEADER_LBA = 1;
constexpr u64 PRIMARY_ARRAY_LBA = 2;
constexpr u64 FIRST_USABLE_LBA = PRIMARY_ARRAY_LBA + ARRAY_SECTORS;
static_assert(FIRST_USABLE_LBA == 34);
// MBR, both headers, both arrays and at least one usable sector.
constexpr u64 MIN_SECTORS = 1 + 2 * (1 + ARRAY_SECTORS) + 1;
static_assert(MIN_SECTORS == 68);

// Header fields: byte offsets in the header sector.
constexpr u64 HDR_SIGNATURE = 0;
constexpr u64 HDR_REVISION = 8;
constexpr u64 HDR_SIZE = 12;
constexpr u64 HDR_CRC = 16;
constexpr u64 HDR_MY_LBA = 24;
constexpr u64 HDR_ALTERNATE_LBA = 32;
constexpr u64 HDR_FIRST_USABLE = 40;
constexpr u64 HDR_LAST_USABLE = 48;
constexpr u64 HDR_DISK_GUID = 56;
constexpr u64 HDR_ARRAY_LBA = 72;
constexpr u64 HDR_ENTRY_COUNT = 80;
constexpr u64 HDR_ENTRY_SIZE = 84;
constexpr u64 HDR_ARRAY_CRC = 88;
constexpr u64 HEADER_BYTES = 92;
constexpr char SIGNATURE[] = "EFI PART";
constexpr u32 REVISION_1_0 = 0x00010000;

// Entry fields: byte offsets in an entry.
constexpr u64 ENT_TYPE = 0;
constexpr u64 ENT_UNIQUE = 16;
constexpr u64 ENT_FIRST = 32;
constexpr u64 ENT_LAST = 40;
constexpr u64 ENT_NAME = 56;
constexpr u64 ENT_NAME_CHARS = 36;  // UTF-16LE code units
constexpr u64 GUID_BYTES = 16;

// Protective MBR: the first partition record and the boot signature.
constexpr u64 MBR_RECORD = 446;
constexpr u64 MBR_SIGNATURE = 510;
constexpr u8 MBR_TYPE_PROTECTIVE = 0xEE;

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B
constexpr u8 TYPE_ESP[GUID_BYTES] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                     0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// 0FC63DAF-8483-4772-8E79-3D69D8477DE4
constexpr u8 TYPE_LINUX[GUID_BYTES] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                       0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// One table as read from a header and its array.
struct Gpt {
  u8 disk_guid[GUID_BYTES];
  u64 alternate_lba;
  u64 first_usable;
  u64 last_usable;
  u8 array[ARRAY_BYTES];
};

u64 get_le(const u8* p, u64 n) {
  u64 v = 0;
  for (u64 i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

void put_le(u8* p, u64 v, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    p[i] = static_cast<u8>(v);
    v >>= 8;
  }
}

// CRC-32 as in ISO 3309 / ITU-T V.42 (reflected polynomial 0xEDB88320,
// initial value and final xor all ones), the one UEFI uses.
u32 crc32(const u8* p, u64 n) {
  u32 crc = 0xFFFFFFFFu;
  for (u64 i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A random (version 4, RFC 4122 variant) GUID in UEFI byte order: the
// version sits in the high nibble of the third group, stored little-endian.
i32 random_guid(u8* g) {
  u64 got = 0;
  while (got < GUID_BYTES) {
    ssize_t n = getrandom(g + got, GUID_BYTES - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<u64>(n);
  }
  g[7] = static_cast<u8>((g[7] & 0x0F) | 0x40);
  g[8] = static_cast<u8>((g[8] & 0x3F) | 0x80);
  return 0;
}

bool guid_is_zero(const u8* g) {
  for (u64 i = 0; i < GUID_BYTES; ++i) {
    if (g[i] != 0) return false;
  }
  return true;
}

u8* entry_at(Gpt* g, u64 slot) { return g->array + slot * ENTRY_BYTES; }

bool entry_used(const u8* e) { return !guid_is_zero(e + ENT_TYPE); }

u64 sectors_of(BlkDev dev) { return dev.len / BLK_SECTOR; }

// Reads the header at `lba` and its array; false unless both are sound and
// the table fits the device.
bool gpt_read(BlkDev dev, u64 lba, Gpt* g) {
  u64 total = sectors_of(dev);
  if (lba >= total) return false;
  u8 h[BLK_SECTOR];
  if (blk_dev_read(dev, lba * BLK_SECTOR, h, sizeof h) != 0) return false;
  if (std::memcmp(h + HDR_SIGNATURE, SIGNATURE, 8) != 0) return false;
  u64 size = get_le(h + HDR_SIZE, 4);
  if (size < HEADER_BYTES || size > BLK_SECTOR) return false;
  u32 crc = static_cast<u32>(get_le(h + HDR_CRC, 4));
  put_le(h + HDR_CRC, 0, 4);
  if (crc32(h, size) != crc) return false;
  if (get_le(h + HDR_MY_LBA, 8) != lba) return false;
  // Only the usual geometry is handled: 128 entries of 128 bytes.
  if (get_le(h + HDR_ENTRY_COUNT, 4) != ENTRY_COUNT) return false;
  if (get_le(h + HDR_ENTRY_SIZE, 4) != ENTRY_BYTES) return false;
  u64 array_lba = get_le(h + HDR_ARRAY_LBA, 8);
  g->alternate_lba = get_le(h + HDR_ALTERNATE_LBA, 8);
  g->first_usable = get_le(h + HDR_FIRST_USABLE, 8);
  g->last_usable = get_le(h + HDR_LAST_USABLE, 8);
  if (g->first_usable > g->last_usable || g->last_usable >= total) return false;
  if (g->alternate_lba >= total) return false;
  if (array_lba >= total || total - array_lba < ARRAY_SECTORS) return false;
  std::memcpy(g->disk_guid, h + HDR_DISK_GUID, GUID_BYTES);
  if (blk_dev_read(dev, array_lba * BLK_SECTOR, g->array, ARRAY_BYTES) != 0) return false;
  return crc32(g->array, ARRAY_BYTES) == static_cast<u32>(get_le(h + HDR_ARRAY_CRC, 4));
}

void header_build(const Gpt& g, bool backup, u8* h) {
  std::memset(h, 0, BLK_SECTOR);
  std::memcpy(h + HDR_SIGNATURE, SIGNATURE, 8);
  put_le(h + HDR_REVISION, REVISION_1_0, 4);
  put_le(h + HDR_SIZE, HEADER_BYTES, 4);
  put_le(h + HDR_MY_LBA, backup ? g.alternate_lba : PRIMARY_HEADER_LBA, 8);
  put_le(h + HDR_ALTERNATE_LBA, backup ? PRIMARY_HEADER_LBA : g.alternate_lba, 8);
  put_le(h + HDR_FIRST_USABLE, g.first_usable, 8);
  put_le(h + HDR_LAST_USABLE, g.last_usable, 8);
  std::memcpy(h + HDR_DISK_GUID, g.disk_guid, GUID_BYTES);
  // The backup array sits right before the backup header.
  put_le(h + HDR_ARRAY_LBA, backup ? g.alternate_lba - ARRAY_SECTORS : PRIMARY_ARRAY_LBA, 8);
  put_le(h + HDR_ENTRY_COUNT, ENTRY_COUNT, 4);
  put_le(h + HDR_ENTRY_SIZE, ENTRY_BYTES, 4);
  put_le(h + HDR_ARRAY_CRC, crc32(g.array, ARRAY_BYTES), 4);
  put_le(h + HDR_CRC, crc32(h, HEADER_BYTES), 4);
}

// Writes both arrays first and then both headers, so that a header never
// names an array that is not on the disk yet.
i32 gpt_write(BlkDev dev, const Gpt& g) {
  if (g.alternate_lba < g.last_usable + 1 + ARRAY_SECTORS) return -1;
  u8 h[BLK_SECTOR];
  if (blk_dev_write(dev, PRIMARY_ARRAY_LBA * BLK_SECTOR, g.array, ARRAY_BYTES) != 0) return -1;
  if (blk_dev_write(dev, (g.alternate_lba - ARRAY_SECTORS) * BLK_SECTOR, g.array, ARRAY_BYTES) !=
      0) {
    return -1;
  }
  header_build(g, false, h);
  if (blk_dev_write(dev, PRIMARY_HEADER_LBA * BLK_SECTOR, h, sizeof h) != 0) return -1;
  header_build(g, true, h);
  return blk_dev_write(dev, g.alternate_lba * BLK_SECTOR, h, sizeof h);
}

// Stores an ASCII name as UTF-16LE.
void entry_name(u8* e, const char* name) {
  for (u64 i = 0; name[i] != 0 && i < ENT_NAME_CHARS; ++i) {
    put_le(e + ENT_NAME + 2 * i, static_cast<u8>(name[i]), 2);
  }
}

bool ranges_overlap(u64 a_first, u64 a_last, u64 b_first, u64 b_last) {
  return a_first <= b_last && b_first <= a_last;
}

}  // namespace

i32 gpt_init(BlkDev dev) {
  u64 total = sectors_of(dev);
  if (total < MIN_SECTORS) return -1;
  static Gpt g;
  std::memset(&g, 0, sizeof g);
  if (random_guid(g.disk_guid) != 0) return -1;
  g.alternate_lba = total - 1;
  g.first_usable = FIRST_USABLE_LBA;
  g.last_usable = total - 2 - ARRAY_SECTORS;

  // The protective MBR claims the whole disk (capped at what 32 bits can
  // count) from LBA 1, so that MBR-only tools see it as in use.
  u8 mbr[BLK_SECTOR] = {};
  u8* rec = mbr + MBR_RECORD;
  rec[1] = 0x00;  // CHS of the first sector: head 0, sector 2, cylinder 0
  rec[2] = 0x02;
  rec[3] = 0x00;
  rec[4] = MBR_TYPE_PROTECTIVE;
  rec[5] = 0xFF;  // CHS of the last sector: beyond what CHS can say
  rec[6] = 0xFF;
  rec[7] = 0xFF;
  put_le(rec + 8, PRIMARY_HEADER_LBA, 4);
  put_le(rec + 12, total - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : total - 1, 4);
  mbr[MBR_SIGNATURE] = 0x55;
  mbr[MBR_SIGNATURE + 1] = 0xAA;
  if (blk_dev_write(dev, 0, mbr, sizeof mbr) != 0) return -1;
  return gpt_write(dev, g);
}

i32 gpt_mkpart(BlkDev dev, u64 slot, u64 first, u64 last, GptType type) {
  static Gpt g;
  if (slot >= ENTRY_COUNT || first > last) return -1;
  if (!gpt_read(dev, PRIMARY_HEADER_LBA, &g)) return -1;
  if (first < g.first_usable || last > g.last_usable) return -1;
  if (entry_used(entry_at(&g, slot))) return -1;
  for (u64 i = 0; i < ENTRY_COUNT; ++i) {
    const u8* e = entry_at(&g, i);
    if (!entry_used(e)) continue;
    if (ranges_overlap(first, last, get_le(e + ENT_FIRST, 8), get_le(e + ENT_LAST, 8))) return -1;
  }
  u8* e = entry_at(&g, slot);
  std::memset(e, 0, ENTRY_BYTES);
  switch (type) {
    case GPT_TYPE_ESP:
      std::memcpy(e + ENT_TYPE, TYPE_ESP, GUID_BYTES);
      entry_name(e, "EFI System");
      break;
    case GPT_TYPE_LINUX:
      std::memcpy(e + ENT_TYPE, TYPE_LINUX, GUID_BYTES);
      entry_name(e, "Linux filesystem");
      break;
  }
  if (random_guid(e + ENT_UNIQUE) != 0) return -1;
  put_le(e + ENT_FIRST, first, 8);
  put_le(e + ENT_LAST, last, 8);
  return gpt_write(dev, g);
}

i32 gpt_check(BlkDev dev) {
  static Gpt primary;
  static Gpt backup;
  u8 mbr[BLK_SECTOR];
  if (blk_dev_read(dev, 0, mbr, sizeof mbr) != 0) return -1;
  if (mbr[MBR_SIGNATURE] != 0x55 || mbr[MBR_SIGNATURE + 1] != 0xAA) return -1;
  if (mbr[MBR_RECORD + 4] != MBR_TYPE_PROTECTIVE) return -1;
  if (!gpt_read(dev, PRIMARY_HEADER_LBA, &primary)) return -1;
  if (!gpt_read(dev, primary.alternate_lba, &backup)) return -1;
  if (backup.alternate_lba != PRIMARY_HEADER_LBA) return -1;
  if (std::memcmp(primary.disk_guid, backup.disk_guid, GUID_BYTES) != 0) return -1;
  if (primary.first_usable != backup.first_usable) return -1;
  if (primary.last_usable != backup.last_usable) return -1;
  if (std::memcmp(primary.array, backup.array, ARRAY_BYTES) != 0) return -1;
  for (u64 i = 0; i < ENTRY_COUNT; ++i) {
    const u8* e = entry_at(&primary, i);
    if (!entry_used(e)) continue;
    u64 first = get_le(e + ENT_FIRST, 8);
    u64 last = get_le(e + ENT_LAST, 8);
    if (first > last || first < primary.first_usable || last > primary.last_usable) return -1;
    for (u64 j = i + 1; j < ENTRY_COUNT; ++j) {
      const u8* f = entry_at(&primary, j);
      if (!entry_used(f)) continue;
      if (ranges_overlap(first, last, get_le(f + ENT_FIRST, 8), get_le(f + ENT_LAST, 8))) {
        return -1;
      }
    }
  }
  return 0;
}

i32 gpt_find(BlkDev dev, u64 slot, u64* first, u64* last) {
  static Gpt g;
  if (slot >= ENTRY_COUNT) return -1;
  u64 total = sectors_of(dev);
  if (total == 0) return -1;
  if (!gpt_read(dev, PRIMARY_HEADER_LBA, &g) && !gpt_read(dev, total - 1, &g)) return -1;
  const u8* e = entry_at(&g, slot);
  if (!entry_used(e)) return -1;
  u64 f = get_le(e + ENT_FIRST, 8);
  u64 l = get_le(e + ENT_LAST, 8);
  if (f > l || f < g.first_usable || l > g.last_usable) return -1;
  *first = f;
  *last = l;
  return 0;
}

}  // namespace kern::host
