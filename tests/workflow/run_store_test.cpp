#include "workflow/store/run_store.hpp"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/event.hpp"
#include "base/text.hpp"
#include "foundation/file_lock.hpp"
#include "support/crash_points.hpp"
#include "workflow/literal.hpp"
#include "workflow/store/store_file.hpp"

namespace qorvane::workflow {
namespace {

TEST(LiteralValue, Table) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"\"a b\"", "a b"},
      {"'x'", "x"},
      {"true", true},
      {"True", "True"},
      {"42", 42},
      {"-3.5", -3.5},
      {"+5", "+5"},
      {"1e3", "1e3"},
      {".5", ".5"},
      {"5.", "5."},
      {"\"", ""},
      {"  'it''s' ", "it''s"},
      {"99999999999999999999", 1e20},
  };
  for (const auto& [raw, value] : cases) {
    const Json got = literal_value(raw);
    EXPECT_EQ(got, value) << raw;
    EXPECT_EQ(got.is_float(), value.is_float()) << raw;
  }
  EXPECT_TRUE(literal_value("   ").is_null());
  EXPECT_EQ(literal_value("   ", false), Json(""));
  EXPECT_TRUE(literal_value(std::nullopt).is_null());
}

TEST(RunStore, RunsKeepTheirCheckpointsAndTheirLastEvents) {
  EXPECT_TRUE(list_runs().empty());
  EXPECT_TRUE(is_dir(".qorvane"));
  Json run = new_run("zrt", "flow.zrt", Json());
  EXPECT_THAT(run["runId"].str(), testing::MatchesRegex("zrt-[0-9a-f]{12}"));
  EXPECT_EQ(run["status"].str(), "running");
  run = checkpoint(run, "run_started", Json::object({{"path", "flow.zrt"}}));
  for (int event = 0; event < 502; ++event) run = emit(run, "step", Json::object({{"n", event}}));
  const Json stored = *load_run(run["runId"].str());
  EXPECT_EQ(stored["checkpoints"][0]["id"].str(), "cp-0001");
  EXPECT_EQ(stored["checkpoints"][0]["status"].str(), "running");
  ASSERT_EQ(stored["events"].size(), 500u);
  EXPECT_EQ(stored["events"][0]["payload"]["n"].as_int(), 2);
  EXPECT_EQ(stored["events"][499]["seq"].as_int(), 501);
  EXPECT_EQ(stored["events"][498]["seq"].as_int(), 501);
  EXPECT_FALSE(load_run("zrt-000000000000"));
  // The record passed in is never changed.
  const Json before = stored;
  emit(before, "later");
  EXPECT_EQ(before["events"].size(), 500u);
}

TEST(RunStore, NewestFirstAndOtherKeysKept) {
  write_bytes(run_store_path(), R"({"version": 3, "runs": {}})");
  const Json old_run = new_run("zrn", "a.zrn", Json::object({{"x", 1}}));
  advance_clock(5s);
  const Json new_one = new_run("zrt", "b.zrt", Json());
  const std::vector<Json> runs = list_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["runId"], new_one["runId"]);
  EXPECT_EQ(runs[1]["inputs"]["x"].as_int(), 1);
  const std::string written = read_bytes(".qorvane/workflow_runs.json");
  EXPECT_EQ(Json::parse(written)["version"].as_int(), 3);
  EXPECT_EQ(written, Json::parse(written).dump({.indent = 2}) + "\n");  // the layout of a whole rewrite
}

/// Two processes each start `runs` runs at once; true when both ended well.
bool two_writers(int runs) {
  std::vector<pid_t> writers;
  for (int process = 0; process < 2; ++process) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int run = 0; run < runs; ++run) new_run("zrt", fmt::format("p{}-{}.zrt", process, run), Json());
      wait_for_store_moves();
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  bool ended_well = true;
  for (const pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended_well = ended_well && status == 0;
  }
  return ended_well;
}

TEST(RunStore, ProcessesSavingAtOnceLoseNoRun) {
  new_run("zrt", "warm.zrt", Json());  // so that both children start from a cached document
  ASSERT_TRUE(two_writers(25));
  EXPECT_EQ(list_runs().size(), 51u);
}

