#include "pelk/spool_salvage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/sqlite.h"

namespace pelk {
namespace fs = std::filesystem;
namespace {

// Reading the rows through SQLite. Every failure here only means that
// SQLite cannot read that part, so it is caught and the page scan fills in.

/// One row as read, with its flag.
struct Found {
  StoredRow row;
  bool delivered = false;
};

constexpr std::array<std::string_view, 6> kColumns = {"id",         "from_id",     "body",
                                                      "created_at", "ttl_seconds", "delivered"};

// The flag as pelk reads it: pending is delivered = 0, and nothing else.
constexpr std::string_view kSelectAll =
    "SELECT id, from_id, body, CAST(created_at AS INTEGER), CAST(ttl_seconds AS INTEGER),"
    " coalesce(delivered = 0, 0) FROM messages ORDER BY id";
constexpr std::string_view kSelectOne =
    "SELECT id, from_id, body, CAST(created_at AS INTEGER), CAST(ttl_seconds AS INTEGER),"
    " coalesce(delivered = 0, 0) FROM messages WHERE id = ?1";

Found found_row(const platform::Statement& select) {
  return Found{.row = {.id = select.column_int64(0),
                       .from_id = select.column_text(1),
                       .body = select.column_text(2),
                       .created_at = select.column_int64(3),
                       .ttl_seconds = select.column_int64(4)},
               .delivered = select.column_int64(5) == 0};
}

/// Whether the page scan may take records in pelk's column order: the
/// table's schema says so, or cannot be read, or no longer names the table.
bool pelk_column_order(platform::Database& db) {
  try {
    platform::Statement info = db.prepare("PRAGMA table_info(messages)");
    std::vector<std::string> names;
    while (info.step()) names.push_back(info.column_text(1));
    if (names.empty()) return true;
    return names.size() >= kColumns.size() &&
           std::equal(kColumns.begin(), kColumns.end(), names.begin());
  } catch (const platform::SqliteError&) {
    return true;
  }
}

/// The rows SQLite reads in id order before the first failure.
void read_in_order(platform::Database& db, std::map<std::int64_t, Found>& rows) {
  try {
    platform::Statement select = db.prepare(kSelectAll);
    while (select.step()) {
      Found found = found_row(select);
      rows.insert_or_assign(found.row.id, std::move(found));
    }
  } catch (const platform::SqliteError&) {
  }
}

std::optional<Found> read_one(platform::Database& db, std::int64_t id) {
  try {
    platform::Statement select = db.prepare(kSelectOne);
    select.bind_int64(1, id);
    if (select.step()) return found_row(select);
  } catch (const platform::SqliteError&) {
  }
  return std::nullopt;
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

// The page scan. The file format is SQLite's, as its documentation of the
// database file format gives it: a 100-byte header on page 1, then b-tree
// pages; a table's rows lie in cells of its leaf pages (type 13), each a
// record whose start is on the page and whose rest, when it is long, runs
// through a chain of overflow pages.

constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderSize = 100;
constexpr char kLeafTable = 0x0d;
constexpr std::uint64_t kMostPayload = 1'000'000'000;  // SQLite's own longest value

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

/// The varint at `at`: its value and its length, or nothing when it runs
/// past the end of `bytes`.
std::optional<std::pair<std::uint64_t, std::size_t>> varint(std::string_view bytes,
                                                            std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (at + i >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    if (i == 8) return std::pair{value << 8 | byte, std::size_t{9}};
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) return std::pair{value, i + 1};
  }
  return std::nullopt;
}

/// How the pages of one file are laid out.
struct Layout {
  std::uint32_t page_size = 0;
  std::uint32_t usable = 0;  ///< the page size less the reserved bytes at each page's end
};

class Pages {
 public:
  Pages(platform::FileReader& reader, Layout layout)
      : reader_(reader),
        layout_(layout),
        count_((reader.size() + layout.page_size - 1) / layout.page_size) {}

  std::uint64_t count() const noexcept { return count_; }
  const Layout& layout() const noexcept { return layout_; }

