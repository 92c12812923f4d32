"""ZRN graphs through the real program: compile, runs that pause and resume across restarts, fan-outs, crashes."""

import json
import re
import signal
import threading
from pathlib import Path

import pytest

from rig import call, eventually, say

REVIEW = """(plan.zrt)#plan#
(build.zrt)#build# { retry: 2 }
(review.zrt)#review#
(fix.zrt)#fix#
!(ship.zrt)#ship#
#plan# -> #build#
#build# -> #review#
#review# -> { on: PASS } #ship#
#review# -> { on: FAIL } #fix#
#fix# -> { maxLoops: 3 } #review#
"""


def write_agents(project, *names, body="-> Do the work"):
    for name in names:
        (project / f"{name}.zrt").write_text(f"#{name}# {{ {body} }}")


def runs_of(project):
    """The stored ZRN runs; each node's own ZRT run is stored beside them."""
    runs = json.loads((project / ".qorvane/workflow_runs.json").read_text())["runs"]
    return {run_id: run for run_id, run in runs.items() if run["kind"] == "zrn"}


def test_compile_lists_and_draws_the_graph(cli, project):
    (project / "flow.zrn").write_text(REVIEW)
    (project / "a.zrn").write_text('@include "a.zrn"\n')
    repl = cli.repl()
    repl.enter("/zrn compile flow.zrn")
    repl.wait_for("5 nodes · 5 edges · 1 loop · 1 manual")
    repl.wait_for_prompt()
    lines = repl.text.splitlines()
    assert "✓ ZRN complete" in lines
    assert "Nodes: 5" in lines
    assert "  (build.zrt)#build# policy={'retry': 2}" in lines
    assert "  #review# -> { on: PASS } #ship#" in lines
    assert sum(line.count("○") for line in lines) == 5
    repl.enter("/zrn compile a.zrn")
    repl.wait_for("@include cycle: a.zrn -> a.zrn.")
    repl.wait_for("[ZRN4002]")


def test_a_review_loop_pauses_at_the_manual_node_and_resumes_after_a_restart(cli, gateway, project):
    (project / "flow.zrn").write_text(REVIEW)
    write_agents(project, "plan", "build", "fix", "ship")
    write_agents(project, "review", body="-> Review the build and end with #RESULT: PASS# or #RESULT: FAIL#")
    reviews = []

    def answer(request):
        if request.workflow_agent == "review":
            reviews.append(request)
            return say("Needs work. #RESULT: FAIL#" if len(reviews) == 1 else "Good. #RESULT: PASS#")
        return say("Done.")

    gateway.always(answer)
    repl = cli.repl()
    repl.enter("/zrn run flow.zrn")
    repl.wait_for("ZRN run paused at manual node #ship# (ship.zrt).")
    repl.wait_for_prompt()
    assert "Ⅱ ZRN paused" in repl.text
    assert "▶ ZRN node #fix started" in repl.text
    (run_id,) = runs_of(project).keys()
    repl.close()

    repl = cli.repl()
    repl.enter(f"/zrn resume {run_id} PASS")
    repl.wait_for("Path: #plan# -> #build# -> #review# -> #fix# -> #review# -> #ship#")
    repl.wait_for_prompt()
    repl.enter(f"/zrn resume {run_id} PASS")
    repl.wait_for(f"ZRN run {run_id} is completed, not paused; only a paused, interrupted, or crashed run can be resumed.")
    assert not [request for request in gateway.steps if request.workflow_agent == "ship"]