size_t set_aside_stores() {
  size_t found = 0;
  for (const Path& entry : list_dir(".qorvane")) found += contains(entry.filename().native(), ".corrupt-") ? 1 : 0;
  return found;
}

TEST(RunStore, ADamagedStoreIsSetAsideAndAnUnreadableOneIsNotReplaced) {
  new_run("zrt", "kept.zrt", Json());
  // Damaged, or well-formed JSON of another shape: what it holds is kept aside, never written over.
  const char* damaged[] = {"{\"runs\": {", R"({"runs": [{"runId": "zrt-1"}]})", "[1, 2]", ""};
  size_t expected = 0;
  for (const char* text : damaged) {
    write_bytes(".qorvane/workflow_runs.json", text);
    EXPECT_TRUE(list_runs().empty()) << text;
    new_run("zrt", "next.zrt", Json());
    EXPECT_EQ(list_runs().size(), 1u) << text;
    EXPECT_EQ(set_aside_stores(), ++expected) << text;
  }

  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ::chmod(".qorvane/workflow_runs.json", 0);
  EXPECT_THROW(new_run("zrt", "lost.zrt", Json()), OsError);
  ::chmod(".qorvane/workflow_runs.json", 0600);
  EXPECT_EQ(list_runs().size(), 1u);
}

Json finished_run(const std::string& status) {
  Json run = new_run("zrt", status + ".zrt", Json());
  run.set("status", status);
  advance_clock(1s);
  return save_run(run);
}

TEST(RunStore, FinishedRunsBeyondTheAllowanceMoveToTheArchiveAndStillRead) {
  const Json paused = finished_run("paused");
  const Json running = new_run("zrn", "live.zrn", Json());
  std::vector<Json> done;
  for (size_t at = 0; at < kept_finished_runs + 5; ++at) done.push_back(finished_run(at % 2 ? "completed" : "failed"));
  const Json stored = Json::parse(read_bytes(run_store_path()))["runs"];
  EXPECT_EQ(stored.size(), kept_finished_runs + 2);
  EXPECT_TRUE(stored.has(paused["runId"].str()) && stored.has(running["runId"].str()));  // unfinished never move
  for (size_t at = 0; at < 5; ++at) {
    const std::string id = done[at]["runId"].str();
    EXPECT_FALSE(stored.has(id));
    EXPECT_TRUE(is_file(run_archive_path() / (id + ".json")));
    ASSERT_TRUE(load_run(id)) << id;
    EXPECT_EQ(*load_run(id), done[at]);
  }
  EXPECT_EQ(list_runs().size(), done.size() + 2);
  EXPECT_EQ(list_runs().back()["runId"], paused["runId"]);
  // Lists read the archive's index: the same runs in the same order, the archived ones summarised.
  const auto summaries = list_run_summaries();
  ASSERT_EQ(summaries.size(), done.size() + 2);
  for (size_t at = 0; at < summaries.size(); ++at) EXPECT_EQ(summaries[at]["runId"], list_runs()[at]["runId"]);
  const auto first = std::ranges::find(summaries, done[0]["runId"], [](const Json& run) { return run["runId"]; });
  ASSERT_NE(first, summaries.end());
  EXPECT_EQ((*first)["status"], done[0]["status"]);
  EXPECT_EQ((*first)["eventCount"].as_int(), 0);
  EXPECT_FALSE(first->has("checkpoints"));
  write_bytes(run_archive_path() / ".index.json", "{");
  EXPECT_EQ(list_run_summaries().size(), done.size() + 2);  // without an index, the archive's files
  finished_run("completed");                                // and the next move makes it again from them
  EXPECT_EQ(Json::parse(read_bytes(run_archive_path() / ".index.json"))["records"].size(), 6u);
  EXPECT_EQ(list_run_summaries().size(), done.size() + 3);

  // A run taken back, as a cancel does, lives in the store alone; an id that is no plain name reads nothing.
  Json oldest = *load_run(done[0]["runId"].str());
  oldest.set("status", "cancelled");
  save_run(oldest);
  EXPECT_FALSE(is_file(run_archive_path() / (done[0]["runId"].str() + ".json")));
  EXPECT_EQ((*load_run(done[0]["runId"].str()))["status"].str(), "cancelled");
  EXPECT_FALSE(Json::parse(read_bytes(run_archive_path() / ".index.json"))["records"].has(done[0]["runId"].str()));
  EXPECT_EQ(list_runs().size(), done.size() + 3);
  EXPECT_EQ(list_run_summaries().size(), done.size() + 3);
  write_bytes(".qorvane/outside.json", R"({"runId": "x"})");
  EXPECT_FALSE(load_run("../outside"));
}

