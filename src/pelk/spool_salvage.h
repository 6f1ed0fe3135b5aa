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

/// The pending rows of the malformed spool `file` that SQLite can still
/// read, journals and a write-ahead log included: in id order up to the
/// first row it cannot read, and then from the highest id down to it, so
/// that one spoilt page loses only its own rows. A row that SQLite cannot
/// read stays in the file that is set aside, for `sqlite3 FILE .recover`.
Readable read_malformed_spool(const std::filesystem::path& file);

}  // namespace pelk