def test_a_fan_out_survives_a_crash_and_charts_every_node(cli, gateway, project):
    names = [f"x{i}" for i in range(1, 9)]
    write_agents(project, "p", "j", *names)
    lines = ['(p.zrt)#p#', '(j.zrt)#j# { join: "all" }']
    for name in names:
        lines += [f"({name}.zrt)#{name}#", f"#p# => #{name}#", f"#{name}# -> #j#"]
    (project / "fan.zrn").write_text("\n".join(lines) + "\n")
    hold = threading.Event()  # never set: the first batch stays in flight
    gateway.always(lambda request: say("Done.", hold=hold) if request.workflow_agent in names else say("Done."))
    repl = cli.repl()
    repl.enter("/zrn run fan.zrn")
    gateway.wait_for(1 + 6)  # p, then a batch of six
    repl.process.send_signal(signal.SIGKILL)
    repl.process.wait()
    hold.set()
    (run_id,) = runs_of(project).keys()
    assert runs_of(project)[run_id]["status"] == "running"

    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    repl.enter(f"/zrn resume {run_id}")
    repl.wait_for("ZRN run completed: fan.zrn")
    repl.wait_for_prompt()
    run = runs_of(project)[run_id]
    labels = [checkpoint["label"] for checkpoint in run["checkpoints"]]
    assert "crash_recovery" in labels
    assert run["history"].count("j") == 1
    assert sorted(run["history"]) == sorted(["p", "j", *names])
    batches = [len(c["payload"]["nodes"]) for c in run["checkpoints"] if c["label"] == "frontier_inflight"]
    assert max(batches) == 6
    repl.enter(f"/zrn gantt {run_id}")
    repl.wait_for(f"Run: {run_id}")
    repl.wait_for_prompt()
    for name in ["p", "j", *names]:
        assert re.search(rf"^✓{name} +[·=]+", repl.text, re.M), name


def test_a_hanging_node_times_out_once(cli, gateway, project):
    write_agents(project, "n")
    (project / "slow.zrn").write_text('(n.zrt)#n# { retry: 2, timeout: "1s" }\n')
    hold = threading.Event()
    gateway.always(lambda request: say("late", hold=hold))
    repl = cli.repl()
    repl.enter("/zrn run slow.zrn")
    repl.wait_for("ZRN node #n# timed out after 1s.")
    repl.wait_for_prompt()
    hold.set()
    # Each attempt is a stored run of the node's file, and the abandoned one ends by itself. On a busy machine the
    # one attempt may not have reached the model by the time its second ran out.
    (graph,) = runs_of(project)

    def attempts():
        runs = json.loads((project / ".qorvane/workflow_runs.json").read_text())["runs"]
        return [run for run in runs.values() if run["kind"] == "zrt" and run.get("parentRun") == graph]

    eventually(lambda: attempts() and all(run["status"] != "running" for run in attempts()), lambda: str(attempts()))
    assert len(attempts()) == 1, attempts()
    assert len([request for request in gateway.steps if request.workflow_agent == "n"]) <= 1