TEST(RunStore, AKillAtAnyRenameOfAMoveToTheArchiveLosesNoRunAndLeavesNothingBehind) {
  for (int rename = 1;; ++rename) {
    const Path project = fmt::format("p{}", rename);
    make_dirs(project);
    // Other processes work in the project: this one reads it first after the kill, as the next start would.
    test::killed_at_rename(1 << 20, [&] {
      Strings ids;
      for (size_t at = 0; at <= kept_finished_runs; ++at) {
        Json run = new_run("zrt", "done.zrt", Json(), project);
        if (at < kept_finished_runs) run.set("status", "completed");
        ids.push_back(save_run(run, project)["runId"].str());
      }
      write_bytes(project / "ids", join(ids, "\n"));
    });
    const Strings ids = split_lines(read_bytes(project / "ids"));
    ASSERT_EQ(ids.size(), kept_finished_runs + 1);
    // The last run's end moves the oldest out: a file in the archive, the index, then the store.
    const bool finished = !test::killed_at_rename(rename, [&] {
      Json last = *load_run(ids.back(), project);
      last.set("status", "completed");
      save_run(last, project);
    });
    Strings found;
    for (const Json& run : list_runs(project)) found.push_back(run["runId"].str());  // sweeps what the kill left
    EXPECT_THAT(found, testing::UnorderedElementsAreArray(ids)) << rename;
    Strings summarised;
    for (const Json& run : list_run_summaries(project)) summarised.push_back(run["runId"].str());
    EXPECT_THAT(summarised, testing::UnorderedElementsAreArray(ids)) << rename;
    for (const Path& directory : {project / ".qorvane", run_archive_path(project)}) {
      for (const Path& entry : is_dir(directory) ? list_dir(directory) : std::vector<Path>{}) {
        EXPECT_FALSE(entry.native().ends_with(".tmp")) << entry << " after a kill at rename " << rename;
      }
    }
    if (finished) {
      EXPECT_EQ((*load_run(ids.back(), project))["status"].str(), "completed");
      EXPECT_FALSE(Json::parse(read_bytes(run_store_path(project)))["runs"].has(ids.front()));
      break;
    }
    ASSERT_LT(rename, 10);
  }
}

/// A store of `finished` finished runs and two unfinished ones, about 4 KB a run (with 30 events), as an
/// older program left it: whole, with another member beside the runs.
std::map<std::string, Json> write_old_store(const Path& project, size_t finished, int event_count = 30) {
  std::map<std::string, Json> runs;
  Json events = Json::array();
  for (int event = 0; event < event_count; ++event) {
    events.push_back(Json::object({{"type", "node_completed"}, {"payload", Json::object({{"n", event}})}}));
  }
  for (size_t at = 0; at < finished + 2; ++at) {
    const std::string id = fmt::format("zrn-{:012x}", at);
    const char* status = at == finished ? "paused" : at == finished + 1 ? "running" : at % 3 ? "completed" : "failed";
    runs[id] = Json::object({{"runId", id},
                             {"kind", "zrn"},
                             {"source", "old.zrn"},
                             {"status", status},
                             {"checkpoints", Json::array()},
                             {"events", events},
                             {"createdAt", 1000.0 + static_cast<double>(at)},
                             {"updatedAt", 1000.0 + static_cast<double>(at)}});
  }
  Json store = Json::object({{"version", 3}, {"runs", Json::object()}});
  for (const auto& [id, run] : runs) store.slot("runs").set(id, run);
  make_dirs(project / ".qorvane");
  write_bytes(run_store_path(project), store.dump({.indent = 2}));
  return runs;
}

/// Lowers the size beyond which a store is set aside, for the length of a test; still above what the
/// store keeps of twenty such runs.
struct SmallSpill {
  explicit SmallSpill(size_t bytes = 128 * 1024) : was(spilled_store_bytes.exchange(bytes)) {}
  ~SmallSpill() { spilled_store_bytes = was; }
  SmallSpill(const SmallSpill&) = delete;
  SmallSpill& operator=(const SmallSpill&) = delete;
  size_t was;
};

