"""SIGKILL at 200 random moments: every store loads, the conversation resumes, the next start reaps the orphans."""

import json
import os
import random
import subprocess
import re
import threading
import time
from contextlib import suppress
from pathlib import Path

import pytest
from rig import call, calls, eventually, is_running
from test_apps import bridge_call, final_of
from workload import (
    AGENTS,
    NOTES,
    fill_snapshots,
    lost_snapshots,
    new_stores,
    prepare,
    run_lines,
    settings,
    snapshot_conversations,
    snapshot_faults,
    snapshot_leftovers,
    steps,
    unloadable,
)

HOMES, KILLS_IN_EACH = 20, 10


def steps_with_a_stubborn_job(word):
    return [call("terminal_exec", name=word, command="trap '' HUP TERM; sleep 600"), *steps(word)]


def survivors(cli):
    """The command lines of the processes that have this home in their environment."""
    found = []
    for process in Path("/proc").glob("[0-9]*"):
        with suppress(OSError):
            if os.fsencode(cli.home) in (process / "environ").read_bytes() and is_running(process.name):
                found.append((process / "cmdline").read_text())
    return found


def work(cli, gateway, word, kill_after=None):
    """Starts, works two turns with commands between them, and leaves. Returns the turns that were seen to end."""
    repl = cli.start("--resume", "--simple-prompt")
    if kill_after is not None:
        threading.Timer(kill_after, repl.process.kill).start()
    ended = []
    # At a terminal /model asks a question, and this run answers none; the new stores have campaigns of their own.
    skipped = new_stores(word)
    commands = [line for line in settings(word, gateway.url) if not line.startswith("/model") and line not in skipped]
    for prompts, line in enumerate([f"work on {word}a", *commands, f"work on {word}b", "/q"], start=1):
        repl.wait_until(lambda: repl.output.count(b"\n$ ") >= prompts or repl.process.poll() is not None)
        if repl.output.count(b"\n$ ") < prompts:
            break
        ended += [word + turn for turn in "ab" if f"Finished {word}{turn}.".encode() in repl.output]
        with suppress(OSError):
            repl.enter(line)
    repl.wait_for_exit()
    repl.hang_up()
    return ended


@pytest.mark.parametrize("seed", range(HOMES))
def test_kills(cli, gateway, seed):
    prepare(cli, gateway, steps_with_a_stubborn_job)
    started = time.monotonic()
    last_ended = work(cli, gateway, "first")[-1]
    whole_run = time.monotonic() - started

    chance = random.Random(seed)
    for number in range(KILLS_IN_EACH):
        captured = snapshot_conversations(cli)
        last_ended = [last_ended, *work(cli, gateway, f"run{number}", chance.uniform(0, whole_run))][-1]
        assert not list(unloadable(cli))
        assert not lost_snapshots(cli, captured)
        notes = (cli.project / NOTES).read_text()
        assert notes.endswith("END\n") and last_ended in notes

        gateway.requests.clear()
        done = run_lines(cli, "what happened?")
        assert done.returncode == 0, done.stderr
        assert f"Finished {last_ended}." in gateway.steps[0].text, done.stdout
        assert (cli.home / f"memory/{last_ended}.md").exists()
        eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)


def session(cli, lines, kill_after=None, at_prompt=lambda repl, line: None):
    """Types each line at a prompt, then /q; `at_prompt` runs before each. Returns what the terminal showed."""
    repl = cli.start("--resume", "--simple-prompt")
    if kill_after is not None:
        threading.Timer(kill_after, repl.process.kill).start()
    for prompts, line in enumerate([*lines, "/q"], start=1):
        repl.wait_until(lambda: repl.output.count(b"\n$ ") >= prompts or repl.process.poll() is not None)
        if repl.output.count(b"\n$ ") < prompts:
            break
        with suppress(OSError):
            at_prompt(repl, line)
        with suppress(OSError):
            repl.enter(line)
    repl.wait_for_exit()
    repl.hang_up()
    return repl.output.decode(errors="replace")


def timed(run):
    started = time.monotonic()
    run()
    return time.monotonic() - started


