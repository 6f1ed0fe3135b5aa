// What can still be read of a spool that SQLite calls malformed, before it
// is set aside: the pending messages that a new spool then carries on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelk {

/// One row of the messages table, with the values the new spool keeps.
struct StoredRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  bool operator==(const StoredRow&) const = default;
};

/// What read_malformed_spool() found.
struct Readable {
  std::vector<StoredRow> pending;  ///< rows not delivered, in id order
  /// The highest id that any row read had, delivered or not: the new spool
  /// goes on after it, so that no later message takes the id (and the saved
  /// long body, long-messages/spool-<id>.txt) of an earlier one.
  std::int64_t highest_id = 0;
};

/// The pending rows of the malformed spool `file` that can be read, from two
/// sources:
/// - SQLite itself, which reads the table in id order up to the first page
///   it cannot read, and then row by row the ids the page scan found. What
///   it reads is the truth, journals and a write-ahead log included.
/// - A scan of the file's pages, the way SQLite's own recovery reads them,
///   for the rows that SQLite can no longer reach: a leaf behind a spoilt
///   page of the tree, a file cut short, a schema page that is garbage. It
///   reads only leaf pages of a table whose records have the messages
///   table's shape, and passes over the pages of the free list, which may
///   hold stale copies of rows. It is skipped when a write-ahead log beside
///   the file holds the newer pages.
/// A row that any copy says is delivered counts as delivered: pelk only
/// ever sets the flag, so a copy that says pending is the older one. A row
/// neither source can read stays in the file that is set aside. Throws
/// std::filesystem::filesystem_error when the file cannot be read at all.
Readable read_malformed_spool(const std::filesystem::path& file);

}  // namespace pelk
