#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

struct sqlite3;

namespace qorvane {

/// A failure of SQLite, with what lies behind it where that is one of the causes a user can act on.
class DatabaseError : public Error {
 public:
  enum class Cause { other, damaged, disk_full, denied };

  explicit DatabaseError(const std::string& message, Cause cause = Cause::other) : Error(message), cause_(cause) {}
  Cause cause() const { return cause_; }
  std::string_view kind() const override { return "DatabaseError"; }

 private:
  Cause cause_;
};

/// One SQLite connection, for one thread at a time. Values are bound, never spliced into the text.
/// Every operation throws DatabaseError.
class Database {
 public:
  /// Opens or creates the file, never through a link. Waits up to `busy_timeout` for other writers.
  explicit Database(const Path& path, Seconds busy_timeout = 10s);

  /// Runs statements that take no parameters: schemas and pragmas.
  void script(const std::string& sql);
  /// Runs one statement and returns the number of rows changed. Arrays and objects bind as JSON text.
  int64_t execute(std::string_view sql, const Json::Array& parameters = {});
  /// The rows, each an object by column name.
  Json::Array query(std::string_view sql, const Json::Array& parameters = {});
  /// The first row, or null.
  Json query_one(std::string_view sql, const Json::Array& parameters = {});
  /// Runs `work` in an immediate transaction, rolled back when it throws. An inner one joins the outer.
  void transaction(const std::function<void()>& work);

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle_;
};

}  // namespace qorvane