def graph_runs(cli):
    """The stored graph runs, the ones moved to the archive beside the store included."""
    path = cli.project / ".qorvane/workflow_runs.json"
    runs = json.loads(path.read_text())["runs"] if path.exists() else {}
    archive = cli.project / ".qorvane/workflow_runs.archive"
    for file in archive.glob("[!.]*.json") if archive.exists() else []:
        runs.setdefault(file.stem, json.loads(file.read_text()))
    return {run_id: run for run_id, run in runs.items() if run["kind"] == "zrn"}


def check_after_the_kill(cli):
    assert not list(unloadable(cli))
    assert run_lines(cli, "what happened?").returncode == 0
    eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)
    assert not list(unloadable(cli))


@pytest.mark.parametrize("seed", range(HOMES))
def test_kills_in_a_workflow_run(cli, gateway, seed):
    """A killed graph resumes from what it stored, and every node of it runs to the end once."""
    prepare(cli, gateway)
    lines = ["/zrt run plan.zrt", "/zrn run flow.zrn"]
    whole_run = timed(lambda: session(cli, lines))
    chance = random.Random(seed)
    for _ in range(KILLS_IN_EACH):
        session(cli, lines, chance.uniform(0, whole_run))
        check_after_the_kill(cli)
        for run_id, run in graph_runs(cli).items():
            if run["status"] != "completed":
                done = run_lines(cli, f"/zrn resume {run_id}")
                assert "ZRN run completed: flow.zrn" in done.stdout, done.stdout + done.stderr
            assert sorted(graph_runs(cli)[run_id]["history"]) == sorted(AGENTS), run_id


def bridge_work(cli, word):
    """Between the lines of the session: once the application runs, the page asks its agent to work."""

    def at_prompt(repl, line):
        if line != "/app stop demo":
            return
        repl.wait_until(lambda: b"demo is running in sub-terminal" in repl.output or repl.process.poll() is not None)
        [state] = (cli.home / "app-state/demo").iterdir()
        runtime = json.loads((state / "runtime.json").read_text())
        agent = runtime["agent_id"]
        sent = {"kind": "chat", "reqId": word, "payload": {"message": f"work on {word}"}}
        try:
            assert bridge_call(runtime, "POST", f"/api/agents/{agent}/send", sent)[0] == 200
            assert final_of(runtime, word)["meta"]["status"] == "success"
        except (AssertionError, KeyError):
            # The kill may come while the page waits: the application's bridge, whose program is gone, then
            # rightly answers "unknown agent". Only while the program lives is a missing answer a fault.
            with suppress(subprocess.TimeoutExpired):
                repl.process.wait(5)
            if repl.process.poll() is None:
                raise

    return at_prompt


@pytest.mark.parametrize("seed", range(HOMES))
def test_kills_in_a_bridge_session(cli, gateway, seed):
    """What the application's agent finished stays done, and its application and bridge end with the program."""
    prepare(cli, gateway)
    lines = ["/app start demo", "/app stop demo"]
    whole_run = timed(lambda: session(cli, lines, at_prompt=bridge_work(cli, "first")))
    assert "first" in (cli.project / NOTES).read_text()
    chance = random.Random(seed)
    for number in range(KILLS_IN_EACH):
        word = f"run{number}"
        shown = session(cli, lines, chance.uniform(0, whole_run), bridge_work(cli, word))
        check_after_the_kill(cli)
        notes = (cli.project / NOTES).read_text()
        assert notes.endswith("END\n") and (word in notes or "Application demo stopped" not in shown), notes


LARGE = 4 << 20
# As many conversations as the snapshot store keeps.
SNAPSHOT_LIMIT = 200


def large_steps(word):
    """A turn that leaves the session megabytes larger, with nothing of that drawn on the terminal."""
    return [calls(call("think", thought=f"{word} " + "x" * LARGE), piece=1 << 16), f"Finished {word}."]


