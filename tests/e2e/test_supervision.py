"""Auto-pilot, the turn watchers, the signal logs and the training store, in the real program."""

import json
import re
import threading

from rig import Reply, call, say

PHASED = "First create the schema, then update the loader"
LONG = "Please describe what the files in this project are for"
DECOMPOSE = ""  # that request names no kind


def rows(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def converse(repl, *lines):
    for line in lines:
        repl.enter(line)
        repl.wait_for_prompt()


def test_a_phased_task_gets_a_hint_unless_it_is_overridden(cli, repl, gateway):
    gateway.script('["Create the schema", "Update the loader"]', kind=DECOMPOSE)

    converse(repl, PHASED, f"!{PHASED}")

    hinted, overridden = (step.messages[-1]["content"] for step in gateway.steps)
    assert "sequential phases:\n  1. Create the schema\n  2. Update the loader\n\n" in hinted
    assert f"doesn't fit.\n\n{PHASED}" in hinted
    assert overridden.startswith(PHASED)
    assert "[auto-pilot] pipeline_hint · 2 subtasks\n" in repl.text
    assert "[auto-pilot] overridden by ! prefix - single agent mode" in repl.text
    assert json.loads((cli.home / "branches.json").read_text())["root"] == "kind"


def test_esc_ends_the_wait_for_a_decomposition(repl, gateway):
    gateway.always(say("[]", hold=threading.Event()), kind=DECOMPOSE)
    repl.enter(PHASED)
    gateway.wait_for(1, DECOMPOSE)
    repl.press("esc")
    repl.wait_for_prompt()
    assert not gateway.steps


def test_side_calls_that_never_answer_hold_up_neither_turn_nor_exit(cli, gateway):
    never = threading.Event()
    answered = []
    for kind in (DECOMPOSE, "intent", "critic"):
        gateway.always(lambda _: answered.append(never.wait(300)) or "", kind=kind)
    cli.config["auto_pilot_decompose_timeout"] = 0.05
    gateway.script(*(call("shell", command=f"echo {n}") for n in range(5)))
    gateway.script(lambda _: gateway.wait_for(1, "critic") and "Finished.")

    result = cli.run(stdin=f"{PHASED}\n")

    assert (result.returncode, answered) == (0, [])
    assert "2 subtasks (heuristic)" in result.stdout and "Finished." in result.stdout
    never.set()


def test_nothing_is_recorded_until_it_is_switched_on(cli, repl, gateway, project):
    gateway.script(call("ls", path="."))
    converse(repl, LONG, "Please try again", "/training local")
    assert "No samples captured yet." in repl.text
    assert [path.name for path in project.glob(".qorvane/*.jsonl")] == ["events.jsonl"]
    assert not list(cli.home.rglob("*.sqlite3"))


def test_a_correction_is_logged_and_noted_for_one_step(cli, gateway, project):
    log = project / ".qorvane/repair_signals.jsonl"
    gateway.script('{"kind": "contradicted", "later_anchor": "is wrong"}', kind="repair_signal")
    gateway.script('{"understood": "port 80", "analysis": "It is 8080."}', kind="repair_reflection")

    def keep_working(request):
        noted = any("<user_correction>" in step.body["message"] for step in gateway.steps[:-1])
        return "Fixed." if noted else call("shell", command=f"echo {len(gateway.steps)}")

    gateway.script("It uses port 80.")
    gateway.always(keep_working)
    converse(cli.repl(env={"QORVANE_REPAIR_SIGNALS": "yes"}), "Which port is used?", "That is wrong, I think")

    assert [row["kind"] for row in rows(log)] == ["followup", "verdict", "reflection"]
    assert sum('- acted on: "port 80"' in step.text for step in gateway.steps) == 1


def test_each_builder_turns_a_run_into_its_dataset(cli, gateway, project):
    for name in ("a.py", "b.py"):
        (project / name).write_text("os.path.join(needle)\n")
    cli.config.update(precheck_capture=True, rag_capture=True)
    gateway.script(call("grep", pattern="ne+dle"), call("read", path="b.py"), call("read", path="gone.py"))
    cli.execute("find it")
    gateway.script(call("shell", command="true"))
    cli.execute("spin", "--config=max_loops=1")

    def build(name):
        summary = cli.run_tool("qorvane-datasets", name, ".", "-o", "out").stdout
        return summary, rows(project / f"out/{name}_train.jsonl")

    summary, samples = build("precheck")
    assert {("fs.read | b.py", "ok"), ("fs.read | gone.py", "not_found")} < {(s["text"], s["label"]) for s in samples}
    assert "unique        : 4" in summary
    summary, examples = build("rerank")
    assert examples == [{"query": "ne+dle", "positive": "b.py", "negatives": ["a.py"], "tool": "fs.grep"}]
    summary, runs = build("stuck")
    assert "labeled         : ok 1 · stuck 1 · skipped 0" in summary
    assert [run["feats"] for run in runs if run["label"] == "ok"] == [
        {"n_steps": 3, "n_unique_tools": 2, "fail_rate": 0.333, "max_repeat_run": 2, "loops": 3}
    ]


def test_local_capture_is_exported_and_purged(cli):
    cli.run(stdin="/training local on\n")
    cli.execute("hello")  # leaves at once, with the sample still queued

    commands = ["local", "local export ~/new/x.jsonl", "local export .", "local purge\n", "local purge\ny", "status"]
    shown = cli.run(stdin="".join(f"/training {command}\n" for command in commands)).stdout

    (sample,) = rows(cli.home.parent / "new/x.jsonl")
    assert [message["role"] for message in sample["messages"]] == ["system", "user", "assistant"]
    assert sample["task_kind"] == "main_loop" and sample["tools"]
    for line in (
        "1 sample · 1 trajectory · ",
        "Wrote 1 samples to ~/new/x.jsonl.",
        "Local training export failed: [Errno 21]",
        "Kept.",
        "Deleted 1 samples.",
        "available only with the official Qorvane backend",
    ):
        assert line in shown


def test_an_off_track_verdict_reaches_the_agent_once_and_the_user_sees_it(cli, gateway):
    cli.config.update(critic_min_loop=1, critic_interval=1, max_loops=60)
    verdict = {"on_track": False, "score": 12, "issue": "It edits docs instead of the bug", "suggestion": "Open the bug"}
    gateway.always(json.dumps(verdict), kind="critic")
    nudge = '<progress_check score="10">\nIssue: It edits docs instead of the bug\nNext: Open the bug\n</progress_check>'

    def step(request):
        if any(nudge in other.text for other in gateway.steps[:-1]) or len(gateway.steps) > 50:
            return say("Back on it.")
        return call("shell", command=f"echo step {len(gateway.steps)}")

    gateway.always(step)
    repl = cli.repl()
    converse(repl, "fix the crash in the parser")
    assert "Progress check: off track (score 10/100) — corrective guidance injected" in repl.text
    # Injected once into the thread, where it then stays.
    assert max(request.text.count(nudge) for request in gateway.steps) == 1


def test_a_blocker_the_critic_reports_reaches_a_script_on_standard_error(cli, gateway):
    cli.config.update(critic_min_loop=1, critic_interval=1)
    report = {"kind": "blocked", "text": "The tests need a database"}
    gateway.always(json.dumps({"on_track": True, "score": 80, "user_report": report}), kind="critic")

    # A verdict that comes after the last step is dropped with its turn, so the run goes on until the report is told.
    def step(request):
        journal = cli.project / ".qorvane/events.jsonl"
        told = journal.exists() and '"critic_user_report"' in journal.read_text()
        return say("Finished.") if told else call("shell", command=f"echo {len(gateway.steps)}")

    gateway.always(step)
    result = cli.execute("fix the crash in the parser")
    assert re.search(r"^AUX Blocked · primary · as of \d\d:\d\d:\d\d\nThe tests need a database$", result.stderr, re.M)
    assert "database" not in result.stdout


def test_the_agreed_reading_is_pinned_and_a_dispute_that_does_not_settle_goes_to_the_user(cli, gateway):
    cli.config.update(intent_debate_rounds=1, critic_enabled=False, max_loops=60)
    task = "Please rename the config loader to settings loader and keep the old name working"
    spec = {
        "goal": "Rename the config loader",
        "requirements": [
            {"id": "R1", "text": "Rename the loader", "anchor": "rename the config loader"},
            {"id": "R2", "text": "Delete the tests", "anchor": "delete all the tests"},
        ],
        "task_breakdown": ["Rename the loader", "Keep an alias"],
    }
    gateway.always(json.dumps(spec), kind="intent")
    drift = {"severity": "scope_error", "divergences": [{"req_id": "R1", "steps": [1], "what": "It edits the README"}]}
    gateway.always(json.dumps(drift), kind="intent_compare")
    question = "Should the README change too?"
    gateway.always(json.dumps({"verdict": "unresolved", "user_question": question}), kind="intent_judge")

    def step(request):
        if "Intent check: unresolved" in repl.text or len(gateway.steps) > 50:
            return say("Over to you.")
        rebuttal = '"keep the old name working" means the README must say so.' if "<intent_correction" in request.text else ""
        return Reply(text=rebuttal, tool_calls=[("shell", {"command": f"echo step {len(gateway.steps)}"})])

    gateway.always(step)
    repl = cli.repl()
    converse(repl, task)
    assert f"Intent check: unresolved after 1 rounds — the agent has been asked to put this to you: {question}" in repl.text
    pinned = [request.body["systemPrompt"] for request in gateway.steps if "<task_understanding" in request.body["systemPrompt"]]
    assert pinned and "Rename the loader" in pinned[-1] and "Delete the tests" not in pinned[-1]
    assert '<intent_correction severity="scope_error">' in gateway.steps[-1].text
    assert "Rename the loader" in repl.converse("/task list") and "Keep an alias" in repl.text
