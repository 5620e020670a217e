// A process that rewrites installed.json over and over, through the real
// kernel layer, killed with SIGKILL at random moments: after every kill
// the database is one of the two documents it alternates between, whole,
// never anything else.
//
// It runs in the sandbox (tools/sandbox), whose /var/lib/orp is a fresh
// directory of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/orp_tables.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "tests/support/capture.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// A package with enough files to make the document about 100 KiB, so
// that writing it takes a while.
struct BigPackage {
  std::string text;
  std::vector<Span> paths;
  BigPackage() {
    for (int i = 0; i < 1000; ++i) {
      std::string path = "usr/share/big/" + std::to_string(i) + "/" + std::string(80, 'f');
      paths.push_back({static_cast<u32>(text.size()), static_cast<u32>(path.size())});
      text += path;
    }
  }
  FileList list() const { return {text.data(), paths.data(), paths.size()}; }
};

bool has_big() {
  for (u64 i = 0; i < inst_table.count; ++i) {
    const Span& s = inst_table.rows[i].name;
    if (std::string(inst_table.text + s.off, s.len) == "big") return true;
  }
  return false;
}

// Adds the big package when it is missing, removes it when it is there.
i32 toggle(const BigPackage& big) {
  if (load_installed(&inst_table) != 0) return -1;
  if (has_big()) return installed_rewrite_with_removed(inst_table, "big", &inst_doc);
  return installed_rewrite_with_added(inst_table, "big", "1.0", "#distro", 0, big.list());
}

}  // namespace

TEST(InstalledWriterKilled, DatabaseIsAlwaysTheOldOrTheNewDocument) {
  ASSERT_TRUE(std::filesystem::is_directory(INSTALLED_DIR)) << "run this test in tools/sandbox";
  const BigPackage big;
  write_file(INSTALLED_PATH, "{}");
  ASSERT_EQ(load_installed(&inst_table), 0);
  const Span base_path{0, 8};
  ASSERT_EQ(installed_rewrite_with_added(inst_table, "base", "1", "", 0, {"bin/base", &base_path, 1}), 0);
  const std::string without = read_file(INSTALLED_PATH);
  ASSERT_EQ(toggle(big), 0);
  const std::string with = read_file(INSTALLED_PATH);
  ASSERT_EQ(toggle(big), 0);
  ASSERT_EQ(read_file(INSTALLED_PATH), without);
  ASSERT_GT(with.size(), 100000u);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int kills = 0;
  int in_rewrite = 0;  // kills that left a temporary file: the rewrite was under way
  int mid_write = 0;   // ... holding only part of the document
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (kills < 3000 && mid_write < 20 && std::chrono::steady_clock::now() < deadline) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Rewrites until killed (or, should the parent be gone, for a while).
      for (int i = 0; i < 200000; ++i) {
        if (toggle(big) != 0) _exit(1);
      }
      _exit(0);
    }
    usleep(static_cast<useconds_t>(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriting process failed or ended on its own";
    ++kills;

    std::string doc = read_file(INSTALLED_PATH);
    ASSERT_TRUE(doc == without || doc == with) << "after kill " << kills << ": " << doc.size() << " bytes";
    ASSERT_EQ(load_installed(&inst_table), 0);
    if (std::filesystem::exists(INSTALLED_TMP_PATH)) {
      ++in_rewrite;
      std::string part = read_file(INSTALLED_TMP_PATH);
      if (part != without && part != with) ++mid_write;
    }
  }
  std::printf("%d kills, %d during a rewrite, %d in the middle of writing the document\n", kills, in_rewrite,
              mid_write);
  // Without a kill inside a rewrite the test would have proved nothing.
  EXPECT_GT(in_rewrite, 0);
}
