"""SIGKILL at 200 random moments: every store loads, the conversation resumes, the next start reaps the orphans."""

import os
import random
import threading
import time
from contextlib import suppress
from pathlib import Path

import pytest
from rig import call, eventually, is_running
from workload import NOTES, prepare, run_lines, settings, steps, unloadable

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
    # At a terminal /model asks a question, and this run answers none.
    commands = [line for line in settings(word, gateway.url) if not line.startswith("/model")]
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
        last_ended = [last_ended, *work(cli, gateway, f"run{number}", chance.uniform(0, whole_run))][-1]
        assert not list(unloadable(cli))
        notes = (cli.project / NOTES).read_text()
        assert notes.endswith("END\n") and last_ended in notes

        gateway.requests.clear()
        done = run_lines(cli, "what happened?")
        assert done.returncode == 0, done.stderr
        assert f"Finished {last_ended}." in gateway.steps[0].text, done.stdout
        assert (cli.home / f"memory/{last_ended}.md").exists()
        eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)
