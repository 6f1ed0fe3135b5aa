// Inbox files as other programs write them: created and then written, or
// written in two pieces, while a check runs; a file that nobody may remove;
// a name as long as a file system allows. Each message is shown whole and
// once, and nothing waits behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fixture/threads.h"
#include "pelk_home.h"
#include "platform/files.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;

fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

void append(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot append to " + file.string());
}

/// A file written in place, as a writer without a rename does it: `first`
/// is on disk at once, the rest `pause` later.
struct Writer {
  const char* name;
  /// How many bytes of the file are there before the pause.
  std::size_t (*first)(const std::string& content);
  milliseconds pause;
};

constexpr Writer kWriters[] = {
    {"created, then written at once", [](const std::string&) { return std::size_t{0}; },
     milliseconds(0)},
    {"created, then written 2 ms later", [](const std::string&) { return std::size_t{0}; },
     milliseconds(2)},
    {"created, then written 10 ms later", [](const std::string&) { return std::size_t{0}; },
     milliseconds(10)},
    {"written in two pieces 0.1 s apart",
     [](const std::string& content) { return content.size() / 2; }, milliseconds(100)},
};

TEST(inbox_writers, each_message_written_in_place_is_shown_whole_and_once) {
  constexpr int kMessages = 5;
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    const AgentHome home;
    std::map<std::string, int> shown;
    const auto count = [&](const PelkRun& run) {
      EXPECT_EQ(run.status, 0) << run.err;
      for (const std::string& body : bodies_shown(run)) ++shown[body];
    };
    for (int n = 0; n < kMessages; ++n) {
      const std::string body = "message " + std::to_string(n) + " " + std::string(300, 'x');
      const std::string content = inbox_message("friend", body);
      const fs::path file = home.inbox() / ("1-" + std::to_string(n) + ".msg");
      platform::write_file(file, content.substr(0, writer.first(content)));
      // The check starts while the file is as the writer's first step left
      // it, and looks at it before the rest comes.
      PelkRun during;
      {
        fixture::Threads check;
        check.start([&] { during = home.hook_check(); });
        std::this_thread::sleep_for(writer.pause);
        append(file, content.substr(writer.first(content)));
      }
      count(during);
      shown.try_emplace(body, 0);
    }
    count(home.hook_check());
    for (const auto& [body, times] : shown) EXPECT_EQ(times, 1) << body.substr(0, 12);
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(inbox_files(home.inbox()), 0u);
    EXPECT_FALSE(platform::entry_exists(home.agent() / "inbox-unreadable"));
  }
}

// An empty file whose writer is gone goes aside once it is some seconds
// old, and a later file is shown meanwhile.
TEST(inbox_writers, a_file_left_empty_waits_and_then_goes_aside) {
  const AgentHome home;
  platform::write_file(home.inbox() / "1-0.msg", "");
  platform::write_file(home.inbox() / "1-1.msg", "__REPLY");
  drop_inbox_file(home.inbox(), "1-2.msg", "friend", "after them");
  const PelkRun first = home.hook_check();
  EXPECT_EQ(bodies_shown(first), std::vector<std::string>{"after them"}) << first.err;
  EXPECT_EQ(inbox_files(home.inbox()), 2u);
  EXPECT_TRUE(platform::entry_exists(home.agent() / kHasMessages));

  for (const char* name : {"1-0.msg", "1-1.msg"}) {
    fs::last_write_time(home.inbox() / name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(10));
  }
  const PelkRun later = home.hook_check();
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(inbox_files(home.inbox()), 0u);
  EXPECT_TRUE(platform::entry_exists(home.agent() / "inbox-unreadable" / "1-0.msg")) << later.err;
  EXPECT_TRUE(platform::entry_exists(home.agent() / "inbox-unreadable" / "1-1.msg")) << later.err;
}

