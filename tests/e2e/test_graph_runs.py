"""Workflow runs through the real program: declared outputs of graph nodes, what the model reads of a failed compile,
what compile refuses, verdicts at a gate, a resume after a kill, and a store that holds many runs."""

import json
import os
import re
import signal
import threading
import time

from rig import call, eventually, say

STORE = ".qorvane/workflow_runs.json"
ARCHIVE = ".qorvane/workflow_runs.archive"


def write_agents(project, *names, body="-> Do the work"):
    for name in names:
        (project / f"{name}.zrt").write_text(f"#{name}# {{ {body} }}")


def stored_runs(project):
    """Every stored run, the archived ones included."""
    runs = json.loads((project / STORE).read_text())["runs"]
    archive = project / ARCHIVE
    for path in archive.glob("[!.]*.json") if archive.exists() else []:  # not the index
        runs.setdefault(path.stem, json.loads(path.read_text()))
    return runs


def graph_runs(project):
    return {run_id: run for run_id, run in stored_runs(project).items() if run["kind"] == "zrn"}


def test_declared_text_and_file_outputs_of_a_node_complete_it_and_route_it(cli, gateway, project):
    (project / "s.zrt").write_text("#sorter# [out(status)] { -> Sort the inbox }")
    (project / "r.zrt").write_text("#writer# [out(report: file)] { -> Write the report }")
    (project / "report.md").write_text("All sorted.\n")
    write_agents(project, "b")
    (project / "flow.zrn").write_text(
        "(s.zrt)#s# [out(status)]\n(r.zrt)#r# [out(report: file)]\n(b.zrt)#b#\n"
        '#s# -> { on: status == "a" } #r#\n#s# -> { on: status == "b" } #b#\n'
    )
    returned = {"sorter": {"status": "a"}, "writer": {"report": "report.md"}}

    def answer(request):
        agent = request.workflow_agent
        if agent in returned and not request.results:
            return call("agent_return", value=returned[agent])
        return say("Done.")

    gateway.always(answer)
    repl = cli.repl()
    repl.enter("/zrn run flow.zrn")
    repl.wait_for("ZRN run completed: flow.zrn")
    repl.wait_for_prompt()
    (run,) = graph_runs(project).values()
    assert run["status"] == "completed"
    assert run["history"] == ["s", "r"]
    assert run["nodeOutputs"]["s"] == {"status": "a", "verdict": "PASS"}
    assert run["nodeOutputs"]["r"] == {"report": "report.md", "verdict": "PASS"}
    assert not [request for request in gateway.steps if request.workflow_agent == "b"]


# A file of each kind of fault that compile finds, and where the model is to read it: parse, include, validation and
# limits, in both languages.
REFUSED = [
    ("zrt", "gear.zrt", "#a# { -> first }\n\n#fe:hgih# { }", "gear.zrt:3:1: error: ", "ZRT2002", "did you mean 'high'?"),
    ("zrt", "valid.zrt", "#r# { -> find }\n#w# [in(x = #r.a)] { -> use }\n", "valid.zrt:2:13: error: ", "ZRT3006",
     "'a' is not one of '#r#'s declared outputs"),
    ("zrt", "wide.zrt", "// " + " ".join(f"#m{i}# {{ -> x }}" for i in range(7)) + " //", "wide.zrt:1:88: error: ",
     "ZRT3101", "at most 6 agents per // block"),
    ("zrn", "torn.zrn", "(a.zrt)#a#\n#a# -> \n", "torn.zrn:3:1: error: ", "ZRN2010", "Expected target #name#"),
    ("zrn", "lost.zrn", '@include "missing.zrn"\n(a.zrt)#a#\n', "lost.zrn: error: ", "ZRN4004", "not found"),
    ("zrn", "flow.zrn", "(a.zrt)#review#\n#review# -> #reveiw#\n", "flow.zrn:2:", "ZRN3010", "did you mean '#review#'?"),
    ("zrn", "twice.zrn", "(a.zrt)#p#\n(x.zrt)#x1#\n(x.zrt)#x2#\n(a.zrt)#j# { join: \"all\" }\n"
     "#p# => #x1#\n#p# => #x2#\n#x1# -> #j#\n#x2# -> #j#\n", "twice.zrn:3:8: error: ", "ZRN3101", "declare agent #x#"),
    # A node whose file does not compile: the graph runs, and the node's failure says where.
    ("zrn", "bound.zrn", "(gear.zrt)#g#\n(a.zrt)#b#\n#g# -> #b#\n", "gear.zrt:3:1: error: ", "ZRT2002", "did you mean 'high'?"),
]  # fmt: skip


