"""SIGKILL at random moments of graph runs and of the resumes at their gates: the run store always loads and keeps
every checkpoint that any reader saw before the kill, no temporary file or process outlives the next start, and what
the killed program drove is shown as interrupted, never as running, until a resume takes it to its end."""

import json
import random
import shutil
import threading
import time
from contextlib import suppress

import pytest
from rig import eventually, say
from test_kills import session, survivors, timed
from workload import run_lines, unloadable

HOMES, KILLS_IN_EACH = 20, 10
AGENTS = ["plan", "left", "right", "join", "gate", "ship"]
GRAPH = """(plan.zrt)#plan#
(left.zrt)#left#
(right.zrt)#right#
(join.zrt)#join# { join: "all" }
!(gate.zrt)#gate#
(ship.zrt)#ship#
#plan# => #left#
#plan# => #right#
#left# -> #join#
#right# -> #join#
#join# -> #gate#
#gate# -> { on: APPROVED } #ship#
"""
STORE = ".qorvane/workflow_runs.json"
ARCHIVE = ".qorvane/workflow_runs.archive"


BACKLOG = ARCHIVE + "/.backlog.json"  # a store too large to read at a run, set aside whole


def stored(cli):
    """Every run record, archived ones included; the archive is read first, as a run only ever moves into it, then
    a backlog, which only ever moves out, then the store."""
    runs = {}
    archive = cli.project / ARCHIVE
    for path in archive.glob("[!.]*.json") if archive.exists() else []:  # not the index
        with suppress(FileNotFoundError):
            runs[path.stem] = json.loads(path.read_text())
    for path in (BACKLOG, STORE):
        with suppress(FileNotFoundError):
            runs.update(json.loads((cli.project / path).read_text())["runs"])
    return runs


class Watcher:
    """Reads the store over and over while the program works: whatever a reader saw was committed."""

    def __init__(self, cli):
        self.cli, self.seen, self.done = cli, {}, threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.is_set():
            with suppress(json.JSONDecodeError):  # an archive file read as it was removed and written again
                for run_id, run in stored(self.cli).items():
                    if len(run["checkpoints"]) > len(self.seen.get(run_id, [])):
                        self.seen[run_id] = run["checkpoints"]
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.seen


def old_store():
    """About 10 MB of finished graph runs of 500 events, as an older program left them."""
    events = [{"type": "node_completed", "payload": {"node": "a", "n": n, "output": "what the node said " * 4},
               "createdAt": 1.0, "seq": n + 1} for n in range(500)]  # fmt: skip
    runs = {f"zrn-{n:012x}": {"runId": f"zrn-{n:012x}", "kind": "zrn", "source": "old.zrn", "status": "completed",
                              "history": AGENTS, "checkpoints": [{"id": "cp-0001"}], "createdAt": 1000.0 + n,
                              "updatedAt": 1000.0 + n, "pendingInterrupt": None, "events": events}
            for n in range(100)}  # fmt: skip
    return runs, json.dumps({"runs": runs, "version": 3}, indent=2)


def lines_for(cli):
    """Starts a graph, and answers every gate that waits."""
    waiting = [run_id for run_id, run in stored(cli).items() if run["kind"] == "zrn" and run["status"] == "paused"]
    return ["/zrn run flow.zrn", *(f"/zrn resume {run_id} approved" for run_id in waiting)]


def leftovers(cli):
    found = list((cli.project / ".qorvane").glob(".workflow_runs.json.*.tmp"))
    archive = cli.project / ARCHIVE
    return found + (list(archive.glob(".*.tmp")) if archive.exists() else [])


def shown_as_running(cli):
    shown = run_lines(cli, "/zrn status", "/zrt status").stdout
    return [line for line in shown.splitlines() if "  running  " in line]


