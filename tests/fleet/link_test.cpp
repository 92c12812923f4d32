/*
 * Runs the link service inside the test process, with a fake adapter standing in for agents and
 * terminals. An Instance starts a service on its adapter, which publishes an endpoint record under
 * the home directory, and closes it when the test leaves its scope. The first tests read, copy and
 * alter those record files and call through the transport. The next hand requests straight to
 * dispatch, naming the sender and user themselves, and then look at what the adapter recorded. The
 * last two check the relation rules and the held job answers without any service.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>

#include "base/event.hpp"
#include "fleet/link/service.hpp"
#include "foundation/paths.hpp"
#include "support/sandbox.hpp"
#include "support/serving_child.hpp"

namespace qorvane::fleet::link {
namespace {

using testing::HasSubstr;

/// Agents in name only: it records what the service asks of it.
struct FakeAdapter : Adapter {
  // Only boss counts as a manager, so the offers and adoptions below name it as their owner.
  bool manager_exists(const std::string& id) override { return id == "boss"; }
  bool has_terminal(const std::string& name) override { return terminals.contains(name); }
  // Both terminal questions are answered from one set, so inserting a single name is enough to
  // turn an independent leaf into an instance with children.
  bool has_child_terminals() override { return !terminals.empty(); }
  bool idle() override { return true; }
  Json inventory() override {
    return Json::parse(R"([{"id": "primary", "primary": true, "status": "idle", "tools": ["fs.read"]}])");
  }
  void enter_child(const Json&) override { entered = true; }
  void leave_child() override { entered = false; }
  // Keeps the alias alone. Since remove_child clears it again, a test can tell from this one
  // string whether a child was imported and is still held.
  void import_child(const Json& invitation, const Json&) override { imported = invitation["alias"].str(); }
  void remove_child(const Json&) override { imported.clear(); }
  void offline(const Json&) override { ++offlines; }
  void abandon_jobs(const Json&) override { ++abandoned; }
  Strings sync(const Json&, const Json& status) override {
    synced = status;
    return {};
  }
  void admitted(const runtime::AgentPtr&, const Json&, const std::string&) override {}
  Json start_job(const std::string&, const std::string& job_id, const Json&) override {
    ++started;
    return Json::object({{"ok", true}, {"job_id", job_id}});
  }
  Json jobs(const std::string&) override { return job_rows; }
  void cancel_job(const std::string&, const std::string&) override {}
  void cancel_owned(const std::string&) override { ++cancelled; }
  Json deploy(const std::string&) override { return Json::object(); }
  // Every call is kept, so an empty list proves that no writer request got as far as the adapter.
  void note_writer(const std::string& writer, const Strings& tools) override { writers.emplace_back(writer, tools); }
  void notice(const std::string& text) override { notices.push_back(text); }
  void close() override {}

  std::set<std::string> terminals;
  bool entered = false;
  std::string imported;
  Json synced;
  Json job_rows = Json::array();
  // The service's own watcher ticks beside the test's calls.
  std::atomic<int> started = 0;
  std::atomic<int> cancelled = 0;
  std::atomic<int> offlines = 0;
  std::atomic<int> abandoned = 0;
  Strings notices;
  std::vector<std::pair<std::string, Strings>> writers;
};

struct Instance {
  explicit Instance(const std::string& id)
      : adapter(std::make_shared<FakeAdapter>()),
        service(std::make_shared<Service>(adapter, foundation::root_home(), id, "u1")) {
    // The record file has to exist once this returns: the tests read it right after constructing
    // an Instance.
    service->start();
  }
  // A failed ASSERT returns from the test body early; closing here ends the service on that way
  // out too.
  ~Instance() { service->close(); }
  std::string ref() const { return service->transport().ref(); }

  // Declared before the service because members are initialised in this order and the service is
  // built from the adapter.
  std::shared_ptr<FakeAdapter> adapter;
  std::shared_ptr<Service> service;
};

TEST(Link, RecordsAreOwnerOnlyAndFreshOrNotAtAll) {
  Instance a("a");
  const Path file = foundation::root_home() / "terminal-endpoints/a.json";
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, so 0600 means that
  // the owner reads and writes and nobody else does either.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const Path directory = file.parent_path();
  ::chmod(directory.c_str(), 0755);
  a.service->transport().publish();
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700) << "each publication makes the directory owner-only again";
  EXPECT_EQ(a.service->transport().record("local:a").ref, "local:a");
  // Three different refusals: a slash breaks the form of a local reference, another prefix is not
  // local at all, and a well-formed name without a record is merely unavailable.
  for (const auto& [reference, refusal] : {std::pair{"local:a/b", "Use the exact local:"},
                                           {"remote:x", "Not a local terminal"},
                                           {"local:nobody", "Terminal endpoint is unavailable"}}) {
    EXPECT_THAT([&] { a.service->transport().record(reference); },
                testing::ThrowsMessage<LinkError>(HasSubstr(refusal)));
  }
  // The service renews its own record every second, and at once when the clock moves: these checks read a
  // record that nobody renews.
  const Path old = directory / "old.json";
  // Only the reference changes, to match the new file name; process, secret and time stay those of
  // the live record. The file mode is then the one difference between the refusal and the success
  // that follow.
  write_bytes(old, Json::parse(read_bytes(file)).set("ref", "local:old").dump());
  ::chmod(old.c_str(), 0644);
  EXPECT_THROW(a.service->transport().record("local:old"), LinkError);
  ::chmod(old.c_str(), 0600);
  EXPECT_EQ(a.service->transport().record("local:old").ref, "local:old");
  const Path gone = directory / "gone.json";
  // The child leaves through _exit, so it runs none of the test's destructors or exit handlers.
  // Waiting for it matters as well: until it is reaped, its pid would still name a process.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  write_bytes(gone, Json::parse(read_bytes(file)).set("ref", "local:gone").set("pid", ended).dump());
  ::chmod(gone.c_str(), 0600);
  Strings listed;
  // Three records lie in the directory at this point. The asking instance leaves out its own, and
  // the one of the ended process is dropped, which leaves local:old.
  for (const EndpointRecord& peer : a.service->transport().peers()) listed.push_back(peer.ref);
  EXPECT_EQ(listed, Strings{"local:old"}) << "a fresh record of a process that has ended is no peer";
  advance_clock(16s);
  // The same file was accepted before the clock moved, and its mode and process are unchanged, so
  // age alone refuses it now.
  EXPECT_THROW(a.service->transport().record("local:old"), LinkError);
  EXPECT_THAT([&] { a.service->transport().call("remote:x", "status", Json::object()); },
              testing::ThrowsMessage<LinkError>("Remote terminal transport is unavailable"));
}

TEST(Link, ACallGoesOnlyToTheInstanceThatTheRecordNames) {
  Instance a("a");
  // The reply is a well-formed success that repeats the Authorization header. A call that accepted
  // this server would therefore return a result instead of throwing.
  static constexpr std::string_view handlers = R"(
    def do_POST(self):
        body = b'{"ok": true, "result": {"answered": "' + self.headers["Authorization"].encode() + b'"}}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)";
  // An instance killed outright left its record, fresh for a while, and another account took its port: it would
  // read the secret and answer for the instance. A process of this account rewrote a record to name its own server.
  std::vector<Strings> strangers{{}};
  // The list starts with one empty prefix, which runs the server as the current user. Running it
  // under another user id needs root and setpriv, so that second case joins only where both are
  // present.
  if (::getuid() == 0 && which("setpriv"))
    strangers.push_back({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // Taken by value because the server's command line is appended to the prefix inside the loop.
  for (Strings argv : strangers) {
    std::ranges::move(test::python_page_server(handlers), std::back_inserter(argv));
    const test::ServingChild stranger({.argv = argv, .cwd = "/", .death_signal = SIGKILL});
    ASSERT_NE(stranger.port(), 0);
    const Path directory = foundation::root_home() / "terminal-endpoints";
    const Path forged = directory / "forged.json";
    // Process and time are copied from a's own record, so this one reads as fresh and alive, just
    // as local:old did in the test above. What differs is the server behind the port.
    write_bytes(forged, Json::parse(read_bytes(directory / "a.json"))
                            .set("ref", "local:forged")
                            .set("port", stranger.port())
                            .set("secret", std::string(64, 'c'))
                            .dump());
    ::chmod(forged.c_str(), 0600);
    EXPECT_THAT([&] { a.service->transport().call("local:forged", "status", Json::object()); },
                testing::ThrowsMessage<LinkError>("Terminal endpoint is unavailable"))
        << argv.front();
  }
}

// Two services of one process would wait for each other's account admission, which every adoption step
// holds across its network call; the end-to-end tests run two processes. Here requests arrive directly.
TEST(Link, AnOfferIsHeldOnceAndOnlyByAnIndependentLeaf) {
  Instance b("b");
  // Id and token are the same in each call. Repeating the alias makes a retry of one invitation,
  // and changing it makes a conflict.
  const auto offer = [&](const std::string& alias, double expires) {
    return b.service->dispatch("local:a", "u1", "offer",
                               Json::object({{"id", std::string(32, 'a')},
                                             {"token", std::string(64, 'b')},
                                             {"alias", alias},
                                             {"owner", "boss"},
                                             {"expires", expires}}));
  };
  EXPECT_EQ(offer("w", unix_time() + 3600)["result"]["invitation"], std::string(32, 'a'));
  EXPECT_EQ(offer("w", unix_time() + 3600)["ok"], Json(true));
  EXPECT_EQ(b.adapter->notices.size(), 1) << "a retried offer is announced once";
  EXPECT_EQ(offer("v", unix_time() + 60)["error"], "Invitation identity conflict");
  ASSERT_EQ(b.service->live_invitations().size(), 1);
  // The sender asked for an hour, but the held expiry may lie no further ahead than invite_ttl
  // from now.
  EXPECT_LE(b.service->live_invitations()[0]["expires"].as_double(), unix_time() + invite_ttl);
  // This alias also differs from the held w, yet the answer is about the name: the name is checked
  // before the invitation's identity.
  EXPECT_EQ(offer("term0", unix_time() + 60)["error"],
            "Use a terminal name of 1-48 letters, digits, dot, underscore or hyphen; term0 is reserved");

  // An offer that is merely held makes nobody a controller, so the sender of the offer is refused
  // here as well.
  for (const char* op : {"status", "writer"}) {
    EXPECT_EQ(
        b.service->dispatch("local:a", "u1", op, Json::object({{"agent", "rev"}, {"tools", Json::array()}}))["error"],
        "Controller relation is invalid or has been released")
        << op;
  }
  EXPECT_TRUE(b.adapter->writers.empty()) << "only the controller names who types here";
  EXPECT_EQ(b.service->dispatch("local:a", "u1", "bogus", Json::object())["error"], "Invalid terminal operation");
  b.adapter->terminals.insert("t1");
  EXPECT_EQ(b.service->dispatch("local:a", "u1", "inspect", Json::object())["result"]["has_children"], Json(true));
  // The very offer that passed as a retry above is refused once a child terminal exists, so
  // holding an invitation does not exempt it from the leaf check.
  EXPECT_EQ(offer("w", unix_time() + 60)["error"], "Terminal is not an independent leaf");
  EXPECT_THAT([&] { b.service->adopt(b.ref(), "self", "boss"); },
              testing::ThrowsMessage<LinkError>("A terminal cannot adopt itself"));
  EXPECT_THAT([&] { b.service->accept("nothing"); },
              testing::ThrowsMessage<LinkError>("Unknown or expired invitation"));
}

TEST(Link, AChildOutOfReachStaysAdoptedAndLosesItsJobsOnlyAfterTheLease) {
  Instance a("a");
  const auto [instance, invitation] = a.service->prepare_created("w", "boss");
  a.adapter->terminals.insert("w");
  // Plays the nested instance, which never runs in this test: the sender is the target that the
  // invitation names, and the id and token are the ones it was given.
  const Json committed = a.service->dispatch(
      invitation["target"].str(), "u1", "commit",
      Json::object({{"id", invitation["id"]}, {"token", invitation["token"]}, {"inventory", a.adapter->inventory()}}));
  ASSERT_EQ(committed["result"]["alias"], "w") << committed.compact();

  a.service->tick();  // the nested instance has no endpoint: the poll fails
  // A lower bound, because the service's own watcher may have polled as well. The zero below can
  // be exact: before the lease ends, no number of missed polls abandons a job.
  EXPECT_GE(a.adapter->offlines.load(), 1);
  EXPECT_EQ(a.adapter->abandoned.load(), 0) << "one missed poll ends no job";
  EXPECT_EQ(a.service->child_owner("w"), "boss") << "and releases nothing";
  EXPECT_TRUE(a.adapter->notices.empty());

  // One second past the lease, so the next failed poll is the one that gives the jobs up.
  advance_clock(Seconds(lease_seconds + 1));
  a.service->tick();
  EXPECT_GE(a.adapter->abandoned.load(), 1);
  EXPECT_EQ(a.service->child_owner("w"), "boss");
  // Still set, so remove_child was not called: the jobs are gone but the child remains adopted.
  EXPECT_EQ(a.adapter->imported, "w");
}

// Each clause of a check refuses alone: one wrong value among right ones.
TEST(Link, EachClauseOfTheRelationChecksRefusesAlone) {
  const Controller parent{.invitation = {.id = std::string(32, 'a'),
                                         .parent = "local:a",
                                         .user_id = "u1",
                                         .token = std::string(64, 'b'),
                                         .owner = "boss",
                                         .alias = "w"},
                          .prepared = false};
  const Json right = Json::object({{"id", parent.invitation.id}, {"token", parent.invitation.token}});
  // The unchanged values must pass first, or the refusals below would prove nothing about the
  // clause they change.
  ASSERT_TRUE(speaks_for(parent, "local:a", "u1", right, false));
  // The last argument tells whether the request is a release. With true the prepared relation
  // passes here; with false it is refused in the last row of the table.
  Controller prepared = parent;
  prepared.prepared = true;
  EXPECT_TRUE(speaks_for(prepared, "local:a", "u1", right, true)) << "a release may end a prepared relation";
  // Each row departs from the accepted call in one place. Json(right) makes a copy before set
  // changes it, so no row alters the values that the next one uses. The id given as the number 7
  // has to be refused like any wrong id, not raise an error.
  const struct {
    const char* clause;
    bool accepted;
  } parent_cases[] = {
      {"source", speaks_for(parent, "local:x", "u1", right, false)},
      {"account", speaks_for(parent, "local:a", "u2", right, false)},
      {"relation", speaks_for(parent, "local:a", "u1", Json(right).set("id", std::string(32, 'c')), false)},
      {"relation as a number", speaks_for(parent, "local:a", "u1", Json(right).set("id", 7), false)},
      {"token", speaks_for(parent, "local:a", "u1", Json(right).set("token", std::string(64, 'c')), false)},
      {"no token", speaks_for(parent, "local:a", "u1", Json::object({{"id", parent.invitation.id}}), false)},
      {"prepared", speaks_for(prepared, "local:a", "u1", right, false)},
  };
  for (const auto& each : parent_cases) EXPECT_FALSE(each.accepted) << each.clause;

  // In this direction the sender is compared with the target of the offer, where the check above
  // compares it with the parent.
  const Offer child{.id = std::string(32, 'd'), .token = std::string(64, 'e'), .target = "local:b", .alias = "w"};
  const Json from_child = Json::object({{"id", child.id}, {"token", child.token}});
  ASSERT_TRUE(speaks_for(child, "local:b", from_child));
  EXPECT_FALSE(speaks_for(child, "local:x", from_child)) << "source";
  EXPECT_FALSE(speaks_for(child, "local:b", Json(from_child).set("id", std::string(32, 'f')))) << "relation";
  EXPECT_FALSE(speaks_for(child, "local:b", Json(from_child).set("token", std::string(64, 'f')))) << "token";
}

TEST(Link, AJobIdIsAnsweredOnceAndRefusedForAnotherRequest) {
  HeldJobs jobs;
  int started = 0;
  // The answer carries the count of starts, so two equal answers mean that the stored one came
  // back; a second start would have said run 2.
  const auto start = [&] {
    ++started;
    return Json::object({{"ok", true}, {"job_id", "j"}, {"run", started}});
  };
  const Json first = jobs.admit("j", "r1", "print", start);
  EXPECT_EQ(jobs.admit("j", "r1", "print", start), first) << "a retry gets the first answer";
  EXPECT_EQ(started, 1) << "and starts nothing";
  // The held id is bound to both other values: here the task differs, and in the next call r2
  // replaces r1. Either change is a conflict.
  EXPECT_THAT([&] { jobs.admit("j", "r1", "other task", start); },
              testing::ThrowsMessage<LinkError>("Job identity conflicts with another task"));
  EXPECT_THAT([&] { jobs.admit("j", "r2", "print", start); },
              testing::ThrowsMessage<LinkError>("Job identity conflicts with another task"));
  // A refused start keeps nothing, so the same request may be sent again.
  const auto refuse = [] { return Json::object({{"ok", false}, {"error", "Agent is unavailable"}}); };
  EXPECT_THAT([&] { jobs.admit("k", "r1", "print", refuse); },
              testing::ThrowsMessage<LinkError>("Agent is unavailable"));
  // Run 2, not 3 or more: the first start for j was run 1, its retry and the two conflicts started
  // nothing, and refuse does not touch the counter.
  EXPECT_EQ(jobs.admit("k", "r1", "print", start)["run"], 2);
}

}  // namespace
}  // namespace qorvane::fleet::link