def test_the_model_reads_why_its_workflow_failed_to_compile(cli, gateway, project):
    write_agents(project, "a", "x")
    for _, name, text, *_ in REFUSED:
        (project / name).write_text(text)
    calls = [(tool, action, name) for tool, name, *_ in REFUSED for action in ("compile", "run")]
    calls.remove(("zrn", "compile", "bound.zrn"))  # compile reads no node's file

    def answer(request):
        if request.workflow_agent:
            return say("Done.")
        if len(request.results) < len(calls):
            tool, action, path = calls[len(request.results)]
            return call(tool, action=action, path=path)
        return say("I see.")

    gateway.always(answer)
    done = cli.execute("check my workflows", "--max-loops", "30")
    assert done.returncode == 0, done.stderr
    results = dict(zip(calls, gateway.steps[-1].results))
    assert len(results) == len(calls)
    # A run refused before it starts tells the model what compile would, code, place and note.
    for (tool, action, name), result in results.items():
        _, _, _, place, code, note = next(entry for entry in REFUSED if entry[1] == name)
        assert place in result and f"[{code}]" in result and note in result, (action, name, result)


def test_compile_at_the_prompt_reports_what_the_run_would_refuse(cli, project):
    (project / "deep.zrt").write_text("#a# {\n #b# {\n  #c# {\n   #d# { -> x }\n  }\n }\n}\n")
    members = " ".join(f"#m{i}# {{ -> x }}" for i in range(7))
    (project / "wide.zrt").write_text(f"// {members} //\n")
    (project / "twins.zrt").write_text("// #p# { #x# { -> a } } #q# { #x# { -> b } } //\n")
    (project / "fine.zrt").write_text("#a# {\n #b# {\n  #c# { -> x }\n }\n}\n")
    repl = cli.repl()
    for name, code in [("deep", "ZRT3102"), ("wide", "ZRT3101"), ("twins", "ZRT3103")]:
        repl.enter(f"/zrt compile {name}.zrt")
        repl.wait_for(f"[{code}]")
        repl.wait_for_prompt()
    assert "--> deep.zrt:4:4" in repl.text
    assert "--> wide.zrt:1:88" in repl.text  # the seventh member
    assert "--> twins.zrt:1:31" in repl.text  # the second #x#
    assert 'Cannot spawn #d#: max depth reached.' in repl.text
    assert "at most 6 agents per // block" in repl.text
    assert "agent id 'x' is already in use" in repl.text
    repl.enter("/zrt compile fine.zrt")
    repl.wait_for("ZRT compile OK")


def test_branches_that_would_share_an_agent_name_do_not_compile(cli, project):
    write_agents(project, "p", "j")
    (project / "x.zrt").write_text("#x# { -> work }\n")
    (project / "twice.zrn").write_text(
        "(p.zrt)#p#\n(x.zrt)#x1#\n(x.zrt)#x2#\n(j.zrt)#j# { join: \"all\" }\n"
        "#p# => #x1#\n#p# => #x2#\n#x1# -> #j#\n#x2# -> #j#\n"
    )
    (project / "torn.zrn").write_text("(p.zrt)#p#\n#p# -> #q#\n")
    repl = cli.repl()
    repl.enter("/zrn compile twice.zrn")
    repl.wait_for("[ZRN3101]")
    repl.wait_for_prompt()
    assert "--> twice.zrn:3:8" in repl.text
    assert "declare agent #x#" in repl.text
    repl.enter("/zrn run torn.zrn")
    repl.wait_for("[ZRN3010]")
    repl.wait_for_prompt()
    assert "--> torn.zrn:2:8" in repl.text


