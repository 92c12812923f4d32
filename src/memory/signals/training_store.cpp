/*
 * Turns finished model exchanges into rows of an SQLite store and reads them back as counts or
 * chat transcripts. `record` builds a sample on the caller's thread and hands it to the one
 * `Writer`, whose bounded queue is emptied by a background thread that does the inserts and, now
 * and then, a prune. Failures on that path are kept as text in the tally, which `stats` reports,
 * whereas `stats`, `prune`, `purge` and `export_jsonl` work on the caller's thread and let
 * exceptions out. Each operation opens its own `Database`, so the threads share no connection.
 */
#include "memory/signals/training_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/data.hpp"
#include "base/exit.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/queue.hpp"
#include "base/sqlite.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/paths.hpp"
#include "gateway/device.hpp"

namespace qorvane::memory::training_store {
namespace {

// Holds for request and response together, 8,388,608 characters in all. The tool catalogue is
// taken out before the count.
constexpr size_t max_sample_chars = 8 << 20;
constexpr size_t queue_capacity = 64;
constexpr int64_t samples_between_prunes = 50;
constexpr int64_t prune_batch = 200;
constexpr Seconds exit_patience = 2s;

// Creates the folder and the database when they are missing, which is why the readers check
// `path_exists` first. The schema script runs at every opening, so it must stay harmless on a
// store that already has its tables.
Database open_store() {
  const Path path = db_path();
  make_dirs(path.parent_path(), 0700);
  Database store(path);
  store.script(data_text("memory/training_schema.sql"));
  return store;
}

// Recent writes may still sit in the `-wal` file and not in the main one, so the side files count
// too.
int64_t store_bytes() {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) total += file_stamp(db_path() += suffix).value_or(FileStamp()).size;
  return total;
}

/// In this order: the vacuum writes the whole database through the log, which would count double.
void release_space(Database& store) { store.script("VACUUM; PRAGMA wal_checkpoint(TRUNCATE)"); }

struct Sample {
  Json::Array columns;  ///< in the order of `insert`
  std::string catalog_hash;
  std::string catalog;
};

void insert(const Sample& sample) {
  Database store = open_store();
  // Catalogue and exchange are committed together, so a failure between the two leaves neither. OR
  // IGNORE passes over a row that would break a uniqueness rule of the schema, where a plain
  // INSERT would undo the whole transaction.
  store.transaction([&] {
    if (!sample.catalog.empty()) {
      store.execute("INSERT OR IGNORE INTO local_tool_catalogs VALUES (?, ?, ?)",
                    {sample.catalog_hash, sample.catalog, unix_time()});
    }
    store.execute(
        "INSERT OR IGNORE INTO local_interactions (interaction_id, request_id, model, request_json, response_json, "
        "usage_json, content_hash, created_at, task_kind, trajectory_id, tool_catalog_hash, cwd, device, "
        "prompt_tokens, completion_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        sample.columns);
  });
}

Json assistant_message(const gateway::ChatResult& result) {
  Json message = Json::object({{"role", "assistant"}, {"content", result.reply}});
  for (const gateway::ToolCall& call : result.tool_calls) {
    Json entry = Json::object({{"name", call.name}, {"arguments", call.arguments}});
    if (!call.extra_content.is_null()) entry.set("_extra_content", call.extra_content);
    // The slot is touched only here, so a reply without calls has no `tool_calls` key at all.
    message.slot("tool_calls").push_back(std::move(entry));
  }
  return message;
}

std::optional<Sample> build_sample(const gateway::TrainingSink& sink, const gateway::ChatResult& result,
                                   const std::string& cwd) {
  const bool silent = result.reply.empty() && result.tool_calls.empty();
  // A failed call, a reply with neither text nor tool calls, and a request without messages teach
  // nothing and are not kept.
  if (result.error || silent || sink.payload["messages"].items().empty()) return std::nullopt;
  Json request = sink.payload;
  // Taken out of the request so that the catalogue, which tends to repeat from call to call, is
  // stored apart under its hash. `insert` writes it and `export_jsonl` joins it back.
  const Json tools = request.take("tools");
  const std::string request_json = request.dump();
  const std::string response_json = assistant_message(result).dump();
  if (char_count(request_json) + char_count(response_json) > max_sample_chars) return std::nullopt;

  Sample sample;
  if (!tools.items().empty()) {
    // Sorted keys make the hash depend on the content alone: {"a":1,"b":2} and {"b":2,"a":1} give
    // one catalogue.
    sample.catalog = tools.dump({.sorted = true});
    sample.catalog_hash = sha256_hex(sample.catalog);
  }
  const Json billing = sink.billing.is_object() ? sink.billing : Json::object();
  // Values are bound by position, so a column added here needs its place in the statement of
  // `insert` too. In the content hash the NUL marks where the request ends, since "ab" + "c" and
  // "a" + "bc" would otherwise hash alike; JSON text escapes that character and so cannot contain
  // it.
  sample.columns = {replace_all(random_uuid(), "-", ""),
                    first_chars(billing["requestId"].text(), 64),
                    first_chars(or_default(sink.model, request["model"].text()), 200),
                    request_json,
                    response_json,
                    billing.dump(),
                    sha256_hex(request_json + '\0' + response_json),
                    unix_time(),
                    first_chars(request["taskKind"].text(), 40),
                    first_chars(request["trajectoryId"].text(), 64),
                    sample.catalog_hash,
                    first_chars(cwd, 512),
                    first_chars(gateway::device_name(), 80),
                    billing["promptTokens"].as_int(),
                    billing["completionTokens"].as_int()};
  return sample;
}

/// Does all the database work of capturing, on a thread that starts with the first sample.
class Writer {
 public:
  // Guarded by one lock, together with the decisions that set or clear `idle_`.
  struct Tally {
    bool started = false;
    int64_t unwritten = 0;
    int64_t dropped = 0;
    std::string error;
  };

  // Nothing is unwritten at first, so a `flush` before any sample returns at once.
  Writer() { idle_.set(); }

  bool submit(Sample sample) {
    // Held through the push and the count. The worker may pop the sample at once, but it needs
    // this lock to count down, so `unwritten` cannot drop below zero and `idle_` cannot be set for
    // a sample not yet counted.
    const auto tally = tally_.lock();
    if (!tally->started) {
      run_in_background("training-local", [this] { drain(); });
      // Registered with the thread, so a process that records nothing has no exit work. Exit is
      // held up for two seconds at most, and less when the queue is written sooner.
      at_exit([this] { wait(exit_patience); });
      tally->started = true;
    }
    if (!queue_.push(std::move(sample))) {
      ++tally->dropped;
      return false;
    }
    ++tally->unwritten;
    idle_.clear();
    return true;
  }

  void wait(Seconds timeout) const { idle_.wait_for(timeout); }
  void note(const std::exception& error) { tally_.lock()->error = first_chars(describe(error), 200); }
  Tally tally() const { return tally_.get(); }

 private:
  void drain() {
    // The count includes samples whose insert failed. If the 50th fails, its prune is skipped and
    // the next one is due at the 100th.
    for (int64_t count = 1; const auto sample = queue_.pop(); ++count) {
      try {
        insert(*sample);
        if (count % samples_between_prunes == 0) prune();
      } catch (const std::exception& error) {
        // One bad sample must not end the thread, or the queue would fill and later samples would
        // be dropped.
        note(error);
      }
      // Reached after a failure as well, since a sample that was not counted down would leave
      // `flush` waiting for its full timeout.
      if (const auto tally = tally_.lock(); --tally->unwritten == 0) idle_.set();
    }
  }

  BlockingQueue<Sample> queue_{queue_capacity};
  Locked<Tally> tally_;
  Event idle_;
};

Writer& writer() {
  static Writer instance;
  return instance;
}

/// No value for a row that is damaged.
std::optional<Json> transcript_of(const Json& row) {
  auto request = Json::try_parse(row["request_json"].str());
  auto response = Json::try_parse(row["response_json"].str());
  if (!request || !response) return std::nullopt;
  Json messages = request->take("messages");
  Json::Array& list = messages.mutable_items();
  // The prompt may be held apart from the messages. With `systemPrompt` set and messages [user],
  // the line reads system, user, assistant; a conversation that already opens with a system
  // message keeps its own.
  if (const Json& prompt = (*request)["systemPrompt"]; prompt.truthy() && messages[0]["role"] != "system") {
    list.insert(list.begin(), Json::object({{"role", "system"}, {"content", prompt}}));
  }
  list.push_back(std::move(*response));

  Json line = Json::object().set("messages", std::move(messages));
  for (const char* column : {"task_kind", "trajectory_id", "model", "created_at"}) line.set(column, row[column]);
  // A row without a catalogue finds no partner in the join, and its line then has no `tools` key.
  if (auto tools = Json::try_parse(row["tools_json"].str())) line.set("tools", std::move(*tools));
  return line;
}

/// Owner-only before the first byte, also when it replaces a file that was not.
Fd create_private_file(const Path& path) {
  make_dirs(absolute_path(path).parent_path());
  // The mode counts only when the file is created. An existing one keeps its old mode, hence the
  // `fchmod`, which comes after the truncation and before anything is written.
  Fd file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (is_file(path)) ::fchmod(file.get(), 0600);
  return file;
}

}  // namespace

Path db_path() { return foundation::account_path(foundation::AccountPath::training_local_db); }

bool record(const gateway::TrainingSink& sink, const gateway::ChatResult& result, const std::string& cwd) {
  try {
    auto sample = build_sample(sink, result, cwd);
    // Building happens on the caller's thread, so the cost of the JSON and the hashes falls there;
    // only the database work is deferred.
    return sample && writer().submit(std::move(*sample));
  } catch (const std::exception& error) {
    writer().note(error);
    return false;
  }
}

void flush(Seconds timeout) { writer().wait(timeout); }

Stats stats() {
  const Writer::Tally tally = writer().tally();
  Stats stats{.bytes = store_bytes(), .dropped = tally.dropped, .error = tally.error};
  // Returns before `open_store`, which would create the database merely to count nothing. The drop
  // count and the last error are reported even so.
  if (!path_exists(db_path())) return stats;
  Database store = open_store();
  // COUNT skips NULL, so NULLIF keeps exchanges without a trajectory from counting as one more.
  const Json totals = store.query_one(
      "SELECT COUNT(*) AS samples, COUNT(DISTINCT NULLIF(trajectory_id, '')) AS trajectories, "
      "MIN(created_at) AS oldest, MAX(created_at) AS newest FROM local_interactions");
  stats.rows = totals["samples"].as_int();
  stats.trajectories = totals["trajectories"].as_int();
  stats.oldest = totals["oldest"].to_double();
  stats.newest = totals["newest"].to_double();
  for (const Json& kind :
       store.query("SELECT task_kind, COUNT(*) AS samples FROM local_interactions GROUP BY 1 ORDER BY 2 DESC, 1")) {
    stats.by_kind.emplace_back(kind["task_kind"].str_or("(none)"), kind["samples"].as_int());
  }
  return stats;
}

int64_t prune(int64_t max_bytes) {
  int64_t deleted = 0;
  // Measured anew in each round, because the size of a batch on disk is not known beforehand. An
  // absent store measures zero and is not created here.
  while (store_bytes() > max_bytes) {
    Database store = open_store();
    const int64_t batch = store.execute(
        "DELETE FROM local_interactions WHERE rowid IN (SELECT rowid FROM local_interactions ORDER BY created_at LIMIT "
        "?)",
        {prune_batch});
    // An empty database still takes some bytes, so a limit of 0 would loop forever without this.
    // With 450 rows the rounds delete 200, 200, 50 and 0, and the result is 450.
    if (batch == 0) break;
    deleted += batch;
    // Deleted rows leave free pages inside the file. Without the vacuum the size would not fall,
    // and the loop would go on to delete everything.
    release_space(store);
  }
  return deleted;
}

int64_t purge() {
  if (!path_exists(db_path())) return 0;
  Database store = open_store();
  int64_t deleted = 0;
  store.transaction([&] {
    deleted = store.execute("DELETE FROM local_interactions");
    store.execute("DELETE FROM local_tool_catalogs");
  });
  // Outside the transaction, because SQLite refuses VACUUM within one.
  release_space(store);
  return deleted;
}

int64_t export_jsonl(const Path& target) {
  if (!path_exists(db_path())) return 0;
  Database store = open_store();
  // One row at a time: the store may be far larger than memory.
  const Json::Array ids = store.query("SELECT interaction_id FROM local_interactions ORDER BY created_at");
  const Fd file = create_private_file(target);
  int64_t written = 0;
  for (const Json& id : ids) {
    const auto line = transcript_of(
        store.query_one("SELECT sample.*, tools_json FROM local_interactions AS sample "
                        "LEFT JOIN local_tool_catalogs USING (tool_catalog_hash) WHERE interaction_id = ?",
                        {id["interaction_id"]}));
    // A damaged row is left out of the file and of the count, and the export goes on.
    if (!line) continue;
    if (!write_all(file.get(), line->dump() + "\n")) throw OsError(errno, target.native());
    ++written;
  }
  return written;
}

}  // namespace qorvane::memory::training_store