Strings ids_of(const std::vector<Json>& runs) {
  Strings ids;
  for (const Json& run : runs) ids.push_back(run["runId"].str());
  return ids;
}

/// Every old run reads as it was stored, from the list and the summaries; the oldest, the newest and the
/// unfinished ones by their id too.
void expect_every_run_reads(const std::map<std::string, Json>& old, const Path& project, const std::string& when) {
  std::map<std::string, Json> listed;
  for (const Json& run : list_runs(project)) listed.emplace(run["runId"].str(), run);
  const Strings summarised = ids_of(list_run_summaries(project));
  EXPECT_EQ(listed.size(), summarised.size()) << when;
  for (const auto& [id, run] : old) {
    ASSERT_TRUE(listed.contains(id)) << id << " " << when;
    EXPECT_EQ(listed[id]["status"], run["status"]) << id << " " << when;
    EXPECT_EQ(listed[id]["events"], run["events"]) << id << " " << when;
    EXPECT_TRUE(has_item(summarised, id)) << id << " " << when;
  }
  for (const auto& id : {old.begin()->first, std::prev(old.end(), 3)->first, std::prev(old.end(), 2)->first,
                         std::prev(old.end())->first}) {
    const auto loaded = load_run(id, project);
    ASSERT_TRUE(loaded) << id << " " << when;
    EXPECT_EQ(*loaded, old.at(id)) << id << " " << when;
  }
}

TEST(RunStore, ALargeStoreIsSetAsideByOneRenameAndMovesOutWhileEveryRunReads) {
  const SmallSpill small;
  const auto old = write_old_store(".", 40);
  const Path backlog = run_archive_path() / ".backlog.json";
  {
    // While the store is held, the move waits; the first write took the store aside whole and wrote only its run.
    const ScopeExit holding = foundation::guard(Path(run_store_path().native() + ".lock"));
    const Json fresh = new_run("zrt", "new.zrt", Json());
    EXPECT_TRUE(is_file(backlog));
    EXPECT_EQ(Json::parse(read_bytes(run_store_path()))["runs"].keys(), Strings{fresh["runId"].str()});
    expect_every_run_reads(old, ".", "while held");
    EXPECT_EQ(live_runs().size(), 3u);  // the new run and the two unfinished old ones, wherever they are
    EXPECT_TRUE(load_run(fresh["runId"].str()));
  }
  wait_for_store_moves();
  EXPECT_FALSE(entry_exists(backlog));
  expect_every_run_reads(old, ".", "after the move");
  EXPECT_EQ(list_runs().size(), old.size() + 1);
  const Json store = Json::parse(read_bytes(run_store_path()));
  EXPECT_EQ(store["version"].as_int(), 3);
  EXPECT_TRUE(store["runs"].has("zrn-000000000028") && store["runs"].has("zrn-000000000029"));  // unfinished stay
  // The newest finished runs stay in the store as far as its allowance goes, the others are in the archive.
  const size_t archived = Json::parse(read_bytes(run_archive_path() / ".index.json"))["records"].size();
  EXPECT_EQ(store["runs"].size() + archived, 40 + 3);
  EXPECT_LE(store["runs"].size(), kept_finished_runs + 3);
  EXPECT_TRUE(is_file(run_archive_path() / "zrn-000000000000.json"));
  EXPECT_FALSE(store["runs"].has("zrn-000000000000"));
}

TEST(RunStore, ReadsAloneSetALargeStoreAsideAndNeverWaitForTheMove) {
  const SmallSpill small;
  const auto old = write_old_store(".", 40);
  const size_t large = static_cast<size_t>(file_stamp(run_store_path())->size);
  {
    // The move waits for the lock that a writer holds; the reads do not.
    const ScopeExit holding = foundation::guard(Path(run_store_path().native() + ".lock"));
    expect_every_run_reads(old, ".", "while held");
    EXPECT_EQ(file_stamp(run_store_path())->size, static_cast<int64_t>(large));
  }
  wait_for_store_moves();
  EXPECT_FALSE(entry_exists(run_archive_path() / ".backlog.json"));
  EXPECT_LT(static_cast<size_t>(file_stamp(run_store_path())->size), spilled_store_bytes.load());
  expect_every_run_reads(old, ".", "after the move");
}