GATE = """(a.zrt)#a#
!(gate.zrt)#gate#
(ship.zrt)#ship#
(fix.zrt)#fix#
#a# -> #gate#
#gate# -> { on: APPROVED } #ship#
#gate# -> { on: FAIL } #fix#
"""


def test_a_verdict_no_edge_takes_keeps_the_gate_paused(cli, gateway, project):
    write_agents(project, "a", "gate", "ship", "fix")
    (project / "gate.zrn").write_text(GATE)
    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    repl.enter("/zrn run gate.zrn")
    repl.wait_for("ZRN run paused at manual node #gate# (gate.zrt).")
    repl.wait_for_prompt()
    (run_id,) = graph_runs(project).keys()
    assert f"Resume with: /zrn resume {run_id} APPROVED" in repl.text
    assert "Edges out of #gate#: on: APPROVED -> #ship#, on: FAIL -> #fix#" in repl.text

    repl.enter(f"/zrn resume {run_id} PASS")
    repl.wait_for("verdict 'PASS' matched no outgoing edge.")
    repl.wait_for(f"Nothing was recorded: run {run_id} stays paused at #gate#.")
    repl.wait_for_prompt()
    assert graph_runs(project)[run_id]["status"] == "paused"
    repl.enter(f"/zrn status {run_id}")
    repl.wait_for("Status: paused")
    repl.enter(f"/zrn resume {run_id} approved")
    repl.wait_for("ZRN run completed: gate.zrn")
    repl.wait_for_prompt()
    run = graph_runs(project)[run_id]
    assert run["history"] == ["a", "gate", "ship"]
    assert run["nodeOutputs"]["gate"]["verdict"] == "APPROVED"
    repl.enter(f"/zrn gantt {run_id}")
    repl.wait_for(f"Run: {run_id}")
    repl.wait_for_prompt()


def test_a_resume_after_a_kill_mid_batch_ends_what_the_batch_left_and_needs_no_reaping(cli, gateway, project):
    names = ["x1", "x2", "x3"]
    write_agents(project, "p", "j", *names)
    lines = ["(p.zrt)#p#", '(j.zrt)#j# { join: "all" }']
    for name in names:
        lines += [f"({name}.zrt)#{name}#", f"#p# => #{name}#", f"#{name}# -> #j#"]
    (project / "fan.zrn").write_text("\n".join(lines) + "\n")
    hold = threading.Event()  # the batch stays in flight until the kill
    gateway.always(lambda request: say("Done.", hold=hold) if request.workflow_agent in names else say("Done."))
    killed = cli.repl()
    killed.enter("/zrn run fan.zrn")
    gateway.wait_for(1 + len(names))
    (run_id,) = graph_runs(project).keys()
    os.kill(killed.process.pid, signal.SIGKILL)
    # Not waited for: the killed program stays a zombie while the next one resumes its run.
    eventually(lambda: open(f"/proc/{killed.process.pid}/stat").read().split(") ")[1].startswith("Z"),
               lambda: "the killed program is no zombie")
    hold.set()
    stale = [r for r in stored_runs(project).values() if r["kind"] == "zrt" and r["status"] == "running"]
    assert len(stale) == len(names)

    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    repl.enter("/zrn status")
    repl.wait_for_prompt()
    assert "  running  " not in repl.text  # what the dead program drove reads as cut off
    assert "  interrupted  " in repl.text
    repl.enter(f"/zrn resume {run_id}")
    repl.wait_for("ZRN run completed: fan.zrn")
    repl.wait_for_prompt()
    assert "still running in pid" not in repl.text
    killed.process.wait()
    runs = stored_runs(project)
    assert not [r for r in runs.values() if r["status"] == "running"]
    ended = [r for r in runs.values() if r["kind"] == "zrt" and r["status"] == "interrupted"]
    assert sorted(r["node"] for r in ended) == names and {r["parentRun"] for r in ended} == {run_id}
    repl.enter("/zrn status")
    repl.wait_for_prompt()
    assert "  running  " not in repl.text


