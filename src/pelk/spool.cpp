#include "pelk/spool.h"

#include <chrono>

namespace pelk {
namespace {

// The very text that every other user of the spool creates the table with,
// so the stored schema reads the same whoever created it first.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";
static_assert(kCreateTable.size() == 306);

// Delivered rows stay in the table, so without an index every drain would
// read the whole history.
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(delivered, id)";

constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages"
    " WHERE delivered = 0 AND (ttl_seconds = 0 OR created_at + ttl_seconds > ?1)"
    " ORDER BY id";

constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

Spool::Spool(const std::filesystem::path& file) : db_(file) {
  platform::execute(db_, kCreateTable);
  platform::execute(db_, kCreateIndex);
}

void Spool::visit_pending(std::int64_t now,
                          const std::function<bool(std::int64_t, const Message&)>& visit) {
  platform::Statement select = db_.prepare(kSelectPending);
  select.expect_parameter_count(1);
  select.bind_int64(1, now);
  while (select.step()) {
    const Message message{.sender = select.column_text(1), .body = select.column_text(2)};
    if (!visit(select.column_int64(0), message)) break;
  }
}

void Spool::mark_delivered(std::int64_t id) {
  platform::Statement update = db_.prepare(kMarkDelivered);
  update.expect_parameter_count(1);
  update.bind_int64(1, id);
  update.step();
}

void Spool::add(const Message& message, std::int64_t now) {
  platform::Statement insert = db_.prepare(kInsert);
  insert.expect_parameter_count(4);
  insert.bind_text(1, message.sender);
  insert.bind_text(2, message.body);
  insert.bind_int64(3, now);
  insert.bind_int64(4, 0);
  insert.step();
}

Transaction::Transaction(platform::Database& db) : db_(db) {
  platform::execute(db_, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    platform::execute(db_, "ROLLBACK");
  } catch (...) {
    // SQLite rolls back by itself when the connection closes; nothing is lost.
  }
}

void Transaction::commit() {
  platform::execute(db_, "COMMIT");
  open_ = false;
}

std::int64_t unix_seconds() {
  // Since C++20 the system clock's epoch is the Unix epoch everywhere.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace pelk
