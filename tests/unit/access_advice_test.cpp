// The text a user gets for a spool they cannot open: who owns what, and the
// command that gives it back. The end-to-end case, with pelk run as another
// user, is in tests/reliability/malformed_stores_test.cpp.

#include "pelk/access_advice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pelk::access_advice;
using pelk::EntryAccess;
using platform::Ownership;

constexpr Ownership kMe{.user = 1000, .group = 1000, .mode = 0};

EntryAccess entry(const char* path, bool directory, std::uint32_t user, std::uint32_t group,
                  std::uint32_t mode) {
  return EntryAccess{.path = path,
                     .directory = directory,
                     .owner = {.user = user, .group = group, .mode = mode}};
}

TEST(access_advice, names_the_owner_and_the_remedy_of_what_stands_in_the_way) {
  struct Case {
    const char* name;
    std::vector<EntryAccess> entries;
    std::string advice;
  };
  const Case kCases[] = {
      {"a spool that sudo left to root",
       {entry("/h/agent", true, 1000, 1000, 0700), entry("/h/agent/spool.db", false, 0, 0, 0600)},
       R"("/h/agent/spool.db" is owned by uid 0 (root) with mode 0600, not by you (uid 1000), as a )"
       R"(command run with sudo leaves what it makes; give it back with: sudo chown 1000:1000 )"
       R"('/h/agent/spool.db')"},
      {"a directory of root's, which takes no journal",
       {entry("/h/agent", true, 0, 0, 0755), entry("/h/agent/spool.db", false, 1000, 1000, 0600)},
       R"("/h/agent" is owned by uid 0 (root) with mode 0755, not by you (uid 1000), as a command )"
       R"(run with sudo leaves what it makes; give it back with: sudo chown -R 1000:1000 )"
       R"('/h/agent')"},
      {"one's own spool, made read-only",
       {entry("/h/agent/spool.db", false, 1000, 1000, 0400)},
       R"("/h/agent/spool.db" has mode 0400, which keeps even you, its owner, from writing it; )"
       R"(open it with: chmod u+rw '/h/agent/spool.db')"},
      {"one's own directory, closed",
       {entry("/h/agent", true, 1000, 1000, 0500)},
       R"("/h/agent" has mode 0500, which keeps even you, its owner, from creating files in it; )"
       R"(open it with: chmod u+rwx '/h/agent')"},
      {"both at once, each in its own clause",
       {entry("/h/a", true, 0, 0, 0755), entry("/h/a/spool.db", false, 0, 0, 0600)},
       R"("/h/a" is owned by uid 0 (root) with mode 0755, not by you (uid 1000), as a command run )"
       R"(with sudo leaves what it makes; give it back with: sudo chown -R 1000:1000 '/h/a'; )"
       R"("/h/a/spool.db" is owned by uid 0 (root) with mode 0600, not by you (uid 1000), as a )"
       R"(command run with sudo leaves what it makes; give it back with: sudo chown 1000:1000 )"
       R"('/h/a/spool.db')"},
      // Another user's files that their mode opens to this one stand in no way.
      {"another user's, open to all", {entry("/h/agent/spool.db", false, 0, 0, 0666)}, ""},
      {"another user's, open to the group", {entry("/h/agent", true, 7, 1000, 0770)}, ""},
      {"one's own, usable", {entry("/h/agent", true, 1000, 1000, 0700)}, ""},
      // A path that a shell would expand stays one word in single quotes.
      {"a path with quotes and a dollar sign",
       {entry("/h/it's $HOME/spool.db", false, 0, 0, 0600)},
       R"("/h/it's $HOME/spool.db" is owned by uid 0 (root) with mode 0600, not by you (uid 1000), )"
       R"(as a command run with sudo leaves what it makes; give it back with: sudo chown )"
       R"(1000:1000 '/h/it'\''s $HOME/spool.db')"},
      // No command line carries a line feed: the clause says whose it is.
      {"a path with a line feed",
       {entry("/h/a\nb", false, 5, 5, 0600)},
       R"("/h/a\nb" is owned by uid 5 with mode 0600, not by you (uid 1000), as a command run with )"
       R"(sudo leaves what it makes; give it back)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access_advice(c.entries, kMe), c.advice);
  }
}

TEST(access_advice, has_nothing_to_say_to_root) {
  EXPECT_EQ(access_advice({entry("/h/spool.db", false, 1000, 1000, 0)},
                          Ownership{.user = 0, .group = 0, .mode = 0}),
            "");
}

}  // namespace
