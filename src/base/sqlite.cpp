/*
 * Runs SQL over one SQLite connection and turns failures into exceptions that carry a cause.
 * `query` does the main work: it prepares a statement, binds JSON values, steps through the rows
 * and finalizes it, and `execute` and `query_one` build on it. `script` takes the simpler path
 * without parameters, which `transaction` uses for its own statements.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "base/scope.hpp"

namespace qorvane {
namespace {

/// What a user can do about the failure depends on these causes alone.
DatabaseError::Cause cause_of(sqlite3* handle, int code) {
  using Cause = DatabaseError::Cause;
  const int system_code = handle ? sqlite3_system_errno(handle) : 0;
  // Extended result codes keep the primary code in their low byte: SQLITE_READONLY_DBMOVED is
  // 1032, and 1032 & 0xff is 8, SQLITE_READONLY.
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Cause::damaged;
    case SQLITE_FULL:
      return Cause::disk_full;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Cause::denied;
    default:
      // Codes such as SQLITE_IOERR do not say why the system refused, so its errno decides.
      if (system_code == ENOSPC || system_code == EDQUOT) return Cause::disk_full;
      if (system_code == EACCES || system_code == EPERM || system_code == EROFS) return Cause::denied;
      return Cause::other;
  }
}

void check(sqlite3* handle, int code) {
  // SQLITE_DONE is how stepping ends normally, so it passes as well.
  if (code != SQLITE_OK && code != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(handle), cause_of(handle, code));
}

int bind(sqlite3_stmt* statement, int index, const Json& value) {
  if (value.is_null()) return sqlite3_bind_null(statement, index);
  if (value.is_float()) return sqlite3_bind_double(statement, index, value.as_double());
  if (value.is_int() || value.is_bool()) return sqlite3_bind_int64(statement, index, value.to_int().value_or(0));
  const std::string text = value.text();
  // SQLITE_TRANSIENT makes SQLite take its own copy, as `text` is gone when this returns, before
  // the statement is stepped.
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    default: {
      // The text is fetched before its length because the fetch may convert the value and so
      // change its byte count. Blobs come this way too.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    }
  }
}

}  // namespace

Database::Database(const Path& path, Seconds busy_timeout) : handle_(nullptr, sqlite3_close_v2) {
  // SQLite refuses a link anywhere in the path; only the file itself must not be one.
  const Path file = real_path(absolute_path(path).parent_path()) / path.filename();
  sqlite3* opened = nullptr;
  const int code = sqlite3_open_v2(file.c_str(), &opened,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // A failed open usually still yields a handle, which holds the error message and must be closed.
  // Owning it before the check does both.
  handle_.reset(opened);
  check(opened, code);
  // SQLite takes whole milliseconds: 10s / 1ms gives 10000.
  sqlite3_busy_timeout(opened, static_cast<int>(busy_timeout / 1ms));
}

void Database::script(const std::string& sql) {
  check(handle_.get(), sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, nullptr));
}

int64_t Database::execute(std::string_view sql, const Json::Array& parameters) {
  query(sql, parameters);
  return sqlite3_changes64(handle_.get());
}

Json::Array Database::query(std::string_view sql, const Json::Array& parameters) {
  sqlite3_stmt* statement = nullptr;
  check(handle_.get(),
        sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr));
  // Set before binding, so a failed bind or step also releases the statement; `check` has copied
  // the message by the time this runs.
  const ScopeExit finalize([&] { sqlite3_finalize(statement); });
  // SQLite numbers parameters from 1, hence the increment before use.
  for (int index = 0; const Json& value : parameters) check(handle_.get(), bind(statement, ++index, value));

  Json::Array rows;
  int code = 0;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    Json& row = rows.emplace_back();
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      row.set(sqlite3_column_name(statement, column), column_value(statement, column));
    }
  }
  check(handle_.get(), code);
  return rows;
}

Json Database::query_one(std::string_view sql, const Json::Array& parameters) {
  Json::Array rows = query(sql, parameters);
  return rows.empty() ? Json() : std::move(rows.front());
}

void Database::transaction(const std::function<void()>& work) {
  // Autocommit is off inside an open transaction. The work then just runs, and a throw reaches the
  // outer call, which rolls everything back.
  if (!sqlite3_get_autocommit(handle_.get())) return work();
  script("BEGIN IMMEDIATE");
  // Armed only once BEGIN has succeeded, and kept until COMMIT has, so a COMMIT that throws is
  // rolled back too.
  ScopeExit roll_back([this] { script("ROLLBACK"); });
  work();
  script("COMMIT");
  roll_back.dismiss();
}

}  // namespace qorvane