def finished_run(run_id, updated, events):
    return {
        "runId": run_id, "kind": "zrn", "source": "old.zrn", "status": "completed", "inputs": {},
        "currentNode": None, "nodeOutputs": {"a": {"verdict": "PASS"}}, "agentOutputs": {}, "loopCounts": {},
        "history": ["a"], "pendingInterrupt": None, "checkpoints": [], "createdAt": updated, "updatedAt": updated,
        "events": [{"type": "node_completed", "payload": {"node": "a", "n": n}, "createdAt": updated, "seq": n + 1}
                   for n in range(events)],
    }  # fmt: skip


def run_one_agent_graph(cli, gateway, project):
    """Runs a graph of one agent at the prompt, and returns the prompt."""
    write_agents(project, "a")
    (project / "one.zrn").write_text("(a.zrt)#a#\n")
    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    repl.enter("/zrn run one.zrn")
    repl.wait_for("ZRN run completed: one.zrn")
    repl.wait_for_prompt()
    return repl


def test_a_store_of_many_runs_moves_the_finished_ones_to_the_archive_and_still_reads_them(cli, gateway, project):
    now = time.time()
    old = {f"zrn-{n:012x}": finished_run(f"zrn-{n:012x}", now - 10_000 + n, 50) for n in range(60)}
    (project / ".qorvane").mkdir()
    (project / STORE).write_text(json.dumps({"runs": old, "version": 3}, indent=2))
    (project / ".qorvane/.workflow_runs.json.0123456789ab.tmp").write_text("{")  # left by a killed save
    repl = run_one_agent_graph(cli, gateway, project)
    document = json.loads((project / STORE).read_text())
    assert document["version"] == 3
    assert len(document["runs"]) <= 20
    assert len(stored_runs(project)) == 60 + 2  # the graph and its node's own run
    assert not list((project / ".qorvane").glob(".workflow_runs.json.*.tmp"))

    oldest = "zrn-000000000000"
    assert oldest not in document["runs"]
    repl.enter(f"/zrn status {oldest}")
    repl.wait_for(f"Run: {oldest}")
    repl.wait_for("Status: completed")
    repl.enter(f"/zrn gantt {oldest}")
    repl.wait_for("Kind: zrn")
    repl.enter(f"/zrn resume {oldest}")
    repl.wait_for(f"ZRN run {oldest} is completed, not paused")
    repl.wait_for_prompt()
    repl.type("/zrn status zrn-00000000000")
    repl.press("tab")
    repl.wait_for(oldest)


def test_a_store_too_large_to_read_at_a_run_is_set_aside_and_every_run_in_it_still_reads(cli, gateway, project):
    now = time.time()
    old = {f"zrn-{n:012x}": finished_run(f"zrn-{n:012x}", now - 10_000 + n, 500) for n in range(100)}
    old["zrn-00000000beef"] = {**finished_run("zrn-00000000beef", now - 20_000, 10), "status": "paused"}
    (project / ".qorvane").mkdir()
    (project / STORE).write_text(json.dumps({"runs": old, "version": 3}, indent=2))
    assert (project / STORE).stat().st_size > 8 * 1024 * 1024
    repl = run_one_agent_graph(cli, gateway, project)
    # Whether the old runs have moved yet or not, each reads.
    oldest = "zrn-000000000000"
    repl.enter(f"/zrn status {oldest}")
    repl.wait_for(f"Run: {oldest}")
    repl.wait_for("Status: completed")
    repl.enter(f"/zrn resume {oldest}")
    repl.wait_for(f"ZRN run {oldest} is completed, not paused")
    repl.wait_for_prompt()
    repl.type("/zrn status zrn-00000000be")
    repl.press("tab")
    repl.wait_for("zrn-00000000beef")
    repl.press("ctrl+u")

    backlog = project / ARCHIVE / ".backlog.json"
    eventually(lambda: not backlog.exists(), lambda: "the old store's runs never moved out")
    document = json.loads((project / STORE).read_text())
    assert document["version"] == 3
    assert "zrn-00000000beef" in document["runs"]  # an unfinished run stays in the store
    assert len(stored_runs(project)) == len(old) + 2
    repl.enter(f"/zrn gantt {oldest}")
    repl.wait_for("Kind: zrn")
    repl.wait_for_prompt()