def test_a_cached_node_in_a_repository_asks_once(cli, gateway, project):
    write_agents(project, "c")
    (project / "cache.zrn").write_text('(c.zrt)#c# { cache: "1h" }\n')
    for argv in (["init", "-q"], ["add", "-A"], ["-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                   "commit", "-qm", "start"]):
        cli.run_tool("git", *argv, cwd=project)
    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    for _ in range(2):
        repl.enter("/zrn run cache.zrn")
        repl.wait_for("ZRN run completed: cache.zrn")
        repl.wait_for_prompt()
    assert len([request for request in gateway.steps if request.workflow_agent == "c"]) == 1


@pytest.mark.parametrize("scope", ["fs.read", "read"])  # by its own name, or as the model is shown it
def test_a_node_held_to_reading_cannot_run_commands(cli, gateway, project, scope):
    cli.write_home("policy.json", {"mode": "disabled"})
    write_agents(project, "r", body="-> make the file")
    (project / "read.zrn").write_text(f"(r.zrt)#r# {{ tools: [{scope}] }}\n")

    def answer(request):
        if request.workflow_agent == "r":
            return say("Done.") if request.results else call("shell", command="touch ran.txt")
        return say("Ran it.") if request.results else call("zrn", path="read.zrn")

    gateway.always(answer)
    done = cli.execute("run the graph")
    assert done.returncode == 0, done.stderr
    assert not (project / "ran.txt").exists()
    child = [request for request in gateway.steps if request.workflow_agent == "r"]
    assert child and "shell" not in child[0].tools and "read" in child[0].tools, child and child[0].tools


def test_the_skill_teaches_a_graph_that_compiles(cli, gateway, project):
    """A model that loads the skill and copies its example gets a graph that compiles."""

    def answer(request):
        results = request.results
        if not results:
            return call("skill_load", name="zrt-workflows")
        if len(results) == 1:
            graph = re.findall(r"```zrn\n(.*?)```", request.body["systemPrompt"], re.S)[0]
            return call("write", path="release.zrn", content=graph)
        if len(results) == 2:
            return call("zrn", action="compile", path="release.zrn")
        return say("Compiled.")

    gateway.always(answer)
    done = cli.execute("load the zrt-workflows skill, then split the release into a graph")
    assert done.returncode == 0, done.stderr
    last = gateway.steps[-1].results[-1]
    assert "ZRN compile OK: release.zrn" in last, last
    assert "Nodes: 5" in last


def test_the_examples_of_the_guide_compile(cli, project):
    guide = (Path(__file__).parents[2] / "docs/workflows.md").read_text()
    team, graph = re.findall(r"^```\n(.*?)^```", guide, re.S | re.M)[:2]
    (project / "team.zrt").write_text(team)
    (project / "flow.zrn").write_text(graph)
    write_agents(project, *re.findall(r"\((\w+)\.zrt\)", graph))
    done = cli.run(stdin="/zrt compile team.zrt\n/zrn compile flow.zrn\n")
    assert "ZRT compile OK" in done.stdout and "ZRN compile OK: flow.zrn" in done.stdout, done.stdout


def test_views_usage_and_listing_at_the_prompt(cli, project):
    (project / "flow.zrn").write_text(REVIEW)
    (project / "team.zrt").write_text("#lead# { -> plan it // #a# { -> x } #b# { -> y } // }")
    repl = cli.repl()
    repl.enter("/zrn")
    repl.wait_for("No workflow runs.")
    assert "ZRN complete" not in repl.text  # a listing is no run
    repl.enter("/zrn nope.zrn")
    repl.wait_for("zrn view: no such file: nope.zrn")
    repl.enter("/zrn run")
    repl.wait_for("  /zrn resume <runId> [PASS|FAIL|verdict] [outputs-json]")
    repl.enter("/zrn cancel a b")
    repl.wait_for("Usage: /zrn cancel <runId>")
    repl.enter("/zrn resume zrn-000000000000 PASS {\"ok\": 1}")
    repl.wait_for("Could not parse resume outputs JSON; ignoring.")
    repl.wait_for("ZRN run not found: zrn-000000000000")
    repl.enter("/zrt view gone.zrt")
    repl.wait_for("zrt view: no such file: gone.zrt")


def test_an_editor_runs_a_graph_through_the_tool(cli, gateway, project):
    from rig.editor import Editor

    write_agents(project, "a", "b")
    (project / "ab.zrn").write_text("(a.zrt)#a#\n(b.zrt)#b#\n#a# -> #b#\n")

    def answer(request):
        if request.workflow_agent in ("a", "b"):
            return say("child words")
        return say("Ran it.") if request.results else call("zrn", path="ab.zrn")

    gateway.always(answer)
    editor = Editor(cli.spawn("--acp"))
    assert editor.prompt(editor.open(project), "run the graph")["result"] == {"stopReason": "end_turn"}
    assert [update["status"] for update in editor.of_kind("tool_call_update")] == ["completed"]
    result = gateway.steps[-1].results[0]
    assert "ZRN run completed: ab.zrn" in result and "Path: #a# -> #b#" in result


def test_a_run_cancelled_from_another_process_stops_before_its_next_batch(cli, gateway, project):
    write_agents(project, "a", "b")
    (project / "two.zrn").write_text("(a.zrt)#a#\n(b.zrt)#b#\n#a# -> #b#\n")
    hold = threading.Event()
    gateway.always(lambda request: say("Done.", hold=hold) if request.workflow_agent == "a" else say("Done."))
    repl = cli.repl()
    repl.enter("/zrn run two.zrn")
    gateway.wait_for(1)
    (run_id,) = runs_of(project).keys()
    shown = cli.run(stdin=f"/zrn cancel {run_id}\n/zrn status {run_id}\n").stdout
    assert f"Cancelled {run_id}." in shown and "Status: cancelled" in shown
    hold.set()
    repl.wait_for(f"ZRN run {run_id} was cancelled; it stopped before its next batch.")
    repl.wait_for_prompt()
    assert runs_of(project)[run_id]["status"] == "cancelled"
    assert not [request for request in gateway.steps if request.workflow_agent == "b"]