def finish(cli, run_id):
    """Resumes a graph run until it is done; a crashed run may first stop at its gate again."""
    for _ in range(3):
        run = stored(cli)[run_id]
        if run["status"] == "completed":
            return
        verdict = " approved" if run["pendingInterrupt"] else ""
        done = run_lines(cli, f"/zrn resume {run_id}{verdict}")
        assert "ZRN run" in done.stdout, done.stdout + done.stderr
    assert stored(cli)[run_id]["status"] == "completed", stored(cli)[run_id]


@pytest.mark.parametrize("seed", range(HOMES))
def test_kills_in_graph_runs_and_at_their_gates(cli, gateway, seed):
    gateway.always(lambda request: say("Done."))
    for name in AGENTS:
        (cli.project / f"{name}.zrt").write_text(f"#{name}# {{ -> Do the {name} part }}")
    (cli.project / "flow.zrn").write_text(GRAPH)
    whole_run = timed(lambda: session(cli, lines_for(cli)))
    chance = random.Random(seed)
    for _ in range(KILLS_IN_EACH):
        watcher = Watcher(cli)
        session(cli, lines_for(cli), chance.uniform(0, whole_run))
        seen = watcher.stop()

        assert not list(unloadable(cli))
        assert not list((cli.project / ".qorvane").glob("workflow_runs.json.corrupt-*"))
        runs = stored(cli)
        for run_id, checkpoints in seen.items():
            assert run_id in runs, run_id
            assert runs[run_id]["checkpoints"][: len(checkpoints)] == checkpoints, run_id
        assert not shown_as_running(cli)
        eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)

        # The next program that writes sweeps what the killed one left, and resumes take every graph to its end.
        for run_id, run in stored(cli).items():
            if run["kind"] == "zrn":
                finish(cli, run_id)
        assert not leftovers(cli)
        assert not [run_id for run_id, run in stored(cli).items() if run["status"] == "running"]
        for run_id, run in stored(cli).items():
            if run["kind"] == "zrn":
                assert sorted(set(run["history"])) == sorted(AGENTS), run_id
    assert not shown_as_running(cli)
    assert list((cli.project / ARCHIVE).glob("[!.]*.json")), "the finished runs never reached the archive"


@pytest.mark.parametrize("seed", range(4))
def test_kills_while_a_large_old_store_moves_out(cli, gateway, seed):
    """The first write sets an old store aside whole and a thread moves it out; a kill anywhere in that loses no run."""
    gateway.always(lambda request: say("Done."))
    for name in AGENTS:
        (cli.project / f"{name}.zrt").write_text(f"#{name}# {{ -> Do the {name} part }}")
    (cli.project / "flow.zrn").write_text(GRAPH)
    old, text = old_store()
    (cli.project / ".qorvane").mkdir()
    (cli.project / STORE).write_text(text)
    whole_run = timed(lambda: session(cli, lines_for(cli)))
    chance = random.Random(seed)
    for _ in range(KILLS_IN_EACH):
        (cli.project / STORE).write_text(text)  # an older program wrote its store again
        shutil.rmtree(cli.project / ARCHIVE, ignore_errors=True)
        session(cli, lines_for(cli), chance.uniform(0, whole_run))
        assert not list(unloadable(cli))
        runs = stored(cli)
        for run_id, run in old.items():
            assert runs.get(run_id, {}).get("status") == "completed", run_id
        oldest = "zrn-000000000000"
        assert "Status: completed" in run_lines(cli, f"/zrn status {oldest}").stdout
        eventually(lambda: not survivors(cli), lambda: f"orphans: {survivors(cli)}", timeout=5)
    # A program that lives long enough ends the move, and sweeps what the killed ones left.
    for _ in range(3):
        session(cli, lines_for(cli))
        if not (cli.project / BACKLOG).exists():
            break
    assert not (cli.project / BACKLOG).exists()
    assert not leftovers(cli)
    document = json.loads((cli.project / STORE).read_text())
    assert document["version"] == 3
    assert all(stored(cli)[run_id]["status"] == "completed" for run_id in old)
