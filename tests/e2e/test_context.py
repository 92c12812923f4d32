"""What the model is shown over a long turn, and how that is kept inside its window."""

import json
import re
import threading

import pytest
from rig import call, calls, fail, say
from rig.editor import Editor

MARKER = "[CONVERSATION SUMMARY — earlier turns compacted]"
SUMMARY = "## Goal\n- tidy\n## Progress\n- some\n## Next Steps\n- more\n## Critical Context\n- (none)"
PLAIN_PROMPT = re.compile(r"^\$\Z", re.M)
TASK = "rename the frobnicator"


def budget(window):
    return [{"_budget": {"contextWindow": window, "providerMax": 4000}}]


def busy_step(number, prose=0):
    """A step with a long output and, out of reach of pruning, `prose` lines of text. It reports a small window."""
    command = call("shell", command=f"seq {number}0000 {number}0900")
    return calls(command, text=f"step {number} lorem ipsum dolor sit amet\n" * prose, events=budget(32000), piece=4000)


def is_summarised(request):
    return request.messages[0]["content"].startswith(MARKER)


@pytest.fixture
def long_turn(cli):
    """Runs the task with room for many similar steps."""

    def run(**config):
        cli.config.update(max_loops=60, repetition_threshold=60, warning_force_limit=60, critic_enabled=False, **config)
        return cli.execute(TASK)

    return run