/// Holds a move out of a large store at each of its steps, and lets a read of the test's thread hand the
/// move on between two of the places it reads: the interleavings of a read and a move, one at a time.
class HeldMove {
 public:
  /// `start` starts the move; waits until it holds before its first step.
  explicit HeldMove(const std::function<void()>& start) {
    store::observe_store_points([this](store::StorePoint point) {
      if (point < store::StorePoint::read_backlog) {
        hold(point);
      } else if (std::this_thread::get_id() == reader_ && schedule_) {
        if (const Then then = schedule_(point); then != Then::wait) {
          ++handed_;
          go_on(then == Then::rest);
        }
      }
    });
    start();
    held();
  }
  /// The move out of the project's large store that a read starts.
  explicit HeldMove(const Path& project) : HeldMove([&] { list_runs(project); }) {}
  ~HeldMove() {
    {
      const std::lock_guard lock(mutex_);
      free_ = true;
    }
    changed_.notify_all();
    wait_for_store_moves();
    store::observe_store_points(nullptr);
  }
  HeldMove(const HeldMove&) = delete;
  HeldMove& operator=(const HeldMove&) = delete;

  /// Waits until the mover holds at a step, and says which.
  store::StorePoint held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals_ > 0; });
    return at_;
  }
  /// Lets the mover take its next step, or every step left, and waits until it holds again or has ended.
  void go_on(bool to_end) {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    const size_t before = arrivals_;
    if (to_end) {
      free_ = true;
    } else {
      ++permits_;
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_ || (!to_end && arrivals_ > before); });
  }
  /// What the move does after a read of the test's thread has taken a place: nothing yet, a step, or the rest.
  enum class Then { wait, step, rest };
  using Schedule = std::function<Then(store::StorePoint place)>;
  /// Runs `read` with the move going on after its places as `schedule` says; the number of times it did.
  int during(Schedule schedule, const std::function<void()>& read) {
    schedule_ = std::move(schedule);
    handed_ = 0;
    read();
    schedule_ = nullptr;
    return handed_;
  }
  bool ended() {
    const std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void hold(store::StorePoint point) {
    std::unique_lock lock(mutex_);
    at_ = point;
    ++arrivals_;
    ended_ = point == store::StorePoint::move_ended;
    changed_.notify_all();
    if (ended_) return;
    changed_.wait(lock, [&] { return free_ || permits_ > 0; });
    if (!free_) --permits_;
  }

  const std::thread::id reader_ = std::this_thread::get_id();
  Schedule schedule_;
  int handed_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  store::StorePoint at_{};
  size_t arrivals_ = 0, permits_ = 0;
  bool free_ = false, ended_ = false;
};

/// Every read of the old runs, each of them judged whole: each run once, as it was stored.
using Judge = std::function<void(const std::map<std::string, Json>&, const Path&, const std::string&)>;
const std::vector<std::pair<std::string, Judge>> judged_reads = {
    {"list",
     [](const auto& old, const Path& project, const std::string& when) {
       std::map<std::string, Json> listed;
       for (const Json& run : list_runs(project)) {
         EXPECT_TRUE(listed.emplace(run["runId"].str(), run).second) << run["runId"] << " twice " << when;
       }
       ASSERT_EQ(listed.size(), old.size()) << when;
       for (const auto& [id, run] : old) {
         EXPECT_EQ(listed[id], run) << id << " " << when;
       }
     }},
    {"summaries",
     [](const auto& old, const Path& project, const std::string& when) {
       Strings expected;
       for (const auto& [id, run] : old) expected.push_back(id);
       EXPECT_THAT(ids_of(list_run_summaries(project)), testing::UnorderedElementsAreArray(expected)) << when;
     }},
    {"status",
     [](const auto& old, const Path& project, const std::string& when) {
       // The newest finished run stays in the store once the move has ended; the oldest goes to the archive.
       for (const auto& id : {std::prev(old.end(), 3)->first, old.begin()->first}) {
         const auto loaded = load_run(id, project);
         ASSERT_TRUE(loaded) << id << " " << when;
         EXPECT_EQ(*loaded, old.at(id)) << id << " " << when;
       }
     }},
    {"live",
     [](const auto& old, const Path& project, const std::string& when) {
       Strings unfinished;
       for (const Json& run : live_runs(project)) {
         if (run["status"] != Json("completed") && run["status"] != Json("failed")) {
           unfinished.push_back(run["runId"].str());
         }
       }
       EXPECT_THAT(unfinished,
                   testing::UnorderedElementsAre(std::prev(old.end(), 2)->first, std::prev(old.end())->first))
           << when;
     }},
};