  /// Page `number` (from 1), shorter than a page only at a cut end of file.
  std::string page(std::uint64_t number) {
    return std::string(reader_.read((number - 1) * layout_.page_size, layout_.page_size));
  }

 private:
  platform::FileReader& reader_;
  Layout layout_;
  std::uint64_t count_;
};

/// The pages of the free list, which may hold stale copies of rows. A list
/// that a spoilt page cuts short gives what was read up to there.
std::set<std::uint64_t> free_pages(Pages& pages, std::string_view header) {
  std::set<std::uint64_t> free;
  std::uint64_t trunk = big_endian(header, 32, 4);
  const std::size_t per_trunk = pages.layout().usable / 4 - 2;
  while (trunk != 0 && trunk <= pages.count() && free.insert(trunk).second) {
    const std::string bytes = pages.page(trunk);
    if (bytes.size() < 8) break;
    const std::size_t leaves = std::min<std::size_t>(big_endian(bytes, 4, 4), per_trunk);
    for (std::size_t i = 0; i < leaves && 8 + 4 * i + 4 <= bytes.size(); ++i) {
      free.insert(big_endian(bytes, 8 + 4 * i, 4));
    }
    trunk = big_endian(bytes, 0, 4);
  }
  return free;
}

/// The whole payload of a cell of `size` bytes that starts at `at` of
/// `page`, or nothing when it is cut short or its overflow chain is broken.
std::optional<std::string> payload(Pages& pages, std::string_view page, std::size_t at,
                                   std::uint64_t size) {
  const std::uint64_t usable = pages.layout().usable;
  const std::uint64_t most_local = usable - 35;
  std::uint64_t local = size;
  if (size > most_local) {
    const std::uint64_t least_local = (usable - 12) * 32 / 255 - 23;
    const std::uint64_t k = least_local + (size - least_local) % (usable - 4);
    local = k <= most_local ? k : least_local;
  }
  const bool overflows = local < size;
  if (at + local + (overflows ? 4 : 0) > page.size()) return std::nullopt;
  std::string bytes(page.substr(at, local));
  if (!overflows) return bytes;
  std::uint64_t next = big_endian(page, at + local, 4);
  std::set<std::uint64_t> seen;
  while (bytes.size() < size) {
    if (next == 0 || next > pages.count() || !seen.insert(next).second) return std::nullopt;
    const std::string overflow = pages.page(next);
    if (overflow.size() < 4) return std::nullopt;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({size - bytes.size(), usable - 4, overflow.size() - 4}));
    if (take == 0) return std::nullopt;
    bytes.append(overflow, 4, take);
    next = big_endian(overflow, 0, 4);
  }
  return bytes;
}

/// The integer of serial type `type` at `at`, or nothing for any other type.
std::optional<std::int64_t> integer(std::uint64_t type, std::string_view bytes, std::size_t at) {
  static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8};
  if (type == 8) return 0;
  if (type == 9) return 1;
  if (type < 1 || type > 6) return std::nullopt;
  const std::size_t size = kSizes[type];
  if (at + size > bytes.size()) return std::nullopt;
  std::uint64_t value = big_endian(bytes, at, size);
  // Sign-extend from the stored width.
  if (size < 8 && (value >> (size * 8 - 1)) != 0) value |= ~std::uint64_t{0} << (size * 8);
  return static_cast<std::int64_t>(value);
}

std::size_t value_size(std::uint64_t type) {
  static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) return kSizes[type];
  return type >= 12 ? static_cast<std::size_t>((type - 12) / 2) : 0;
}