#ifndef _WIN32
/// Keeps the files of `dir` from being removed while it lives: its mode
/// 0555 for a user, and for root, whom no mode stops, pelk is run as nobody
/// through setpriv in a home that nobody owns.
class Unremovable {
 public:
  Unremovable(const AgentHome& home, fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() == 0) {
      for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        chown_or_throw(entry.path());
      }
      chown_or_throw(home.path());
      prefix_ = {"--reuid=65534", "--regid=65534", "--clear-groups", platform::to_utf8(pelk())};
    }
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  }
  ~Unremovable() { restore(); }
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;

  void restore() noexcept {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
  }

  PelkRun hook_check(const AgentHome& home) const {
    if (prefix_.empty()) return home.hook_check();
    std::vector<std::string> args = prefix_;
    args.push_back("hook-check");
    return home.run(
        {.program = "/usr/bin/setpriv", .args = args, .input = R"({"session_id":"session"})"});
  }

 private:
  static void chown_or_throw(const fs::path& path) {
    if (::lchown(path.c_str(), 65534, 65534) != 0) {
      throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
  }

  fs::path dir_;
  std::vector<std::string> prefix_;
};
#endif

// A drop box that others own, or an inbox of mode 555: the file can be read
// but not removed. It is shown once, and removed unseen once it can be.
TEST(inbox_files, one_that_cannot_be_removed_is_shown_once) {
#ifdef _WIN32
  GTEST_SKIP() << "a directory's read-only attribute does not keep its files on Windows";
#else
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "root removes any file, and there is no setpriv to run pelk as nobody";
  }
  const AgentHome home;
  drop_inbox_file(home.inbox(), "1-1.msg", "friend", "stays in the inbox");
  fs::last_write_time(home.inbox() / "1-1.msg",
                      fs::file_time_type::clock::now() - std::chrono::seconds(10));
  Unremovable keep(home, home.inbox());

  const PelkRun first = keep.hook_check(home);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(bodies_shown(first), std::vector<std::string>{"stays in the inbox"}) << first.err;
  EXPECT_NE(first.err.find("cannot remove"), std::string::npos) << first.err;
  for (int n = 0; n < 2; ++n) {
    const PelkRun again = keep.hook_check(home);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "") << "shown again";
    EXPECT_EQ(again.err, "");
  }
  EXPECT_EQ(inbox_files(home.inbox()), 1u);

  keep.restore();
  const PelkRun mended = keep.hook_check(home);
  EXPECT_EQ(mended.out, "") << "shown again";
  EXPECT_EQ(inbox_files(home.inbox()), 0u) << mended.err;
#endif
}

// The name of an inbox file may be as long as the file system allows. The
// names pelk derives from it (the saved whole body of a message too long
// for a reply, under a temporary name first) must still fit, or every
// check fails on it and every file after it waits.
TEST(inbox_files, a_long_name_with_a_body_too_long_for_a_reply_drains) {
  const AgentHome home;
  const std::string name = "1-" + std::string(244, 'n') + ".msg";
  ASSERT_EQ(name.size(), 250u);
  const std::string body = "long " + std::string(30'000, 'b');
  // Written in place: a temporary name beside it would be longer still.
  platform::write_file(home.inbox() / name, inbox_message("friend", body));
  fs::last_write_time(home.inbox() / name,
                      fs::file_time_type::clock::now() - std::chrono::seconds(10));
  drop_inbox_file(home.inbox(), "2-2.msg", "friend", "behind it");

  const PelkRun first = home.hook_check();
  EXPECT_EQ(first.status, 0);
  const std::vector<Shown> shown = shown_messages(first.out);
  ASSERT_EQ(shown.size(), 1u) << first.err;
  EXPECT_TRUE(shown[0].truncated);
  EXPECT_TRUE(body.starts_with(shown[0].body));
  EXPECT_EQ(platform::read_file(utf8_path(shown[0].file)), body);
  EXPECT_LE(fs::path(utf8_path(shown[0].file)).filename().string().size(), 255u);

  const PelkRun second = home.hook_check();
  EXPECT_EQ(bodies_shown(second), std::vector<std::string>{"behind it"}) << second.err;
  EXPECT_EQ(inbox_files(home.inbox()), 0u);
}

}  // namespace
}  // namespace reliability