void judge_every_read(const std::map<std::string, Json>& old, const Path& project, const std::string& when) {
  for (const auto& [name, judge] : judged_reads) judge(old, project, when);
}

std::string_view step_name(store::StorePoint point) {
  constexpr std::array names = {"started", "set aside", "archive written", "index written", "store written", "ended"};
  return names.at(static_cast<size_t>(point));
}

/// The move goes on after the read's `place`th place (from 1), by a step or to its end.
HeldMove::Schedule after_place(int place, bool to_end) {
  return [place, to_end, taken = 0](store::StorePoint) mutable {
    return ++taken != place ? HeldMove::Then::wait : to_end ? HeldMove::Then::rest : HeldMove::Then::step;
  };
}

/// Each read apart, so that the move's many steps, each a hand-over between two threads, take one read's time.
struct ReadWhileAStoreMoves : testing::TestWithParam<size_t> {};

TEST_P(ReadWhileAStoreMoves, EveryReadWhileALargeStoreMovesOutIsWholeWhicheverStepsTheMoveTakesDuringIt) {
  // Runs of a few events, about 600 bytes each: forty-two of them are a large store, what stays after the move not.
  const SmallSpill small(16 * 1024);
  // A read takes a backlog, the store, a backlog again and the archive, in turn; between two of them the move
  // takes its next step, or all of its steps left, from every step that it holds at. Each move has a project of
  // its own: a store of the stamp of one moved before would not move again.
  int moves = 0;
  const auto old_store = [&] {
    const Path project = fmt::format("m{}", ++moves);
    return std::pair{project, write_old_store(project, 40, 3)};
  };
  const auto& [name, read] = judged_reads.at(GetParam());
  for (int place = 1; place <= 3; ++place) {
    {
      // One move walks every step, each read handing it the next; every read is judged at each step.
      const auto [project, old] = old_store();
      HeldMove move(project);
      std::string when;
      while (!move.ended()) {
        when = fmt::format("{} with a step after place {} at step '{}'", name, place, step_name(move.held()));
        judge_every_read(old, project, when + ", held");
        if (move.during(after_place(place, false), [&] { read(old, project, when); }) == 0) move.go_on(false);
      }
      judge_every_read(old, project, when + ", after the move");
    }
    for (int from = 0;; ++from) {
      const auto [project, old] = old_store();
      HeldMove move(project);
      for (int step = 0; step < from && !move.ended(); ++step) move.go_on(false);
      if (move.ended()) break;
      const std::string when =
          fmt::format("{} with the rest after place {} from step '{}'", name, place, step_name(move.held()));
      move.during(after_place(place, true), [&] { read(old, project, when); });
    }
  }
  // A move that writes the store while each of a read's tries reads it, and ends during the last: a read that
  // judged only by the store's stamp would take what it found then.
  for (int reads = 1; reads <= 5; ++reads) {
    const auto [project, old] = old_store();
    HeldMove move(project);
    const std::string when = fmt::format("{} with a step at each read of the store, the rest at read {}", name, reads);
    move.during(
        [reads, taken = 0](store::StorePoint place) mutable {
          if (place != store::StorePoint::read_store) return HeldMove::Then::wait;
          return ++taken < reads ? HeldMove::Then::step : HeldMove::Then::rest;
        },
        [&] { read(old, project, when); });
  }
}

INSTANTIATE_TEST_SUITE_P(RunStore, ReadWhileAStoreMoves, testing::Range(size_t(0), judged_reads.size()),
                         [](const testing::TestParamInfo<size_t>& info) { return judged_reads.at(info.param).first; });