/// The row in `record`, when it has the messages table's shape: an id that
/// stands for the rowid (NULL), two texts, then three integers, and perhaps
/// columns that someone added after them.
std::optional<Found> messages_row(std::int64_t rowid, std::string_view record) {
  const auto header = varint(record, 0);
  if (!header || header->first > record.size() || header->first < header->second) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> types;
  for (std::size_t at = header->second; at < header->first;) {
    const auto type = varint(record, at);
    if (!type) return std::nullopt;
    types.push_back(type->first);
    at += type->second;
  }
  if (types.size() < kColumns.size() || types[0] != 0) return std::nullopt;
  const auto is_text = [](std::uint64_t type) { return type >= 13 && type % 2 == 1; };
  if (!is_text(types[1]) || !is_text(types[2])) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(header->first);
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> numbers;
  for (std::size_t column = 1; column < kColumns.size(); ++column) {
    const std::size_t size = value_size(types[column]);
    if (at + size > record.size()) return std::nullopt;
    if (column <= 2) {
      texts.push_back(record.substr(at, size));
    } else {
      const std::optional<std::int64_t> number = integer(types[column], record, at);
      if (!number) return std::nullopt;
      numbers.push_back(*number);
    }
    at += size;
  }
  return Found{.row = {.id = rowid,
                       .from_id = std::string(texts[0]),
                       .body = std::string(texts[1]),
                       .created_at = numbers[0],
                       .ttl_seconds = numbers[1]},
               .delivered = numbers[2] != 0};
}

/// The value of sqlite_sequence's row for the messages table, when `record`
/// is that row: the highest id the table ever gave.
std::optional<std::int64_t> messages_sequence(std::string_view record) {
  constexpr std::string_view kName = "messages";
  const auto header = varint(record, 0);
  if (!header || header->first > record.size()) return std::nullopt;
  const auto name = varint(record, header->second);
  if (!name || name->first != 13 + 2 * kName.size()) return std::nullopt;
  const std::size_t types_end = header->second + name->second;
  const auto number = varint(record, types_end);
  if (!number || types_end + number->second != header->first) return std::nullopt;
  const auto at = static_cast<std::size_t>(header->first);
  if (record.substr(at, kName.size()) != kName) return std::nullopt;
  return integer(number->first, record, at + kName.size());
}

/// What the page scan found.
struct Scanned {
  std::vector<Found> rows;
  std::int64_t highest_id = 0;  ///< of every key and sequence seen, rows or not
};

/// The keys of interior table page `page`: each the highest id under a
/// child, which may be a leaf that the damage took.
void interior_keys(std::string_view page, std::size_t header_at, std::size_t usable,
                   Scanned& scanned) {
  constexpr char kInteriorTable = 0x05;
  if (page.size() < header_at + 12 || page[header_at] != kInteriorTable) return;
  const std::size_t cells = big_endian(page, header_at + 3, 2);
  const std::size_t pointers = header_at + 12;
  if (pointers + 2 * cells > std::min(usable, page.size())) return;
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t at = big_endian(page, pointers + 2 * i, 2);
    if (at < pointers + 2 * cells || at + 4 >= std::min(usable, page.size())) continue;
    if (const auto key = varint(page.substr(0, usable), at + 4)) {
      scanned.highest_id = std::max(scanned.highest_id, static_cast<std::int64_t>(key->first));
    }
  }
}

/// The messages rows in the cells of leaf page `page`, added to `scanned`.
void leaf_rows(Pages& pages, std::string_view page, std::size_t header_at, Scanned& scanned) {
  const std::uint32_t usable = pages.layout().usable;
  interior_keys(page, header_at, usable, scanned);
  if (page.size() < header_at + 8 || page[header_at] != kLeafTable) return;
  const std::size_t cells = big_endian(page, header_at + 3, 2);
  const std::size_t pointers = header_at + 8;
  if (pointers + 2 * cells > std::min<std::size_t>(usable, page.size())) return;
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t at = big_endian(page, pointers + 2 * i, 2);
    if (at < pointers + 2 * cells || at >= usable) continue;
    const auto size = varint(page, at);
    if (!size || size->first > kMostPayload) continue;
    const auto rowid = varint(page, at + size->second);
    if (!rowid) continue;
    const std::optional<std::string> record =
        payload(pages, page.substr(0, usable), at + size->second + rowid->second, size->first);
    if (!record) continue;
    if (auto row = messages_row(static_cast<std::int64_t>(rowid->first), *record)) {
      scanned.rows.push_back(std::move(*row));
    } else if (const auto sequence = messages_sequence(*record)) {
      scanned.highest_id = std::max(scanned.highest_id, *sequence);
    }
  }
}