def test_only_the_last_message_changes_between_steps(cli, gateway):
    gateway.script(call("shell", command="echo one"), call("shell", command="echo two"), "Done.")
    assert cli.execute(TASK).returncode == 0

    assert len(gateway.steps) == 3
    assert len({step.body["systemPrompt"] for step in gateway.steps}) == 1
    for step in gateway.steps:
        carriers = ["<harness_state>" in (message["content"] or "") for message in step.messages]
        assert carriers == [False] * (len(carriers) - 1) + [True]
    assert gateway.steps[2].messages[:2] == gateway.steps[1].messages[:2]

    (manifest,) = cli.home.glob("**/contexts/sessions/*/*.json")
    stored = json.loads(manifest.read_text())["calls"]
    assert len(stored) == 3
    # Each step's parts are kept as their canonical text, whichever of them were serialised at an earlier step.
    for record, step in zip(stored, gateway.steps):
        parts = {}
        for name in ("system_prompt", "messages", "tool_schemas"):
            data = (manifest.parents[2] / "blobs" / f"{record[name + '_blob']}.json").read_bytes()
            parts[name] = json.loads(data)
            assert data == json.dumps(parts[name], sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        assert parts["messages"][1:] == step.messages
        assert [tool["function"]["name"] for tool in parts["tool_schemas"]] == step.tools


@pytest.mark.parametrize("window, compressed", [(128000, []), (32000, ["tools"])])
def test_the_shipped_prompt_and_tools_leave_the_thread_half_of_the_input(cli, gateway, window, compressed):
    cli.config["budget.assumed_window"] = window
    cli.execute("the server crashed: read its logs and delete the cause")

    (manifest,) = cli.home.glob("**/contexts/sessions/*/*.json")
    stored = json.loads(manifest.read_text())["calls"][0]
    metadata = json.loads((manifest.parents[2] / "blobs" / f"{stored['metadata_blob']}.json").read_text())
    rows = [row for section in metadata["budget"].values() for row in section]
    assert [row["path"] for row in rows if row["triggered"]] == compressed
    assert metadata["budget"]["thread"][0]["allotted"] >= metadata["budget_window"]["input"] / 2
    assert "fs_delete" in gateway.steps[0].tools


def test_a_full_thread_is_pruned_then_summarised_and_keeps_task_and_rules(long_turn, gateway, project):
    rule = {"id": "rule_1", "text": "never touch vendor", "status": "active"}
    (project / ".qorvane").mkdir()
    (project / ".qorvane/rules.json").write_text(json.dumps({"version": 1, "rules": [rule]}))
    gateway.script(*(busy_step(n) for n in range(1, 16)), *(busy_step(n, prose=200) for n in range(16, 28)))
    gateway.always(SUMMARY, kind="compaction")
    gateway.always(SUMMARY.replace("tidy", "reviewed"), kind="compaction_review")
    assert long_turn(compact_background=False).returncode == 0

    def first(condition):
        return next(at for at, request in enumerate(gateway.requests) if condition(request))

    order = [
        first(lambda request: request in gateway.steps and "chars for compaction]" in request.text),
        first(lambda request: request.kind == "compaction"),
        first(lambda request: request.kind == "compaction_review"),
        first(lambda request: request in gateway.steps and is_summarised(request)),
    ]
    assert order == sorted(order)
    assert TASK in gateway.of_kind("compaction")[0].text
    after = gateway.requests[order[-1]]
    assert "- reviewed" in after.messages[0]["content"]
    assert TASK in after.messages[-1]["content"]
    assert "never touch vendor" in after.body["systemPrompt"]


def test_a_credential_read_early_leaves_the_summary_to_be_made_without_it(long_turn, gateway, project):
    (project / "env.txt").write_text("OPENAI_API_KEY=sk-live0123456789abcdefXYZ\n")
    gateway.script(call("shell", command="cat env.txt"), *(busy_step(n, prose=200) for n in range(1, 28)))
    gateway.always(SUMMARY, kind="compaction")
    gateway.always(SUMMARY, kind="compaction_review")
    assert long_turn(compact_background=False).returncode == 0
    sent = [request.text for request in gateway.of_kind("compaction")]
    assert sent and not any("sk-live" in text for text in sent)
    assert any("<KEY>" in text for text in sent)
    assert any(is_summarised(step) for step in gateway.steps)


def test_a_history_that_the_secret_gate_refuses_says_why_it_cannot_be_compacted(long_turn, gateway, project):
    (project / "env.txt").write_text("the admin password is Tr0ub4dor&3xyz\n")
    gateway.script(call("shell", command="cat env.txt"), *(busy_step(n, prose=200) for n in range(1, 28)))
    done = long_turn(compact_background=False)
    assert done.returncode != 0
    assert "Compaction skipped: the history holds text the secret gate refuses; history was retained." in done.stderr
    assert not gateway.of_kind("compaction")


def test_steps_go_on_while_a_background_summary_is_slow(long_turn, gateway):
    release = threading.Event()
    steps_during_summary = []

    def step(request):
        if is_summarised(request):
            return "Done."
        if gateway.of_kind("compaction") and not release.is_set():
            steps_during_summary.append(request)
            if len(steps_during_summary) == 3:
                release.set()
        number = len(gateway.steps)
        return call("shell", command=f"echo {number}") if steps_during_summary else busy_step(number, prose=40)

    gateway.always(step)
    gateway.always(say(SUMMARY, hold=release), kind="compaction")
    assert long_turn(**{"budget.thread.compact_target": 0.3, "budget.thread.compact_background": 0.4}).returncode == 0
    assert len(steps_during_summary) == 3
    assert is_summarised(gateway.steps[-1])


def test_a_junk_summary_ends_the_turn_with_the_history_retained(long_turn, gateway):
    gateway.always(lambda _: busy_step(len(gateway.steps), prose=400))
    gateway.always("Sure, I will get on with it.", kind="compaction")
    done = long_turn()
    assert done.returncode != 0
    assert "history was retained" in done.stderr
    assert gateway.of_kind("compaction")
    assert not any(is_summarised(step) for step in gateway.steps)


def test_the_window_a_model_reported_sizes_the_first_request_of_the_next_run(cli, gateway):
    gateway.script(say("ok", events=[{"_budget": {"contextWindow": 9000, "providerMax": 2000}}]))
    cli.execute("hi", "--model", "m1")
    done = cli.execute("hi again", "--model", "m1")
    assert "Context window exhausted by system prompt, tools and output reserve" in done.stderr
    assert len(gateway.steps) == 1


def test_a_lasting_overflow_ends_the_turn_after_two_rounds(cli, gateway):
    gateway.script(call("shell", command="echo one"), call("shell", command="echo two"))
    gateway.always(fail(400, {"message": "This model's maximum context length is 8192 tokens."}))
    done = cli.execute(TASK)
    assert done.returncode != 0
    assert len(gateway.steps) == 2 + 3
    assert "(context overflow persists after 2 compaction rounds — giving up)\n" in done.stderr
    assert "maximum context length is 8192 tokens." in done.stderr and '{"' not in done.stderr


@pytest.mark.parametrize("served, verbatim", [("big-2026", True), ("other", False)])
def test_reasoning_returns_verbatim_only_to_the_model_that_wrote_it(cli, gateway, served, verbatim):
    gateway.script(calls(call("shell", command="true"), reasoning="let me think", events=[{"model": served}]))
    cli.execute(TASK, "--model", "big")
    recorded = gateway.steps[1].messages[1]
    assert (recorded.get("reasoning_content") == "let me think") == verbatim
    assert ("<prior_reasoning" in (recorded["content"] or "")) != verbatim
    assert "_reasoning_model" not in recorded


def test_an_interrupt_stops_a_visible_compaction_and_the_next_turn_goes_on(cli, gateway):
    cli.config.update(compact_background=False, critic_enabled=False)
    gateway.script(*(busy_step(n, prose=500) for n in range(1, 4)), "First answer.")
    gateway.script(say(SUMMARY, hold=threading.Event()), kind="compaction")
    repl = cli.start("--simple-prompt")
    repl.wait_for(PLAIN_PROMPT)
    repl.enter(TASK)
    repl.wait_for("generating summary")
    repl.press("esc")
    repl.wait_for(PLAIN_PROMPT)

    repl.enter("go on")
    repl.wait_for("First answer.")
    assert gateway.steps[-1].messages[0]["content"] == TASK


def test_without_a_thread_the_next_turn_sees_older_steps_as_a_digest_and_the_newest_whole(cli, gateway):
    cli.config["use_message_thread"] = False
    steps = [call("shell", command="echo ready")] * 3 + [call("shell", command="ls /nowhere-at-all")]
    steps += [call("shell", command=f"echo step-{n}") for n in range(6)]
    gateway.script(*steps, "Done.", "It went fine.")
    repl = cli.repl()
    repl.converse("prepare things", "what happened?")
    seen = gateway.steps[-1].text
    section = seen.split("<recent_terminal_output>\n")[1].split("\n</recent_terminal_output>")[0]
    digest = section.split("[RECENT — last 4 step(s)]")
    assert len(digest) == 2, seen
    older, recent = digest
    assert "  [1-3] ✓ echo ready rc=0 (×3) → " in older and "  [4] ✗ ls /nowhere-at-all rc=2 → " in older, older
    assert older.startswith("[DIGEST — 6 older step(s) (errors:1)]")
    assert "--- Step 10: echo step-5 rc=0 ---\nstep-5" in recent and "step-1" not in recent


def write_big(content):
    """The model's call that writes `content` to big.txt, streamed in large pieces: in the usual small ones, 3 MB of
    arguments are 200 000 events, and reading those is what the test would measure."""
    return calls(call("write", path="big.txt", content=content), piece=65536)


def test_a_huge_write_leaves_the_session_usable_and_what_is_sent_within_the_window(cli, gateway, project):
    """With no summary to be had, the editor's session goes on after the model wrote 3 MB: the file keeps it
    all, the requests do not."""
    cli.config["budget.assumed_window"] = 128000
    huge = "0123456789abcdef\n" * (3_000_000 // 17)
    gateway.script(write_big(huge), "Written.", "Still here.")
    gateway.always("Sure, I will get on with it.", kind="compaction")
    editor = Editor(cli.spawn("--acp"))
    editor.ask("initialize", protocolVersion=1)
    session = editor.open(project)
    assert editor.prompt(session, "write the big file")["result"] == {"stopReason": "end_turn"}
    assert editor.prompt(session, "and now?")["result"] == {"stopReason": "end_turn"}

    assert (project / "big.txt").read_text() == huge
    last = gateway.steps[-1]
    assert "and now?" in last.text
    assert len(json.dumps(last.messages)) < 128000 * 3.5
    (write,) = [tool for message in last.messages for tool in message.get("tool_calls") or []]
    assert write["function"]["name"] == "write"
    assert "big.txt" in write["function"]["arguments"] and "truncated" in write["function"]["arguments"]
    assert any(message.get("tool_call_id") == write["id"] for message in last.messages)


@pytest.mark.parametrize("summary", [SUMMARY, "Sure, I will get on with it."])
def test_after_a_huge_write_the_steps_go_on_without_a_summary(cli, gateway, project, summary):
    """The cut arguments are what the window holds, so the thread that sends them needs no summary, whether or
    not one could be had."""
    cli.config["budget.assumed_window"] = 128000
    huge = "0123456789abcdef\n" * (3_000_000 // 17)
    more = [call("shell", command=f"echo step-{number}") for number in range(1, 4)]
    gateway.script(write_big(huge), *more, "Done.")
    gateway.always(summary, kind="compaction")
    assert cli.execute("write the big file, then go on").returncode == 0

    assert (project / "big.txt").read_text() == huge
    assert [len(gateway.steps), len(gateway.of_kind("compaction"))] == [5, 0]
    assert not is_summarised(gateway.steps[-1]) and "step-3" in gateway.steps[-1].results[-1]