TEST(RunStore, AMoveTakenUpAgainKeepsTheArchivedEndOfARunThatWentOnFromTheBacklog) {
  const SmallSpill small;
  const auto old = write_old_store(".", 40);
  const std::string paused = std::prev(old.end(), 2)->first;
  // Killed once the move has put the unfinished runs back in the store, before the finished ones follow.
  ASSERT_TRUE(test::killed_at_rename(4, [&] {
    new_run("zrt", "new.zrt", Json());
    wait_for_store_moves();
  }));
  ASSERT_TRUE(is_file(run_archive_path() / ".backlog.json"));
  ASSERT_TRUE(Json::parse(read_bytes(run_store_path()))["runs"].has(paused));
  {
    // The run goes on to its end and enough runs end after it to send it to the archive, while the move that its
    // save takes up again holds before its first step.
    Json run = *load_run(paused);
    run.set("status", "completed");
    advance_clock(1s);
    const HeldMove move([&] { save_run(run); });
    for (size_t at = 0; at < kept_finished_runs; ++at) finished_run("completed");
    ASSERT_TRUE(is_file(run_archive_path() / (paused + ".json")));
  }
  EXPECT_FALSE(entry_exists(run_archive_path() / ".backlog.json"));
  EXPECT_EQ((*load_run(paused))["status"].str(), "completed");
  EXPECT_TRUE(is_file(run_archive_path() / (paused + ".json")));
}

TEST(RunStore, TwoProcessesWritingAsALargeStoreMovesOutLoseNoRun) {
  const SmallSpill small;
  const auto old = write_old_store(".", 40);
  ASSERT_TRUE(two_writers(15));
  EXPECT_FALSE(entry_exists(run_archive_path() / ".backlog.json"));
  expect_every_run_reads(old, ".", "after both");
  EXPECT_EQ(list_runs().size(), old.size() + 30);
  const auto unfinished = std::ranges::count_if(
      live_runs(), [](const Json& run) { return run["status"] == Json("running") || run["status"] == Json("paused"); });
  EXPECT_EQ(unfinished, 2 + 30);
}

TEST(RunStore, ACancelThatReachedALargeStoreHoldsOverTheDriversSaveAfterItWasSetAside) {
  const SmallSpill small;
  auto old = write_old_store(".", 40);
  Json cancelled = old["zrn-000000000029"];
  cancelled.set("status", "cancelled");
  Json store = Json::parse(read_bytes(run_store_path()));
  store.slot("runs").set("zrn-000000000029", cancelled);
  write_bytes(run_store_path(), store.dump({.indent = 2}));
  // The driver saves once more, as it does at every event, before the move has read the old store.
  Json driven = old["zrn-000000000029"];
  driven = save_run(driven);
  wait_for_store_moves();
  EXPECT_EQ((*load_run("zrn-000000000029"))["status"].str(), "cancelled");
  EXPECT_EQ(save_run(driven)["status"].str(), "cancelled");
}

TEST(RunStore, AKillAtAnyRenameWhileALargeStoreMovesOutLosesNoRunAndTheNextWriterEndsTheMove) {
  const SmallSpill small;
  for (int rename = 1;; ++rename) {
    const Path project = fmt::format("p{}", rename);
    const auto old = write_old_store(project, 40);
    const bool finished = !test::killed_at_rename(rename, [&] {
      new_run("zrt", "new.zrt", Json(), project);
      wait_for_store_moves();
    });
    const std::string when = fmt::format("after a kill at rename {}", rename);
    // The first read starts the move again in the background, and every read while it runs is whole.
    expect_every_run_reads(old, project, when + ", during the move it started again");
    wait_for_store_moves();
    expect_every_run_reads(old, project, when);
    // The next program that writes takes the move up where the kill left it.
    new_run("zrt", "next.zrt", Json(), project);
    wait_for_store_moves();
    EXPECT_FALSE(entry_exists(run_archive_path(project) / ".backlog.json")) << when;
    expect_every_run_reads(old, project, when);
    EXPECT_EQ(Json::parse(read_bytes(run_store_path(project)))["version"].as_int(), 3) << when;
    for (const Path& directory : {project / ".qorvane", run_archive_path(project)}) {
      for (const Path& entry : list_dir(directory)) {
        EXPECT_FALSE(entry.native().ends_with(".tmp")) << entry << " " << when;
        EXPECT_FALSE(contains(entry.native(), ".corrupt-")) << entry << " " << when;
      }
    }
    if (finished) {
      EXPECT_GT(rename, 10);  // the set-aside, the store, then batches of archive files, index and store
      break;
    }
    ASSERT_LT(rename, 60);
  }
}

