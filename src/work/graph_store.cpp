/*
 * Gives access to a project's work graph in SQLite through one connection shared by the whole
 * process. A `GraphStore` takes the connection's lock before it looks at the file, then reuses or
 * replaces the cached connection. Reading never creates the database; `run_transaction` does so on
 * the first write. Database and system errors leave as WorkGraphError naming the trouble.
 */
#include "work/graph_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/data.hpp"
#include "base/exit.hpp"
#include "base/text.hpp"
#include "foundation/project.hpp"

namespace qorvane::work {
namespace {

constexpr Seconds setup_patience = 10s;

struct Connection {
  Path file;
  // Tells a file put in place of the old one from the file that was opened, though the path is the
  // same.
  uint64_t inode = 0;
  std::shared_ptr<Database> database;
};
// Recursive, so a thread that already holds a store can make another without blocking itself.
std::recursive_mutex connection_mutex;
Connection last_connection;

/// The failure as a user can act on it: which file, and what is wrong with it.
WorkGraphError graph_error(const Path& file, const DatabaseError& error) {
  switch (error.cause()) {
    case DatabaseError::Cause::damaged:
      return WorkGraphError(
          fmt::format("{} is unreadable or invalid ({}). Repair or remove it.", file.native(), error.what()));
    case DatabaseError::Cause::disk_full:
      return WorkGraphError(OsError(ENOSPC, file.native()).what());
    case DatabaseError::Cause::denied:
      return WorkGraphError(OsError(EACCES, file.native()).what());
    case DatabaseError::Cause::other:
      break;
  }
  return WorkGraphError(fmt::format("{}: {}", file.native(), error.what()));
}

// Other kinds of exception pass through unchanged, such as those a transaction's own work throws.
template <class Work>
auto as_graph_error(const Path& file, Work&& work) {
  try {
    return work();
  } catch (const DatabaseError& error) {
    throw graph_error(file, error);
  } catch (const OsError& error) {
    throw WorkGraphError(error.what());
  }
}

/// The change of journal does not wait for another process that is making it too, hence the retries.
void enable_write_ahead_log(Database& database) {
  for (const Deadline deadline(setup_patience);; sleep_for(5ms)) {
    try {
      database.script("PRAGMA journal_mode = WAL");
      return;
    } catch (const DatabaseError& error) {
      // Only a lock held elsewhere is worth waiting for: it is tried again every 5 ms for about
      // ten seconds, and any other error is thrown at once.
      if (deadline.expired() || !contains(error.what(), "locked")) throw;
    }
  }
}

std::shared_ptr<Database> open_database(const Path& file) {
  auto database = std::make_shared<Database>(file);
  enable_write_ahead_log(*database);
  database->script("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL");
  // SQLite reports version 0 for a file where none was ever set, which marks a database still
  // without its schema.
  if (database->query_one("PRAGMA user_version")["user_version"].as_int() == 0)
    database->transaction([&] { database->script(data_text("work/schema.sql")); });
  return database;
}

/// Closing folds the journal into the file and removes it.
void close_at_exit() {
  static std::once_flag once;
  std::call_once(once, at_exit, [] {
    // Only tries the lock, so that exit cannot hang on a thread still using a store; in that case
    // the connection is left as it is.
    if (const std::unique_lock lock(connection_mutex, std::try_to_lock); lock) last_connection = {};
  });
}

}  // namespace

GraphStore::GraphStore(const Path& cwd)
    : lock_(connection_mutex),
      file_((cwd.empty() ? current_dir() : absolute_path(cwd)) / foundation::project_dir_name / "workgraph.db") {
  as_graph_error(file_, [this] { connect(); });
}

void GraphStore::connect() {
  const std::optional<FileStamp> stamp = file_stamp(file_);
  // No file is not an error: `database_` stays empty and queries answer with no rows.
  if (!stamp) return;
  if (last_connection.file != file_ || last_connection.inode != stamp->inode) {
    // Lets go of the old connection first, so that a failed opening leaves no stale one in the
    // cache.
    last_connection = {};
    last_connection = {file_, stamp->inode, open_database(file_)};
    close_at_exit();
  }
  database_ = last_connection.database;
}

Json::Array GraphStore::query(std::string_view sql, const Json::Array& parameters) {
  return database_ ? as_graph_error(file_, [&] { return database_->query(sql, parameters); }) : Json::Array();
}

// Unlike `query`, this needs an open database, which `run_transaction` provides.
void GraphStore::execute(std::string_view sql, const Json::Array& parameters) {
  as_graph_error(file_, [&] { database_->execute(sql, parameters); });
}

// The two writes belong together but open no transaction here, so the caller has to supply it.
void GraphStore::record(const std::string& work_id, std::string_view event, Json detail) {
  const double now = unix_time();
  execute("INSERT INTO events (work_id, type, detail, at) VALUES (?, ?, ?, ?)",
          {work_id, event, std::move(detail), now});
  execute("UPDATE work_items SET updated_at = ? WHERE id = ?", {now, work_id});
}

void GraphStore::run_transaction(const std::function<void()>& work) {
  as_graph_error(file_, [&] {
    if (!database_) {
      make_dirs(file_.parent_path(), 0700);
      // Creating the empty file first fixes its mode at 0600 and refuses a symbolic link in its
      // place; `connect` then finds a file to open.
      open_file(file_, O_CREAT | O_RDONLY | O_NOFOLLOW, 0600);
      connect();
    }
    if (!database_) throw OsError(ENOENT, file_.native());
    database_->transaction(work);
  });
}

}  // namespace qorvane::work
