#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/sqlite.hpp"
#include "work/work_graph.hpp"

namespace qorvane::work {

/// The use of a project's database by one thread, for as long as this object lives. The connection
/// is kept between uses, and uses nest. Database failures arrive as WorkGraphError.
class GraphStore {
 public:
  explicit GraphStore(const Path& cwd);

  /// No rows when the project has no database.
  Json::Array query(std::string_view sql, const Json::Array& parameters = {});
  /// Only inside `transaction`.
  void execute(std::string_view sql, const Json::Array& parameters = {});
  /// Adds to the item's history and marks it as changed now. Only inside `transaction`.
  void record(const std::string& work_id, std::string_view event, Json detail = Json::object());

  /// Runs `work` in an immediate transaction, creating the database if need be, and returns its result.
  template <class Work>
  auto transaction(Work&& work) {
    if constexpr (std::is_void_v<decltype(work())>) {
      run_transaction(work);
    } else {
      std::optional<decltype(work())> result;
      run_transaction([&] { result = work(); });
      return std::move(*result);
    }
  }

 private:
  void run_transaction(const std::function<void()>& work);
  void connect();

  std::unique_lock<std::recursive_mutex> lock_;
  Path file_;
  std::shared_ptr<Database> database_;
};

/// Throws WorkGraphError when there is no such item.
WorkItem require_work(const std::string& work_id, const Path& cwd);

}  // namespace qorvane::work
