"""Modes, plans, tasks, workflows and checklists, as a user meets them."""

import hashlib
import re
import sqlite3

from rig import call, calls

PLAN = f"""## Context
{"The greeting is missing. " * 10}
## Architecture
One file.
## Implementation Steps
1. Write hello.txt
## Risks & Edge Cases
None.
## Test Plan
Read it back.
"""
WRITE = call("write", path="hello.txt", content="hi")


def command(repl, line, expected):
    repl.enter(line)
    repl.wait_for(expected)
    repl.wait_for_prompt()


def test_a_plan_is_reviewed_approved_by_digest_and_then_run(cli, gateway, project):
    digest = hashlib.sha256(PLAN.encode()).hexdigest()
    gateway.script(
        WRITE,
        calls(call("plan_update", content=PLAN.replace("## Test Plan", "")), call("plan_submit")),
        calls(call("plan_update", content=PLAN), call("plan_submit")),
        WRITE,
        "Greeted.",
    )
    repl = cli.repl("--plan", "--yes")
    repl.enter("greet the user")
    repl.wait_for("y approve")
    assert digest in repl.text
    assert "BLOCKED: tool" in gateway.steps[1].results[0]
    assert "could not be submitted" in gateway.steps[2].results[-1]
    assert not (project / "hello.txt").exists()

    repl.answer("y")
    repl.wait_for("Greeted.")
    assert f"Revision 3 approved. Executing exact SHA {digest[:12]}" in repl.text
    assert f'revision="3" sha="{digest}"' in gateway.steps[3].text
    assert (project / "hello.txt").read_text() == "hi"

    repl.wait_for_prompt()
    gateway.script(call("plan_update", content=PLAN + "More."), "Revised.")
    command(repl, "/plan revise say more", "Revised.")
    assert "approved_work_plan" not in gateway.steps[-1].text
    command(repl, "/plan status", "revision 4 · DRAFT · not approved")


def test_review_mode_blocks_every_mutating_tool(cli, gateway, project):
    (project / "keep.txt").write_text("keep")
    gateway.script(calls(WRITE, call("fs_delete", path="keep.txt"), call("shell", command="touch made")))
    cli.execute("look around", "--mode", "review", "--yes")
    results = gateway.steps[1].results
    assert len(results) == 3
    assert all("BLOCKED: tool" in result for result in results)
    assert sorted(path.name for path in project.glob("[!.]*")) == ["keep.txt"]


def test_a_custom_mode_survives_a_restart(cli, gateway):
    repl = cli.repl()
    command(repl, "/mode create docs --deny 'shell.*' Write only prose.", "Created mode docs.")
    command(repl, "/mode docs", "Switched to DOCS mode.")
    repl.enter("/exit")
    repl.wait_for_exit()

    gateway.script(call("shell", command="true"), "Refused.")
    command(cli.repl(), "describe this project", "Refused.")
    assert "Write only prose." in gateway.steps[0].text
    assert "BLOCKED: tool" in gateway.steps[1].results[0]


def test_tasks_show_live_and_are_shared_with_the_user(repl, gateway):
    gateway.script(
        calls(call("task_create", subject="Dig"), call("task_create", subject="Fill")),
        call("task_update", id="s2", addBlockedBy=["s1"]),
        "Planned.",
    )
    command(repl, "organise the garden", "Planned.")
    assert "Tasks · primary  0/1 done" in repl.text
    assert "○ [s2] Fill [blocked by: s1]" in gateway.steps[2].text

    command(repl, "/task done s2", "step is blocked by incomplete step(s): s1")
    command(repl, "/task done s1", "✓ s1 Dig")
    command(repl, "/task add Water it", "Created task 1: Water it")
    command(repl, "/work", "Steps: 1/3 done")


def test_a_workflow_waits_for_approval_and_can_be_resumed(cli):
    repl = cli.repl()
    command(repl, "/workflow start feature-dev add search", "▶ 1 explore")
    command(repl, "/workflow advance", "▶ 2 design")
    command(repl, "/workflow advance", "needs your approval: /workflow approve")
    repl.enter("/work")
    repl.wait_for("EXECUTING")
    work_id = next(line.split()[0] for line in repl.text.splitlines() if "EXECUTING" in line)
    repl.enter("/exit")
    repl.wait_for_exit()

    repl = cli.repl()
    command(repl, f"/work resume {work_id}", "Workflow: feature-dev, design")
    command(repl, "/workflow approve", "▶ 3 implement")

    with sqlite3.connect(cli.project / ".qorvane/workgraph.db") as graph:
        graph.execute("UPDATE work_items SET status = 'COMPLETED' WHERE id = ?", (work_id,))
    command(repl, f"/work resume {work_id}", "is COMPLETED: there is nothing left to resume.")


def test_a_checklist_task_is_done_only_when_its_checks_pass(repl, gateway, project):
    task = {"title": "Save the key", "description": "Open the dashboard.", "checks": ["contains key.txt KEY="]}
    gateway.script(call("retask_create", title="Keys", tasks=[task]), "Over to you.")
    command(repl, "guide me through it", "Over to you.")
    command(repl, "/retask done t1", "t1 rejected: key.txt does not exist")

    (project / "key.txt").write_text("KEY=1")
    repl.enter("/retask")
    repl.wait_for("Open the dashboard.")
    repl.answer("d")
    repl.wait_for("t1 is done")
    assert "[x] t1 Save the key" in (project / "keys.retask").read_text()


def test_a_completion_hook_blocks_until_it_is_marked_satisfied(cli, gateway):
    def mark(request):
        return call("rule_mark_satisfied", id=re.search(r"- \[(\S+)\] Update the log", request.results[-1])[1])

    hook = call("rule_save", text="Update the log", kind="completion_hook", trigger="before_task_completion")
    gateway.script(hook, "Saved.")
    cli.execute("from now on, keep this rule: update the log")
    gateway.script(call("task_complete", summary="Too early."), mark, call("task_complete", summary="All done."))
    result = cli.execute("fix the typo")
    assert "All done." in result.stdout and len(gateway.steps) == 5


def test_a_damaged_work_graph_stops_no_turn_and_is_named(cli, project):
    (project / ".qorvane").mkdir()
    (project / ".qorvane/workgraph.db").write_text("not a database")
    assert cli.execute("say done").stdout.strip() == "Done."
    said = cli.run(stdin="/task list\n/plan list\n").stdout
    for command in ("/task", "/plan"):
        assert f"{command} failed: WorkGraphError: {project}/.qorvane/workgraph.db is unreadable or invalid" in said


def test_a_damaged_work_graph_loses_no_conversation(cli, gateway, project):
    gateway.script(call("task_create", subject="Feed it"), "Noted.")
    cli.run(stdin="remember the aardvark\n")
    (project / ".qorvane/workgraph.db").write_text("not a database")
    done = cli.run("--resume", stdin="what was it again\n")
    assert "aardvark" in gateway.steps[-1].text, done.stdout