def test_a_store_of_another_shape_is_set_aside_not_replaced(cli, gateway, project):
    (project / ".qorvane").mkdir()
    (project / STORE).write_text(json.dumps({"runs": [{"runId": "zrn-kept"}]}))
    write_agents(project, "a")
    (project / "one.zrn").write_text("(a.zrt)#a#\n")
    gateway.always(lambda request: say("Done."))
    done = cli.run(stdin="/zrn run one.zrn\n")
    assert "ZRN run completed: one.zrn" in done.stdout, done.stdout + done.stderr
    (aside,) = (project / ".qorvane").glob("workflow_runs.json.corrupt-*")
    assert json.loads(aside.read_text()) == {"runs": [{"runId": "zrn-kept"}]}


def test_reading_an_old_large_store_sets_it_aside_without_any_write(cli, project):
    blob = "y" * 20000
    runs = {
        f"zrn-{i:012d}": {"runId": f"zrn-{i:012d}", "kind": "zrn", "source": "g.zrn", "status": "completed",
                          "history": ["a"], "checkpoints": [{"label": "x", "payload": {"blob": blob}}],
                          "events": [], "createdAt": 1700000000 + i, "updatedAt": 1700000000 + i}
        for i in range(500)
    }
    (project / ".qorvane").mkdir(exist_ok=True)
    (project / STORE).write_text(json.dumps({"version": 3, "runs": runs}))
    assert (project / STORE).stat().st_size > 8 * 1024 * 1024
    repl = cli.repl()
    shown = repl.converse("/zrn status zrn-000000000007")
    assert "zrn-000000000007" in shown and "completed" in shown
    # Only read, the store is set aside and moved out all the same; each run still reads as it was.
    eventually(lambda: not (project / ARCHIVE / ".backlog.json").exists() and (project / STORE).stat().st_size < 1 << 20,
               lambda: "the store still large")
    assert set(stored_runs(project)) == set(runs)
    assert "zrn-000000000007" in repl.converse("/zrn status zrn-000000000007")


def test_a_manual_gate_takes_its_verdict_from_a_person_and_never_from_the_model(cli, gateway, project):
    write_agents(project, "a", "gate", "ship", "fix")
    (project / "gate.zrn").write_text(GATE)

    def answer(request):
        if request.workflow_agent:
            return say("Done.")
        if not request.results:
            return call("zrn", path="gate.zrn")
        if "paused at manual node" in request.results[-1] or request.messages[-1]["role"] == "user":
            run_id = re.search(r"/zrn resume (\S+)", request.results[0])[1]
            return call("zrn", action="resume", run_id=run_id, verdict="APPROVED")
        return say("Resumed.")

    gateway.always(answer)
    for approval in ([], ["--yes"]):
        done = cli.execute("run the graph and pass its gate", *approval)
        assert done.returncode == 0, done.stderr
        assert "A manual node waits for a person's verdict, and nobody can be asked here" in gateway.steps[-1].text
    runs = graph_runs(project)
    assert [run["status"] for run in runs.values()] == ["paused", "paused"]
    assert all(run["history"] == ["a"] for run in runs.values())

    repl = cli.repl()
    repl.enter("run the graph and pass its gate")
    repl.wait_for("Give the verdict APPROVED at manual node #gate#")
    repl.answer("n")
    repl.wait_for_prompt()
    assert "The user did not give the verdict APPROVED at #gate#." in gateway.steps[-1].text
    repl.enter("again")
    repl.wait_for("Give the verdict APPROVED at manual node #gate#", count=2)
    repl.answer("y")
    repl.wait_for_prompt()
    finished = [run for run in graph_runs(project).values() if run["status"] == "completed"]
    assert len(finished) == 1 and finished[0]["history"] == ["a", "gate", "ship"]
