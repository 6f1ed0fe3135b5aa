// A disk that fills while a check drains: whatever room is left, a check
// either shows its messages and commits, or shows nothing and marks
// nothing, so no message comes twice and none is lost. The home lies on a
// small tmpfs, mounted in a mount namespace of its own (unshare), which a
// user may make where the kernel allows it and which goes with its last
// process.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

namespace reliability {
namespace {

// Run in the namespace: $1 the home, to be covered by the tmpfs; $2 a copy
// of its seeded content; $3 pelk; $4 where the outputs go; $5 the bytes left
// free. Fills the tmpfs, runs a check, frees the room, and runs two more.
constexpr std::string_view kScript = R"(set -e
mount -t tmpfs -o size=2m tmpfs "$1"
cp -a "$2/." "$1/"
cat /dev/zero > "$1/filler" 2>/dev/null || true
truncate -s "-$5" "$1/filler"
for n in 1 2 3; do
  printf '{"session_id":"session"}' | "$3" hook-check > "$4/$n.out" 2> "$4/$n.err" || true
  rm -f "$1/filler"
done
)";

#ifdef __linux__
bool can_mount_tmpfs(const AgentHome& home, const fs::path& scratch) {
  const PelkRun probe =
      home.run({.program = "/usr/bin/unshare",
                .args = {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh",
                         platform::to_utf8(scratch)}});
  return probe.status == 0;
}
#endif

TEST(disk_full, a_check_on_a_full_disk_shows_no_message_twice) {
#ifndef __linux__
  GTEST_SKIP() << "needs a tmpfs in a mount namespace of its own (Linux)";
#else
  platform::TempDir work("pelk-disk-full");
  fs::create_directory(work.path() / "probe");
  {
    const AgentHome probe;
    if (!fs::exists("/usr/bin/unshare") || !can_mount_tmpfs(probe, work.path() / "probe")) {
      GTEST_SKIP() << "this machine lets no user mount a tmpfs in a namespace of its own";
    }
  }
  struct Seed {
    const char* name;
    int rows;
    bool inbox_file;
  };
  // Rows long enough that marking them and the journal take several pages,
  // with an inbox file recorded in the same transaction; and one short row,
  // whose mark changes pages that are there already, so that only the
  // COMMIT's own write to the first page would need more room.
  constexpr Seed kSeeds[] = {{"rows over pages and an inbox file", 12, true},
                             {"one short row", 1, false}};
  int with_duplicates = 0;
  for (const Seed& c : kSeeds) {
    std::vector<std::string> bodies;
    for (int n = 0; n < c.rows; ++n)
      bodies.push_back("row " + std::to_string(n) + std::string(c.rows > 1 ? 700 : 10, 'r'));
    if (c.inbox_file) bodies.push_back("from the inbox");
    for (int free_kib = 0; free_kib <= 64; free_kib += 4) {
      SCOPED_TRACE(std::string(c.name) + ", KiB free: " + std::to_string(free_kib));
      const AgentHome home;
      for (int n = 0; n < c.rows; ++n)
        add_pending_row(home.spool(), "friend", bodies[static_cast<std::size_t>(n)]);
      if (c.inbox_file) {
        drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");
        fs::last_write_time(home.inbox() / "1-1.msg",
                            fs::file_time_type::clock::now() - std::chrono::seconds(10));
      }
      const std::string tag = std::to_string(c.rows) + "-" + std::to_string(free_kib);
      const fs::path seed = work.path() / ("seed-" + tag);
      const fs::path out = work.path() / ("out-" + tag);
      fs::create_directories(out);
      fs::copy(home.path(), seed, fs::copy_options::recursive);

      const PelkRun run = home.run(
          {.program = "/usr/bin/unshare",
           .args = {"-rm", "sh", "-c", std::string(kScript), "sh", platform::to_utf8(home.path()),
                    platform::to_utf8(seed), platform::to_utf8(pelk()), platform::to_utf8(out),
                    std::to_string(free_kib * 1024)}});
      ASSERT_EQ(run.status, 0) << run.err;

      std::map<std::string, int> shown;
      std::string errors;
      for (const char* n : {"1", "2", "3"}) {
        for (const std::string& body :
             bodies_shown({0, platform::read_file(out / (std::string(n) + ".out")), ""})) {
          ++shown[body];
        }
        errors += platform::read_file(out / (std::string(n) + ".err"));
      }
      bool twice = false;
      for (const auto& [body, times] : shown) twice = twice || times > 1;
      with_duplicates += twice ? 1 : 0;
      EXPECT_FALSE(twice) << errors;
      EXPECT_EQ(shown.size(), bodies.size()) << "a message was lost: " << errors;
    }
  }
  EXPECT_EQ(with_duplicates, 0);
#endif
}

}  // namespace
}  // namespace reliability
