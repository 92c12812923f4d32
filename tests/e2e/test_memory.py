import json
import os
import secrets
import threading

import pytest

from rig import call
from rig.official import sign_in_as
from rig.waiting import eventually, first_match


def save(name, description, **more):
    return call("mem_save", name=name, type="project", description=description, body="the details", **more)


def test_a_memory_is_recalled_after_a_restart_in_its_own_repository_only(cli, gateway):
    cli.commit_all()
    gateway.script(save("deploy-target", "deploys go to staging first"))
    cli.execute("remember this")
    cli.execute("how do deploys work?")
    assert "- [deploy-target] (project) deploys go to staging first" in gateway.steps[-1].text

    other = cli.root / "other"
    (other / ".git").mkdir(parents=True)
    cli.execute("how do deploys work?", cwd=other)
    assert "deploy-target" not in gateway.steps[-1].text


def test_a_memory_goes_stale_with_its_source_and_is_reviewed_when_idle(cli, gateway, project):
    cli.config["mem_idle_min_seconds"] = 0
    (project / "port.txt").write_text("8080\n")
    memory = cli.home / "memory/port.md"

    def edit(old, new):
        return call("edit", path="port.txt", old_string=old, new_string=new)

    def status(_request):
        seen.append("status: stale" in memory.read_text())
        return edit("9090", "8080")

    seen = []
    gateway.script(
        save("port", "listens on 8080", evidence=["port.txt:1"]),
        call("read", path="port.txt"),
        edit("8080", "9090"),
        status,
    )
    repl = cli.repl("--mode", "auto")
    repl.enter("please try another port")
    repl.wait_for_prompt()
    eventually(lambda: "status: stale" not in memory.read_text(), memory.read_text)
    assert seen == [True] and not gateway.of_kind("mem_review")

    gateway.script(edit("8080", "7070"))
    gateway.script(json.dumps({"verdict": "update", "description": "listens on 7070", "body": "7070"}), kind="mem_review")
    repl.enter("please change the port")
    eventually(lambda: "superseded_by: port-2" in memory.read_text(), memory.read_text)
    assert "7070" in gateway.of_kind("mem_review")[0].text


def test_the_manager_deletes_on_the_second_press(cli, gateway):
    gateway.script(save("doomed", "soon gone"))
    cli.execute("remember this")
    repl = cli.repl()
    repl.enter("/memory")
    repl.wait_for("MEMORIES")
    repl.answer("x")
    repl.wait_for("Press x again to delete doomed")
    assert (cli.home / "memory/doomed.md").exists()
    repl.answer("x")
    repl.wait_for("No persistent memories in this scope.")
    assert not (cli.home / "memory/doomed.md").exists()


def test_a_new_skill_runs_only_while_it_is_trusted(cli, gateway):
    repl = cli.repl()

    def run(line, expected, count=1):
        repl.enter(line)
        repl.wait_for(expected, count)
        repl.wait_for_prompt()

    run("/skill new demo", "Edit skill.py")
    run("/skill load demo", "executable skill is not trusted")
    run("/skill trust demo --yes", "Trusted demo at")
    run("/skill load demo", "demo: registered 1 tool(s), 1 reference(s)")
    gateway.script(call("skill_demo_hello", name="Ann"), "Greeted.")
    run("please greet Ann", "Greeted.")
    assert "hello, Ann!" in gateway.steps[-1].results[0]
    assert "### Skill: demo" in gateway.steps[-1].text

    run("/skill unload demo", "1 tool(s) removed")
    with (cli.home / "skills/demo/skill.py").open("a") as source:
        source.write("\n")
    run("/skill load demo", "executable skill is not trusted", 2)


def test_a_learned_skill_counts_the_turns_it_was_loaded_in(cli, gateway, project):
    gateway.script(call("skill_save", name="release", description="cutting a release", body="Tag, then push."))
    cli.execute("write that down", "--mode", "auto")
    gateway.script(call("skill_load", name="release"))
    cli.execute("cut a release")
    assert "- release [available]: cutting a release" in gateway.steps[-2].text
    assert "Tag, then push." in gateway.steps[-1].text
    assert "helpful: 1\n" in (project / ".qorvane/skills/release/SKILL.md").read_text()


