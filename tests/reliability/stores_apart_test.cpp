// The spool and the inbox drain each on its own: one that cannot be read
// holds back none of the other's messages, and its own wait, untouched,
// until it is mended.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelk_home.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace reliability {
namespace {

struct Broken {
  const char* name;
  void (*spoil)(const AgentHome& home);
  void (*mend)(const AgentHome& home);
  std::string named;         ///< what stderr names, under the agent directory
  std::string still_waits;   ///< the body that waits for the mend
  std::string shown_anyway;  ///< the other store's body
};

const Broken kBroken[] = {
    {"an inbox that is a file",
     [](const AgentHome& home) {
       fs::remove_all(home.inbox());
       platform::write_file(home.inbox(), inbox_message("friend", "not an inbox"));
     },
     [](const AgentHome& home) {
       fs::remove(home.inbox());
       fs::create_directory(home.inbox());
       drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");
     },
     "inbox", "from the inbox", "from the spool"},
    {"a spool that is a directory",
     [](const AgentHome& home) {
       fs::rename(home.spool(), home.agent() / "spool.kept");
       fs::create_directory(home.spool());
     },
     [](const AgentHome& home) {
       fs::remove(home.spool());
       fs::rename(home.agent() / "spool.kept", home.spool());
     },
     "spool.db", "from the spool", "from the inbox"},
    {"a spool whose table lacks a column pelk needs",
     [](const AgentHome& home) {
       fs::rename(home.spool(), home.agent() / "spool.kept");
       platform::Database db(home.spool());
       platform::execute(db,
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL)");
     },
     [](const AgentHome& home) {
       fs::remove(home.spool());
       fs::rename(home.agent() / "spool.kept", home.spool());
     },
     "spool.db", "from the spool", "from the inbox"},
};

TEST(stores_apart, each_store_drains_while_the_other_is_broken) {
  for (const Broken& c : kBroken) {
    SCOPED_TRACE(c.name);
    const AgentHome home;
    add_pending_row(home.spool(), "friend", "from the spool");
    if (c.shown_anyway == "from the inbox") {
      drop_inbox_file(home.inbox(), "1-1.msg", "friend", "from the inbox");
    }
    c.spoil(home);

    const PelkRun check = home.hook_check();
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(bodies_shown(check), std::vector<std::string>{c.shown_anyway}) << check.err;
    EXPECT_NE(check.err.find(c.named), std::string::npos) << check.err;
    EXPECT_TRUE(platform::entry_exists(home.agent() / kHasMessages));
    // The broken store is left as it was, for its owner to mend.
    const PelkRun again = home.hook_check();
    EXPECT_EQ(again.out, "") << "shown twice";

    c.mend(home);
    const PelkRun mended = home.hook_check();
    EXPECT_EQ(bodies_shown(mended), std::vector<std::string>{c.still_waits}) << mended.err;
    EXPECT_EQ(pending_rows(home.spool()), 0u);
    EXPECT_EQ(inbox_files(home.inbox()), 0u);
  }
}

}  // namespace
}  // namespace reliability
