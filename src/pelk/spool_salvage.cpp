#include "pelk/spool_salvage.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/sqlite.h"

namespace pelk {
namespace {

// Every failure here only means that SQLite cannot read that part of the
// file, so it is caught, and what was read up to it is kept.

/// One row as read, with its flag.
struct Found {
  StoredRow row;
  bool delivered = false;
};

// The flag as pelk reads it: pending is delivered = 0, and nothing else.
constexpr std::string_view kSelect =
    "SELECT id, from_id, body, CAST(created_at AS INTEGER), CAST(ttl_seconds AS INTEGER),"
    " coalesce(delivered = 0, 0) FROM messages WHERE id > ?1 ORDER BY id";

/// Adds to `rows` the rows above id `above`, in id order or, with `order`
/// " DESC", from the highest down, up to the first that SQLite cannot read.
/// A row whose numbers come out as NULL (the zeros at the end of a file cut
/// short, which SQLite takes for rows) ends the read as well: column_int64()
/// throws on it.
void read_until_failure(platform::Database& db, std::string_view order, std::int64_t above,
                        std::vector<Found>& rows) {
  try {
    platform::Statement select = db.prepare(std::string(kSelect) + std::string(order));
    select.bind_int64(1, above);
    while (select.step()) {
      rows.push_back(Found{.row = {.id = select.column_int64(0),
                                   .from_id = select.column_text(1),
                                   .body = select.column_text(2),
                                   .created_at = select.column_int64(3),
                                   .ttl_seconds = select.column_int64(4)},
                           .delivered = select.column_int64(5) == 0});
    }
  } catch (const platform::SqliteError&) {
  }
}

std::int64_t sequence(platform::Database& db) {
  try {
    platform::Statement select =
        db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
    if (select.step()) return select.column_int64(0);
  } catch (const platform::SqliteError&) {
  }
  return 0;
}

}  // namespace

Readable read_malformed_spool(const std::filesystem::path& file) {
  std::vector<Found> rows;
  std::int64_t highest = 0;
  try {
    platform::Database db(file);
    // Otherwise SQLite calls a file shorter than its header says malformed
    // as a whole; with it, it reads the pages that are there. Nothing here
    // writes.
    platform::execute(db, "PRAGMA writable_schema = ON");
    // A spoilt page stops the read in id order; the read from the other end
    // comes down to it, so that it loses only its own rows.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    read_until_failure(db, "", kLowest, rows);
    read_until_failure(db, " DESC", rows.empty() ? kLowest : rows.back().row.id, rows);
    highest = sequence(db);
  } catch (const platform::SqliteError&) {
    // Not even opened: nothing of it can be read.
  }
  std::sort(rows.begin(), rows.end(),
            [](const Found& a, const Found& b) { return a.row.id < b.row.id; });
  Readable readable;
  for (Found& found : rows) {
    highest = std::max(highest, found.row.id);
    if (!found.delivered) readable.pending.push_back(std::move(found.row));
  }
  readable.highest_id = highest;
  return readable;
}

}  // namespace pelk