def test_a_fact_drawn_from_an_idle_conversation_is_recalled_in_the_next_turn(cli, gateway):
    cli.config.update(mem_idle_min_seconds=0, mem_idle_min_turns=1)
    fact = {"name": "deploy target", "type": "project", "description": "deploys go to staging first", "body": "staging"}
    gateway.script(json.dumps([fact, {"name": "no body", "type": "project"}]), kind="mem_extract")
    repl = cli.repl()
    repl.converse("we always deploy to staging first")
    memory = cli.home / "memory/deploy-target.md"
    eventually(memory.exists, lambda: sorted(path.name for path in (cli.home / "memory").iterdir()))
    assert "staging first" in gateway.of_kind("mem_extract")[0].text
    repl.converse("how do deploys work?")
    assert "- [deploy-target] (project) deploys go to staging first" in gateway.steps[-1].text
    assert not (cli.home / "memory/no-body.md").exists()


@pytest.mark.parametrize("settings", [["mem_extract_on_complete=true"], ["mem_idle_min_turns=1", "mem_idle_min_seconds=0"]])
def test_a_run_without_a_terminal_stays_for_the_memory_pass_it_started(cli, gateway, settings):
    fact = {"name": "deploy target", "type": "project", "description": "deploys go to staging first", "body": "staging"}
    answered = threading.Event()
    gateway.script(lambda _: answered.wait(0.5) or json.dumps([fact]), kind="mem_extract")
    gateway.script(call("task_complete", summary="Done."))
    options = [option for setting in settings for option in ("-c", setting)]
    result = cli.execute("we always deploy to staging first", *options)
    assert "Waiting up to 30s for 1 memory pass(es) to finish" in result.stderr
    assert (cli.home / "memory/deploy-target.md").exists()
    assert "memory" not in result.stdout


@pytest.mark.parametrize("enforce", [False, True])
def test_a_side_call_sends_no_credential_and_with_enforcement_nothing_the_main_request_would_not(cli, gateway, enforce):
    gateway.script(call("shell", command="echo DB_PASSWORD=hunter2222secret owner alice@example.com"))
    gateway.script(call("task_complete", summary="Done."))
    settings = ["mem_idle_min_turns=1", "mem_idle_min_seconds=0", f"redact_enforce={str(enforce).lower()}"]
    cli.execute("check the settings", *(option for setting in settings for option in ("-c", setting)))
    (extraction,) = gateway.of_kind("mem_extract")
    assert "hunter2222secret" not in extraction.text and "<KEY>" in extraction.text
    assert ("alice@example.com" in extraction.text) is not enforce
    assert ("alice@example.com" in gateway.steps[-1].text) is not enforce


def test_memory_signals_label_what_was_kept_and_what_was_dropped(cli, gateway, project):
    signals = {"QORVANE_MEM_SIGNALS": "yes"}
    gateway.script(save("deploy-target", "deploys go to staging first"), save("typo", "a slip"))
    gateway.script(call("mem_delete", name="typo"), "Gone.")
    cli.execute("remember these", env=signals)
    cli.execute("forget the slip", env=signals)
    cli.execute("how do deploys work?", env=signals)
    summary = cli.run_tool("qorvane-datasets", "memory", ".", "-o", "out", "--val-frac", "0").stdout
    assert "write 2 · delete 1 · search " in summary and "keep 1 · drop 1 · skipped 0" in summary, summary
    rows = [json.loads(line) for line in (project / "out/salience_train.jsonl").read_text().splitlines()]
    assert sorted((row["text"], row["label"]) for row in rows) == [
        ("a slip | the details", "drop"),
        ("deploys go to staging first | the details", "keep"),
    ]


