// velkor_partition: the layout, its report, and the commands that have the
// kernel write it.
#include "disktools/partition/partition.h"

#include "frame/kernel.h"
#include "frame/text.h"

static constexpr i32 EXIT_OK = 0;
static constexpr i32 EXIT_FAIL = 1;

// Appends a string or a decimal number to a command being assembled and
// returns the new length.
[[nodiscard]] static u64 cmd_put(char* cmd, u64 len, const char* s) {
  return len + disk::strcpy(cmd + len, s);
}

[[nodiscard]] static u64 cmd_put_u64(char* cmd, u64 len, u64 value) {
  return len + disk::render_u64(value, cmd + len);
}

// "gpt_mkpart <slot> <first> <last> <type>\n"
[[nodiscard]] static u64 mkpart_cmd(char* cmd, const char* slot, u64 first, u64 last,
                                   const char* type) {
  u64 n = cmd_put(cmd, 0, "gpt_mkpart ");
  n = cmd_put(cmd, n, slot);
  n = cmd_put(cmd, n, " ");
  n = cmd_put_u64(cmd, n, first);
  n = cmd_put(cmd, n, " ");
  n = cmd_put_u64(cmd, n, last);
  n = cmd_put(cmd, n, " ");
  n = cmd_put(cmd, n, type);
  return cmd_put(cmd, n, "\n");
}

// One command, one write; a negative result is the kernel's refusal.
[[nodiscard]] static i32 send(i32 ctl, const char* cmd, u64 len, const char* failure) {
  if (kern::write(ctl, cmd, len) >= 0) return 0;
  write_str(kern::STDERR, failure);
  return -1;
}

static void print_layout(const char* dev, u64 total, u64 esp_last, u64 root_first,
                         u64 root_last) {
  write_str(kern::STDOUT, "velkor_partition: target ");
  write_str(kern::STDOUT, dev);
  write_str(kern::STDOUT, "\n  total sectors=");
  write_dec_u64(kern::STDOUT, total);
  write_str(kern::STDOUT, "\n  ESP   LBA ");
  write_dec_u64(kern::STDOUT, ESP_FIRST_LBA);
  write_str(kern::STDOUT, "..");
  write_dec_u64(kern::STDOUT, esp_last);
  write_str(kern::STDOUT, "\n  root  LBA ");
  write_dec_u64(kern::STDOUT, root_first);
  write_str(kern::STDOUT, "..");
  write_dec_u64(kern::STDOUT, root_last);
  write_str(kern::STDOUT, "\n");
}

i32 part_run(const char* dev, u64 esp_mb) {
  if (esp_mb == 0) esp_mb = DEFAULT_ESP_MB;
  char ctl_path[PART_CTL_PATH_CAP];
  if (!disk::dev_path_fits(dev, disk::SIZE_SUFFIX, disk::SIZE_PATH_CAP) ||
      disk::build_ctl_path(dev, ctl_path, sizeof ctl_path) < 0) {
    write_str(kern::STDERR, "velkor_partition: device path too long: ");
    write_str(kern::STDERR, dev);
    write_str(kern::STDERR, "\n");
    return EXIT_FAIL;
  }

  u64 bytes = disk::read_dev_size(dev);
  if (bytes == 0) {
    write_str(kern::STDERR, "velkor_partition: cannot read device size for ");
    write_str(kern::STDERR, dev);
    write_str(kern::STDERR, "\n");
    return EXIT_FAIL;
  }
  u64 total = bytes / disk::SECTOR_BYTES;
  if (total < PART_MIN_SECTORS) {
    write_str(kern::STDERR, "velkor_partition: disk too small (need >32 MiB)\n");
    return EXIT_FAIL;
  }

  // An absurd esp_mb makes these wrap; such a layout is refused below.
  u64 esp_last = ESP_FIRST_LBA + esp_mb * SECTORS_PER_MIB - 1;
  u64 root_first = esp_last + 1;
  u64 root_last = total - 1 - BACKUP_GPT_SECTORS;
  print_layout(dev, total, esp_last, root_first, root_last);

  // The root partition must hold at least one sector after the ESP. The
  // test is written so that no product can overflow: root_last is at
  // least ESP_FIRST_LBA here, by the size test above.
  if (esp_mb > (root_last - ESP_FIRST_LBA) / SECTORS_PER_MIB) {
    write_str(kern::STDERR, "velkor_partition: disk too small for a ");
    write_dec_u64(kern::STDERR, esp_mb);
    write_str(kern::STDERR, " MiB ESP and a root partition\n");
    return EXIT_FAIL;
  }

  i32 ctl = kern::open_write(ctl_path);
  if (ctl < 0) {
    write_str(kern::STDERR, "velkor_partition: cannot open ");
    write_str(kern::STDERR, ctl_path);
    write_str(kern::STDERR, "\n");
    return EXIT_FAIL;
  }
  char cmd[PART_CMD_CAP];
  u64 n = cmd_put(cmd, 0, "gpt_init\n");
  i32 rc = send(ctl, cmd, n, "velkor_partition: gpt_init failed\n");
  if (rc == 0) {
    n = mkpart_cmd(cmd, "0", ESP_FIRST_LBA, esp_last, "esp");
    rc = send(ctl, cmd, n, "velkor_partition: gpt_mkpart ESP failed\n");
  }
  if (rc == 0) {
    n = mkpart_cmd(cmd, "1", root_first, root_last, "linux");
    rc = send(ctl, cmd, n, "velkor_partition: gpt_mkpart root failed\n");
  }
  if (rc == 0) {
    n = cmd_put(cmd, 0, "rescan\n");
    rc = send(ctl, cmd, n, "velkor_partition: rescan failed\n");
  }
  kern::close(ctl);
  if (rc != 0) return EXIT_FAIL;

  write_str(kern::STDOUT, "velkor_partition: OK \xE2\x80\x94 ");
  write_str(kern::STDOUT, dev);
  write_str(kern::STDOUT, "p1 (ESP) + ");
  write_str(kern::STDOUT, dev);
  write_str(kern::STDOUT, "p2 (rootfs) ready\n");
  return EXIT_OK;
}