TEST(RunStore, AnArchiveThatLinksElsewhereIsNeitherWrittenNorSwept) {
  make_dirs("elsewhere");
  write_bytes("elsewhere/.kept.tmp", "{");
  make_dirs(".qorvane");
  fs::create_directory_symlink(absolute_path("elsewhere"), run_archive_path());
  for (size_t at = 0; at < kept_finished_runs + 2; ++at) finished_run("completed");
  EXPECT_EQ(list_runs().size(), kept_finished_runs + 2);
  EXPECT_EQ(Json::parse(read_bytes(run_store_path()))["runs"].size(), kept_finished_runs + 2);
  EXPECT_EQ(list_dir("elsewhere").size(), 1u);
}

TEST(RunStore, TheFirstReadOrWriteSweepsWhatAKilledWriteLeftBehindUnderTheLock) {
  make_dirs(run_archive_path());
  const Path debris[] = {".qorvane/.workflow_runs.json.0123456789ab.tmp",
                         run_archive_path() / ".zrt-000000000001.json.0123456789ab.tmp"};
  for (const Path& file : debris) write_bytes(file, "{");
  write_bytes(".qorvane/.other.json.0123456789ab.tmp", "{");  // another store's, under another lock
  {
    // While a writer holds the lock, a reader neither waits nor touches its files.
    const ScopeExit writing = foundation::guard(Path(run_store_path().native() + ".lock"));
    EXPECT_TRUE(list_runs().empty());
    for (const Path& file : debris) EXPECT_TRUE(entry_exists(file)) << file;
  }
  EXPECT_TRUE(list_runs().empty());
  for (const Path& file : debris) EXPECT_FALSE(entry_exists(file)) << file;
  EXPECT_TRUE(entry_exists(".qorvane/.other.json.0123456789ab.tmp"));
}

TEST(RunOwner, OnlyALiveProcessThatStartedBeforeTheRunOwnsIt) {
  const Json self = this_process_owner();
  EXPECT_TRUE(owner_alive(self));
  // A process that started after the run's owner was recorded got its id later.
  EXPECT_FALSE(owner_alive(Json::object({{"pid", self["pid"]}, {"started", unix_time() - 86400 * 365}})));
  EXPECT_TRUE(owner_alive(Json::object({{"pid", self["pid"]}, {"started", unix_time()}})));
  Json later = self;
  later.set("startTicks", self["startTicks"].as_int() + 1);
  EXPECT_FALSE(owner_alive(later));
  later = self;
  later.set("boot", self["boot"].as_int() - 3600);
  EXPECT_FALSE(owner_alive(later));
  EXPECT_FALSE(owner_alive(Json::object({{"pid", 0}})));
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  while (::kill(zombie, 0) == 0 &&
         std::string(read_bytes(fmt::format("/proc/{}/stat", zombie))).find(") Z") == std::string::npos) {
    ::usleep(10'000);
  }
  EXPECT_FALSE(owner_alive(Json::object({{"pid", zombie}, {"started", unix_time()}})));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(owner_alive(Json::object({{"pid", zombie}})));

  Json run = new_run("zrt", "a.zrt", Json(), {}, Json::object({{"owner", Json::object({{"pid", zombie}})}}));
  EXPECT_EQ(shown_status(run), "interrupted");
  EXPECT_EQ(run["status"].str(), "running");
  run.set("owner", self);
  EXPECT_EQ(shown_status(run), "running");
}

TEST(NodeCache, EntriesExpireOnlyWithATimeToLive) {
  cache_set("forever", Json::object({{"v", 1}}));
  cache_set("zero", 2, 0.0);
  cache_set("brief", 3, 10.0);
  EXPECT_EQ((*cache_get("forever"))["v"].as_int(), 1);
  advance_clock(11s);
  EXPECT_EQ(cache_get("zero")->as_int(), 2);
  EXPECT_FALSE(cache_get("brief"));
  EXPECT_FALSE(Json::parse(read_bytes(".qorvane/zrn_cache.json"))["entries"].has("brief"));
  cache_delete("forever");
  EXPECT_FALSE(cache_get("forever"));
}

}  // namespace
}  // namespace qorvane::workflow
