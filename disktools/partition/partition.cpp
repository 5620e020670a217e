// velkor_partition: the layout, its report, and the commands that have the
// kernel write it.
#include "disktools/partition/partition.h"

#include "frame/exit.h"
#include "frame/kernel.h"

// "gpt_mkpart <slot> <first> <last> <type>\n" in cmd.
static void mkpart_cmd(Text* cmd, const char* slot, u64 first, u64 last, const char* type) {
  text_pieces(cmd, {"gpt_mkpart ", slot, " ", piece_dec(first), " ", piece_dec(last), " ", type, "\n"});
}

// One command, one write; a negative result is the kernel's refusal, which
// is reported as "<what> failed".
[[nodiscard]] static i32 send(i32 ctl, const Text& cmd, const char* what) {
  if (kern::write(ctl, cmd.data, cmd.len) >= 0) return 0;
  say(kern::STDERR, PART_PROG, {what, " failed"});
  return -1;
}

// The layout report, written with one write.
static void print_layout(const char* dev, u64 total, u64 esp_last, u64 root_first, u64 root_last) {
  char buf[512];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  text_pieces(&out, {PART_PROG, ": target ", dev, "\n  total sectors=", piece_dec(total), "\n  ESP   LBA ",
                     piece_dec(ESP_FIRST_LBA), "..", piece_dec(esp_last), "\n  root  LBA ", piece_dec(root_first),
                     "..", piece_dec(root_last), "\n"});
  text_flush(&out);
}

i32 part_run(const char* dev, u64 esp_mb) {
  if (esp_mb == 0) esp_mb = DEFAULT_ESP_MB;
  char ctl_path[PART_CTL_PATH_CAP];
  if (!disk::dev_path_fits(dev, disk::SIZE_SUFFIX, disk::SIZE_PATH_CAP) ||
      disk::build_ctl_path(dev, ctl_path, sizeof ctl_path) < 0) {
    say(kern::STDERR, PART_PROG, {"device path too long: ", dev});
    return EXIT_FAIL;
  }

  u64 bytes = disk::read_dev_size(dev);
  if (bytes == 0) {
    say(kern::STDERR, PART_PROG, {"cannot read device size for ", dev});
    return EXIT_FAIL;
  }
  u64 total = bytes / disk::SECTOR_BYTES;
  if (total < PART_MIN_SECTORS) {
    say(kern::STDERR, PART_PROG, {"disk too small (need >32 MiB)"});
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
    say(kern::STDERR, PART_PROG, {"disk too small for a ", piece_dec(esp_mb), " MiB ESP and a root partition"});
    return EXIT_FAIL;
  }

  i32 ctl = kern::open_write(ctl_path);
  if (ctl < 0) {
    say(kern::STDERR, PART_PROG, {"cannot open ", ctl_path});
    return EXIT_FAIL;
  }
  // Every command fits the buffer (asserted in partition.h).
  char buf[PART_CMD_CAP];
  Text cmd = text_in(buf, sizeof buf);
  text_str(&cmd, "gpt_init\n");
  i32 rc = send(ctl, cmd, "gpt_init");
  if (rc == 0) {
    cmd = text_in(buf, sizeof buf);
    mkpart_cmd(&cmd, "0", ESP_FIRST_LBA, esp_last, "esp");
    rc = send(ctl, cmd, "gpt_mkpart ESP");
  }
  if (rc == 0) {
    cmd = text_in(buf, sizeof buf);
    mkpart_cmd(&cmd, "1", root_first, root_last, "linux");
    rc = send(ctl, cmd, "gpt_mkpart root");
  }
  if (rc == 0) {
    cmd = text_in(buf, sizeof buf);
    text_str(&cmd, "rescan\n");
    rc = send(ctl, cmd, "rescan");
  }
  kern::close(ctl);
  if (rc != 0) return EXIT_FAIL;

  say(kern::STDOUT, PART_PROG, {"OK \xE2\x80\x94 ", dev, "p1 (ESP) + ", dev, "p2 (rootfs) ready"});
  return EXIT_OK;
}