/// Every messages row on the leaf pages of `pages` that are not free.
Scanned scan(Pages& pages, const std::set<std::uint64_t>& free) {
  Scanned scanned;
  for (std::uint64_t number = 1; number <= pages.count(); ++number) {
    if (free.contains(number)) continue;
    const std::string page = pages.page(number);
    leaf_rows(pages, page, number == 1 ? kHeaderSize : 0, scanned);
  }
  return scanned;
}

/// The page size the header gives, or nothing when it gives none that SQLite
/// would take.
std::optional<Layout> header_layout(std::string_view header) {
  if (header.size() < kHeaderSize || !header.starts_with(kMagic)) return std::nullopt;
  std::uint32_t size = static_cast<std::uint32_t>(big_endian(header, 16, 2));
  if (size == 1) size = 65536;
  const auto reserved = static_cast<unsigned char>(header[20]);
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0 || size - reserved < 480) {
    return std::nullopt;
  }
  return Layout{.page_size = size, .usable = size - reserved};
}

/// The rows that the page scan finds in `file`. With a header that gives no
/// page size, every size SQLite allows is tried, and the one that finds
/// most rows wins; a wrong size finds hardly any.
Scanned scan_pages(const fs::path& file) {
  Scanned best;
  platform::search_file(file, [&](platform::FileReader& reader) {
    const std::string header(reader.read(0, kHeaderSize));
    const std::optional<Layout> given = header_layout(header);
    if (given) {
      // Text in UTF-16 would need converting; pelk's spools are UTF-8.
      const std::uint64_t encoding = big_endian(header, 56, 4);
      if (encoding != 1 && encoding != 0) return;
      Pages pages(reader, *given);
      best = scan(pages, free_pages(pages, header));
      return;
    }
    for (std::uint32_t size = 512; size <= 65536; size *= 2) {
      Pages pages(reader, Layout{.page_size = size, .usable = size});
      Scanned scanned = scan(pages, {});
      if (scanned.rows.size() > best.rows.size()) best = std::move(scanned);
    }
  });
  return best;
}

/// Whether a write-ahead log beside `file` may hold newer pages than the
/// file itself, so that its pages must not be read directly.
bool has_log(const fs::path& file) {
  fs::path log = file;
  log += "-wal";
  const std::optional<platform::FileStamp> stamp = platform::file_stamp(log);
  return stamp && stamp->size > 0;
}

}  // namespace

Readable read_malformed_spool(const fs::path& file) {
  std::optional<platform::Database> db;
  try {
    db.emplace(file);
  } catch (const platform::SqliteError&) {
  }
  std::map<std::int64_t, Found> sure;
  std::int64_t highest = 0;
  bool scan_allowed = !has_log(file);
  if (db) {
    read_in_order(*db, sure);
    highest = sequence(*db);
    scan_allowed = scan_allowed && pelk_column_order(*db);
  }

  std::map<std::int64_t, Found> scanned;
  if (scan_allowed) {
    Scanned scanned_pages = scan_pages(file);
    highest = std::max(highest, scanned_pages.highest_id);
    for (Found& found : scanned_pages.rows) {
      highest = std::max(highest, found.row.id);
      const auto [it, fresh] = scanned.try_emplace(found.row.id, found);
      if (!fresh) it->second.delivered = it->second.delivered || found.delivered;
    }
  }

  Readable readable;
  for (auto& [id, found] : scanned) {
    if (found.delivered || sure.contains(id)) continue;
    // SQLite's own copy, where it can still reach the row, says what holds.
    std::optional<Found> checked = db ? read_one(*db, id) : std::nullopt;
    sure.emplace(id, checked ? std::move(*checked) : std::move(found));
  }
  for (auto& [id, found] : sure) {
    highest = std::max(highest, id);
    if (!found.delivered) readable.pending.push_back(std::move(found.row));
  }
  readable.highest_id = highest;
  return readable;
}

}  // namespace pelk