def test_the_skills_that_fit_the_task_are_named_first(cli, gateway, project):
    for name, about, trigger in (("release", "cutting a release", "cut a release"), ("garden", "watering plants", "water")):
        folder = project / ".qorvane/skills" / name
        folder.mkdir(parents=True)
        (folder / "SKILL.md").write_text(f"---\nname: {name}\ndescription: {about}\ntriggers: [{trigger}]\n---\nSteps.\n")
    heading = "Relevant skills for this task (metadata only; call `skill_load` for instructions):"
    for task, fitting, other in (("please cut a release of the app", "release", "garden"), ("water the plants", "garden", "release")):
        cli.execute(task)
        block = gateway.steps[-1].text.split(heading)[1].split("\n\n")[0]
        assert f"- {fitting} [available]" in block and f"- {other} [" not in block, block


def test_the_services_skill_catalogue_is_synced_at_start_up_beside_the_users_own(cli, official):
    sign_in_as(official, "ada")

    def entry(name, manual):
        ours = {"qorvane_cli": {"trigger_patterns": ["deploy"]}}
        return {"name": name, "description": "How to deploy", "revision": "gateway-0123456789ab", "sha256": "a" * 64,
                "manual": manual, "clients": ours}  # fmt: skip

    guide = entry("deploy-guide", "Run the deploy script.")
    official.route("/api/skills", {"schema_version": 1, "skills": [guide, entry("Bad Name", "x")]})
    repl = cli.repl()
    synced = eventually(lambda: first_match(cli.home, "skills/deploy-guide/SKILL.md"))
    repl.close()
    assert "Run the deploy script." in synced.read_text() and '  - "deploy"\n' in synced.read_text()
    assert json.loads((synced.parent / ".qorvane-asset.json").read_text())["revision"] == "gateway-0123456789ab"
    assert sorted(path.name for path in synced.parent.parent.iterdir() if path.name.startswith(("Bad", "deploy"))) == [
        "deploy-guide"
    ]

    # The user's own skill of a listed name stays theirs; entries are taken in order, so the guide comes back after.
    own = synced.parent.parent / "mine"
    own.mkdir()
    (own / "SKILL.md").write_text("---\nname: mine\ndescription: my own\n---\nMine.\n")
    synced.unlink()
    official.route("/api/skills", {"schema_version": 1, "skills": [entry("mine", "Theirs."), guide]})
    cli.repl()
    eventually(synced.exists)
    assert (own / "SKILL.md").read_text().endswith("Mine.\n") and not (own / ".qorvane-asset.json").exists()


def test_a_drawn_fact_that_the_embeddings_call_a_twin_is_merged_into_the_memory_it_repeats(cli, official):
    sign_in_as(official, "ada")
    cli.config.update(mem_idle_min_seconds=0, mem_idle_min_turns=2)
    official.route("/api/embed", lambda request: {"embeddings": [[1.0, 0.0]] * len(request.body["input"])})
    twin = {"name": "staging rule", "type": "project", "description": "staging first", "body": "Staging, then prod."}
    official.script(json.dumps([twin]), kind="mem_extract")
    official.script(json.dumps({"description": "deploys: staging, then prod", "body": "Staging, then prod."}), kind="mem_extract")
    official.script(save("deploy-target", "deploys go to staging first"))
    repl = cli.repl()
    repl.converse("remember this", "and prod comes after staging")
    memory = eventually(lambda: first_match(cli.home, "memory/deploy-target.md"))
    eventually(lambda: "Staging, then prod." in memory.read_text(), memory.read_text)
    assert "description: deploys: staging, then prod" in memory.read_text()
    assert not list(cli.home.rglob("memory/staging-rule.md"))
    (embedded,) = {tuple(request.body["input"]) for request in official.requests if request.path == "/api/embed"}
    assert embedded == ("staging first\nStaging, then prod.", "deploys go to staging first\nthe details")


