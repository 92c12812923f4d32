"""2,000 steps over 100 turns, with compaction: memory, descriptors, threads and the cost of a step stay flat."""

import json
import os
import time
from pathlib import Path
from statistics import median

from rig import call, calls
from rig.program import BIN
from workload import NOTES, prepare, unloadable

TURNS, STEPS_IN_EACH = 100, 20
WINDOW = [{"_budget": {"contextWindow": 64000, "providerMax": 4000}}]
# How far the last fifth of the run may lie above the first. The conversation itself is kept whole, as it is shown
# and saved, so memory is counted without the size of its saved record.
LIMIT = 1.2
FLAT = ("memory MB less the conversation", "descriptors", "threads", "CPU ms a step")


def step(turn, number):
    tool = [
        call("shell", command=f"seq {turn}{number}000 {turn}{number}300"),
        call("write", path=f"file{number}.txt", content=f"turn {turn}\n" * 50),
        call("grep", pattern=f"turn {turn}|step {number}"),
        call("read", path=NOTES),
    ][number % 4]
    return calls(tool, text=f"Step {number} of turn {turn} goes on. " * 20, events=WINDOW, piece=200)


def cpu_seconds(pid):
    user, system = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[11:13]
    return (int(user) + int(system)) / os.sysconf("SC_CLK_TCK")


def holdings(pid, home):
    pages = int(Path(f"/proc/{pid}/statm").read_text().split()[1])
    memory = pages * os.sysconf("SC_PAGE_SIZE") / 2**20
    conversation = max((file.stat().st_size for file in home.rglob("*_live_*.json")), default=0) / 2**20
    return {
        "memory MB": memory,
        "conversation MB": conversation,
        "memory MB less the conversation": memory - conversation,
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": len(os.listdir(f"/proc/{pid}/task")),
    }


def test_soak(cli, gateway):
    prepare(cli, gateway)
    del cli.config["dynamic_context"]
    repl = cli.repl()
    pid, samples, compactions = repl.process.pid, [], 0
    for turn in range(TURNS):
        gateway.script(*(step(turn, number) for number in range(STEPS_IN_EACH - 1)), f"Finished turn {turn}.")
        cpu, started = cpu_seconds(pid), time.monotonic()
        repl.enter(f"carry on with turn {turn}")
        repl.wait_for_prompt()
        times = {"CPU ms a step": cpu_seconds(pid) - cpu, "ms a step": time.monotonic() - started}
        samples.append(holdings(pid, cli.home) | {name: 1000 * took / STEPS_IN_EACH for name, took in times.items()})
        assert len(gateway.steps) == STEPS_IN_EACH, repl.screen
        compactions += len(gateway.of_kind("compaction"))
        gateway.requests.clear()
        repl.output = b""

    size = TURNS // 5
    fifths = {
        name: [median(sample[name] for sample in samples[at : at + size]) for at in range(0, TURNS, size)]
        for name in samples[0]
    }
    print(f"{compactions} compaction calls; the median of each fifth of the run:")
    for name, medians in fifths.items():
        print(f"{name:>14}", *(f"{each:7.1f}" for each in medians))
    # scripts/bench shows the last run's figures.
    BIN.parent.joinpath("soak.json").write_text(
        json.dumps(fifths | {"when": time.strftime("%Y-%m-%d %H:%M")})
    )
    assert compactions and not list(unloadable(cli))
    assert not [name for name in FLAT if fifths[name][-1] > LIMIT * fifths[name][0]]