@pytest.mark.parametrize("seed", range(HOMES))
def test_kills_while_a_large_session_is_saved(cli, gateway, seed):
    """Killed as a session of many megabytes is saved, and as its requests are captured into a full snapshot store:
    the session resumes with every turn that was seen to end, and the store keeps every conversation but its oldest,
    each whole."""
    prepare(cli, gateway, large_steps)
    lines = lambda word: [f"work on {word}a", f"work on {word}b"]  # noqa: E731
    whole_run = timed(lambda: session(cli, lines("first")))
    copies = fill_snapshots(cli, SNAPSHOT_LIMIT)
    ended = ["firsta", "firstb"]
    chance = random.Random(seed)
    for number in range(KILLS_IN_EACH):
        word = f"run{number}"
        kept = snapshot_conversations(cli) - copies
        shown = session(cli, lines(word), chance.uniform(0, whole_run))
        # A turn has ended once the prompt is back after its answer.
        ended += [word + turn for turn in "ab" if "\n$ " in shown.partition(f"Finished {word}{turn}.")[2]]
        assert not list(unloadable(cli))
        assert not lost_snapshots(cli, kept)
        assert not list(snapshot_faults(cli))

        gateway.requests.clear()
        done = run_lines(cli, "what happened?")
        assert done.returncode == 0, done.stderr
        missing = [turn for turn in ended if f"Finished {turn}." not in gateway.steps[0].text]
        assert not missing, done.stdout + done.stderr
        assert not snapshot_leftovers(cli)
        eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)
    assert len(snapshot_conversations(cli)) <= SNAPSHOT_LIMIT


ENDPOINTS = "home/.qorvane/terminal-endpoints"


def adopt(cli, elsewhere):
    """B works in the project; A, elsewhere, adopts it as w. Returns (A, B)."""
    b = cli.repl("--resume")
    a = cli.repl(cwd=elsewhere)
    ref = re.search(rf"(local:\S+) · account \S+ · pid {b.process.pid}\b", a.converse("/term peers"))[1]
    a.enter(f"/term adopt {ref} --name w")
    invite = b.wait_until(lambda: re.search(r"/term accept\s+([0-9a-f]{32})", b.text), "the invitation").group(1)
    assert "Adopted as w; assign work from the controller." in b.converse(f"/term accept {invite}")
    return a, b


def delegated_job(cli, elsewhere, word, kill=None):
    """Adopts B, hands its primary the work of `word` and waits for it to end, or kills (A or B, after a while)
    while it runs. Returns whether the job was seen to end, and the time it took."""
    a, b = adopt(cli, elsewhere)
    started = time.monotonic()
    a.enter(f"/station w/primary --task work on {word}")
    if kill is not None:
        victim, after = kill
        threading.Timer(after, (a, b)[victim].process.kill).start()
    ended = lambda: f"[completed] — Finished {word}." in a.converse("/agents --plain w/primary")  # noqa: E731
    try:
        eventually(lambda: a.process.poll() is not None or b.process.poll() is not None or ended(), timeout=60)
    except (AssertionError, OSError):
        pass
    seen = a.process.poll() is None and b.process.poll() is None and ended()
    took = time.monotonic() - started
    for repl in (a, b):
        with suppress(OSError):
            if repl.process.poll() is None:
                repl.enter("/q")
        repl.wait_for_exit()
        repl.hang_up()
    return seen, took


def running_shown(cli):
    """What a fresh start of B lists as still at work."""
    listed = run_lines(cli, "/agents --plain").stdout
    return [line for line in listed.splitlines() if re.search(r"\((running|queued|waiting|thinking)\)", line)]


def endpoint_leftovers(cli):
    return [path.name for path in (cli.root / ENDPOINTS).glob(".*.tmp")]


@pytest.mark.parametrize("seed", range(HOMES // 2))
def test_kills_during_an_adopted_job(cli, gateway, seed):
    """Either side of an adoption killed while the adopted primary works: B's stores load and keep what it finished,
    nothing is shown as still running once both have ended, and no process or temporary file stays behind."""
    prepare(cli, gateway)
    elsewhere = cli.root / "elsewhere"
    elsewhere.mkdir()
    seen, whole_job = delegated_job(cli, elsewhere, "first")
    assert seen
    finished = ["first"]
    chance = random.Random(seed)
    for number in range(KILLS_IN_EACH):
        word = f"run{number}"
        victim, moment = chance.randrange(2), chance.uniform(0, 1.2 * whole_job)
        seen, _ = delegated_job(cli, elsewhere, word, (victim, moment))
        finished += [word] if seen else []
        assert not list(unloadable(cli))
        notes = (cli.project / NOTES).read_text()
        assert notes.endswith("END\n") and all(word in notes for word in finished), notes
        assert all((cli.home / f"memory/{word}.md").exists() for word in finished)
        eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)
        assert not running_shown(cli)
        assert not endpoint_leftovers(cli)