def test_with_the_whole_context_the_services_ranking_orders_the_recalled_memories(cli, official):
    sign_in_as(official, "ada")
    cli.config.update(dynamic_context=False)

    def ranking(request):
        ids = [candidate["id"] for candidate in request.body["candidates"]]
        return {"ranked": [{"id": name, "score": 0.9 - 0.1 * at} for at, name in enumerate(sorted(ids, reverse=True))]}

    official.route("/api/rank", ranking)
    official.script(save("alpha", "deploys go to staging first"), save("beta", "deploys need a ticket"), "Noted.")
    cli.repl().converse("remember these", "how do deploys work?")
    block = official.steps[-1].text.split("★ Most relevant memories for the current task")[1].split("\n\n")[0]
    assert block.index("[beta]") < block.index("[alpha]"), block
    (asked,) = [request.body for request in official.requests if request.path == "/api/rank"][-1:]
    assert asked["query"].startswith("how do deploys work?")


def test_what_is_ranked_goes_to_the_service_masked_of_credentials(cli, official):
    sign_in_as(official, "ada")
    cli.config.update(dynamic_context=False)
    password = "Pw" + "".join(secrets.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(28)) + "7q"
    (cli.home.parent / ".netrc").write_text(f"machine example.com login me password {password}\n")
    official.route("/api/rank", {"ranked": []})
    official.script(save("alpha", "deploys go to staging first"), save("beta", "deploys need a ticket"), "Noted.")
    cli.repl().converse("remember these", f"do deploys need the password {password}?")
    asked = [request.body for request in official.requests if request.path == "/api/rank"]
    assert asked and "[CREDENTIAL REDACTED]" in asked[-1]["query"], asked
    assert not any(password in json.dumps(request.body) for request in official.requests)


def test_a_memory_rewritten_with_its_size_and_times_kept_is_recalled_as_it_now_reads(cli, gateway, project):
    cli.commit_all()
    gateway.script(save("deploy-target", "deploys go to staging first"))
    cli.execute("remember this")
    memory = cli.home / "memory/deploy-target.md"
    an_hour_ago = memory.stat().st_mtime_ns - 3600 * 10**9
    os.utime(memory, ns=(an_hour_ago, an_hour_ago))
    inode = memory.stat().st_ino

    def edit_in_place(request):
        """As `cp -p` or `rsync -t --inplace` would: the same file, length and times."""
        text = memory.read_text()
        with memory.open("r+") as file:
            file.write(text.replace("staging", "preprod"))
        os.utime(memory, ns=(an_hour_ago, an_hour_ago))
        return call("shell", command="true")

    gateway.script(edit_in_place, "Done.")
    cli.execute("how do deploys work?")
    assert memory.stat().st_ino == inode and memory.stat().st_mtime_ns == an_hour_ago
    before, after = [step.text.split("<relevant_memory>")[-1].split("</relevant_memory>")[0] for step in gateway.steps[-2:]]
    assert "deploys go to staging first" in before
    assert "deploys go to preprod first" in after and "staging" not in after, after


def test_a_skill_in_a_hidden_folder_is_never_named_and_an_unreadable_one_only_by_its_name(cli, gateway, project):
    for name in ("plain", "secret", "locked"):
        folder = project / ".qorvane/skills" / name
        folder.mkdir(parents=True)
        (folder / "SKILL.md").write_text(f"---\nname: {name}\ndescription: about {name} things\n---\nSteps.\n")
    for name, flag in (("secret", "hidden"), ("locked", "no-read")):
        saved = cli.run(stdin=f"/private set .qorvane/skills/{name} {flag}\n").stdout
        assert "Private rule saved." in saved, saved
    gateway.script(call("skill_list"), "Done.")
    cli.execute("which skills are there?")
    rows, _ = json.JSONDecoder().raw_decode(gateway.steps[-1].results[-1])
    assert {row["name"]: row["description"] for row in rows if row["name"] in ("plain", "secret", "locked")} == {
        "plain": "about plain things",
        "locked": "",
    }
    assert "secret" not in gateway.steps[-1].results[-1]
    # Loading it by a guessed name answers as for a name that does not exist.
    gateway.script(call("skill_load", name="secret"), call("skill_load", name="nosuch"), "Done.")
    cli.execute("load them")
    hidden, unknown = (result.splitlines()[0] for result in gateway.steps[-1].results[-2:])
    assert hidden == unknown.replace("nosuch", "secret"), (hidden, unknown)
