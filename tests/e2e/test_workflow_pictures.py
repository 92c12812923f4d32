"""Workflow pictures through the real program, at 60, 80 and 120 columns: the metro map, the Gantt chart of a
finished run, a wide lane at the prompt, the Studio's question before unsaved work is lost, the graph viewer."""

import json
import re

import pytest

from rig import call, say
from test_studio import studio_key

WIDTHS = [60, 80, 120]

LOOP = """(start.zrt)#start#
(plan.zrt)#plan#
(review.zrt)#review#
(ship.zrt)#ship#
(fix.zrt)#fix#
#start# -> #plan#
#plan# -> #review#
#review# -> { on: PASS } #ship#
#review# -> { on: FAIL } #fix#
#fix# -> { on: PASS, maxLoops: 3 } #plan#
"""

GATED = """(plan.zrt)#plan#
!(gate.zrt)#gate#
(ship.zrt)#ship#
#plan# -> #gate#
#gate# -> #ship#
"""


def fan_out():
    lines = ["(p.zrt)#p#", '(j.zrt)#j# { join: "all" }']
    for i in range(1, 9):
        lines += [f"(x{i}.zrt)#x{i}#", f"#p# => #x{i}#", f"#x{i}# -> #j#"]
    return "\n".join(lines) + "\n"


def write_agents(project, *names):
    for name in names:
        (project / f"{name}.zrt").write_text(f"#{name}# {{ -> Do the work }}")


def drawing(text):
    """The rows of the last metro map printed."""
    return text[text.rindex("nodes ·") :].splitlines()


def test_the_metro_map_draws_each_edge_between_its_own_nodes(cli, project):
    (project / "loop.zrn").write_text(LOOP)
    (project / "fan.zrn").write_text(fan_out())
    repl = cli.repl(columns=120)
    repl.enter("/zrn compile loop.zrn")
    repl.wait_for("5 nodes · 5 edges · 1 loop")
    repl.wait_for_prompt()
    rows = drawing(repl.text)
    start = next(row for row in rows if "#start#" in row)
    # The loop leaves #fix# in the right column and enters #plan#; #start# has no line at all beside it.
    assert start.rstrip().endswith("│         ║────────────▶│ ○ #fix#                │")
    assert any(row.endswith("║ ┌─PASS · ↺×3│fix.zrt                 │") for row in rows)
    assert any("│ ○ #plan#               │◀────────╫─║" in row for row in rows)
    assert not any("↺" in row and "#start#" in row for row in rows)

    repl.enter("/zrn compile fan.zrn")
    repl.wait_for("10 nodes · 16 edges")
    repl.wait_for_prompt()
    rows = drawing(repl.text)
    # Each branch is entered from p's track and leaves on j's, which enters #j#.
    for i in range(2, 9):
        at = next(n for n, row in enumerate(rows) if f"○ #x{i}#" in row)
        left = rows[at].index(f"│ ○ #x{i}#")
        assert rows[at][left - 2 : left] == "─▶", rows[at]  # entered by an arrow
        assert any(rows[r][left - 1] == "─" for r in range(at - 1, at + 3)), rows[at - 1 : at + 3]  # and left
    assert any("│ ○ #p#" in row and "║───▶│ ○ #x2#" in row for row in rows)
    assert any("│j.zrt                   │◀────────╫─╢" in row for row in rows)


def test_the_gantt_of_a_finished_gate_run_draws_the_gate_finished(cli, gateway, project):
    (project / "gated.zrn").write_text(GATED)
    write_agents(project, "plan", "gate", "ship")
    repl = cli.repl(columns=120)
    repl.enter("/zrn run gated.zrn")
    repl.wait_for("ZRN run paused at manual node #gate# (gate.zrt).")
    repl.wait_for_prompt()
    runs = json.loads((project / ".qorvane/workflow_runs.json").read_text())["runs"]
    (run_id,) = [run_id for run_id, run in runs.items() if run["kind"] == "zrn"]
    repl.enter(f"/zrn resume {run_id} PASS")
    repl.wait_for("ZRN run completed: gated.zrn")
    repl.wait_for_prompt()
    repl.enter(f"/zrn gantt {run_id}")
    repl.wait_for(f"Run: {run_id}")
    repl.wait_for_prompt()
    chart = repl.text[repl.text.rindex(f"Run: {run_id}") :]
    gate = next(line for line in chart.splitlines() if "gate" in line and line.lstrip()[:1] in "✓◐Ⅱ")
    assert gate.startswith("✓gate"), gate
    assert "◐" not in gate and "▓" not in gate and "=" in gate
    for name in ("plan", "ship"):
        assert re.search(rf"^✓{name} +[·=]+", chart, re.M), name


MEMBERS = ["frontend", "backend", "database", "documents"]
WIDE = "#lead# { -> plan it // %s // }\n" % " ".join(f"#{m}# {{ -> Write the {m} part of the feature }}" for m in MEMBERS)


@pytest.mark.parametrize("columns", WIDTHS)
def test_a_lane_wider_than_the_screen_is_cut_at_the_prompt_and_whole_for_the_model(cli, gateway, project, columns):
    (project / "wide.zrt").write_text(WIDE)
    repl = cli.repl(columns=columns)
    repl.enter("/zrt compile wide.zrt")
    repl.wait_for("┄ // parallel //")
    repl.wait_for_prompt()
    text = repl.text[repl.text.rindex("┄ // parallel //") :].splitlines()
    # The members' three rows and the lead's bottom border, each cut with a mark, none folded onto the next.
    assert [row[:3] for row in text[1:5]] == ["│ ┌", "│ │", "│ └", "└──"], text
    assert all(len(row) == columns and row.endswith("…") for row in text[1:5]), text

    gateway.always(lambda request: say("Compiled.") if request.results else call("zrt", action="compile", path="wide.zrt"))
    repl.enter("compile wide.zrt")
    repl.wait_for("Compiled.")
    (result,) = gateway.steps[-1].results
    drawn = json.loads(result)["result"] if result.startswith("{") else result
    members = [line for line in drawn.splitlines() if "┌ #frontend# " in line]
    assert members and "┐  ┌ #documents# " in members[0] and len(members[0]) > 150, drawn


def assert_header_whole(repl, columns):
    """The Studio's header names an unsaved change whole, or leaves it out where it does not fit."""
    header = repl.lines[0].rstrip()
    assert header.endswith("● MODIFIED") or "● MODIFIED" not in header and header.endswith(" done"), header
    assert ("● MODIFIED" in header) == (columns >= 80), header


@pytest.mark.parametrize("columns", WIDTHS)
def test_the_studio_asks_before_unsaved_work_is_lost(cli, project, columns):
    repl = cli.repl(columns=columns, rows=24)
    repl.enter("/zrt")
    repl.wait_for("WORKFLOW STUDIO")
    studio_key(repl, "A", "planner")
    repl.wait_for("✓ Agent added")
    studio_key(repl, "a")
    repl.wait_for("Enter confirm")
    repl.press("esc")
    repl.wait_for("Action cancelled")
    repl.press("esc")
    repl.wait_for("Close Studio without saving?")
    assert_header_whole(repl, columns)
    repl.press("esc")
    repl.wait_until(lambda: "  NAVIGATION" in repl.screen, "the Studio still open")
    studio_key(repl, ":", "/q")
    repl.wait_until(lambda: "Close Studio without saving?" in repl.screen, "the question after /q")
    repl.answer("n")
    repl.wait_until(lambda: "  NAVIGATION" in repl.screen, "the Studio still open")
    repl.press("esc")
    repl.wait_until(lambda: "Close Studio without saving?" in repl.screen, "the question again")
    repl.answer("y")
    repl.wait_for_prompt()
    # Saved work closes at once.
    repl.enter("/zrt")
    repl.wait_until(lambda: "WORKFLOW STUDIO" in repl.screen, "the Studio open again")
    studio_key(repl, "A", "w")
    repl.wait_until(lambda: "✓ Agent added" in repl.screen, "the session changed")
    assert_header_whole(repl, columns)
    studio_key(repl, "s", "demo")
    repl.wait_for("✓ saved → demo.zrt")
    repl.press("esc")
    repl.wait_for_prompt()


def inspector_at(repl):
    return next((row.index("│  INSPECTOR") for row in repl.lines if "│  INSPECTOR" in row), None)


def test_the_graph_viewer_keeps_its_inspector(cli, project):
    branch = "(p.zrt)#p#\n" + "".join(f"(x{i}.zrt)#x{i}#\n#p# -> {{ on: B{i} }} #x{i}#\n" for i in range(1, 6))
    (project / "branch.zrn").write_text(branch)
    (project / "chain.zrn").write_text("(a.zrt)#first#\n(b.zrt)#second#\n#first# -> #second#\n")
    for columns, file, node in [(80, "branch.zrn", "#p#"), (60, "chain.zrn", "#first#"), (120, "branch.zrn", "#p#")]:
        repl = cli.repl(columns=columns, rows=24)
        repl.enter(f"/zrn {file}")
        repl.wait_for("  ZRN GRAPH")
        repl.wait_until(lambda: inspector_at(repl) == columns - 39, f"a whole inspector at {columns} columns")
        repl.wait_until(lambda: any(f"○ {node}" in row for row in repl.lines), f"{node} drawn")
        if file == "branch.zrn":
            repl.type("G")  # the last node, in the right column: the drawing pans to it
            repl.wait_until(lambda: any("○ #x5#" in row for row in repl.lines), "#x5# drawn")
        repl.type("q")
        repl.wait_for_prompt()
        repl.close()


VIEWER_KEYS = ["↑↓/jk select", "←→/hl follow edge", "PgUp/PgDn scroll", "</> pan", "q quit", "? help", "5 nodes"]


@pytest.mark.parametrize("columns", WIDTHS)
def test_the_graph_viewer_marks_where_the_drawing_goes_on(cli, project, columns):
    (project / "loop.zrn").write_text(LOOP)
    repl = cli.repl(columns=columns, rows=30)
    repl.enter("/zrn loop.zrn")
    repl.wait_until(
        lambda: any("○ #plan#" in row for row in repl.lines) and any("↑↓/jk select" in row for row in repl.lines),
        "the graph and its keys drawn",
    )
    room = columns - 41
    plan = next(row for row in repl.lines if "○ #plan#" in row)
    start = next(row for row in repl.lines if "○ #start#" in row)
    # The loop's edge leaves the sight beside #plan#, and at 120 columns the side box is cut: a mark says so.
    assert plan[room - 1] == "›" or columns >= 120 and "◀" in plan, plan
    assert start[room - 1] == "›", start
    keys = next(row for row in repl.lines if "↑↓/jk select" in row).strip()
    shown = keys.split(" · ")
    assert shown == VIEWER_KEYS[: len(shown)], keys
    repl.type(">" * 30)
    # Panned to the right end: the side box in sight where it fits beside the inspector, and a mark at the left.
    if columns >= 80:
        repl.wait_until(lambda: any("○ #fix#" in row for row in repl.lines), "the side column in sight")
    if columns < 120:
        repl.wait_until(lambda: any(row.startswith("‹") for row in repl.lines[1:]), "a mark at the left")
    repl.type("q")
    repl.wait_for_prompt()


@pytest.mark.parametrize("columns", WIDTHS)
def test_the_studio_keys_give_way_whole(cli, project, columns):
    repl = cli.repl(columns=columns, rows=24)
    repl.enter("/zrt")
    repl.wait_until(lambda: "  NAVIGATION" in repl.screen, "the Studio open")
    row = next(line for line in repl.screen.splitlines() if "↑↓ Select" in line)
    keys = ["↑↓ Select", "Enter Expand", "a Task", "A Agent", "e Edit", "d Delete"]
    shown = row.split("↑↓ Select", 1)[1]
    cut = "…" in shown
    # Every key is there whole, or it went with all after it, and the ellipsis says so.
    kept = [key for key in keys if key in row]
    assert kept == keys[: len(kept)] and (cut or kept == keys), row
    assert not cut or shown.rstrip(" │").endswith(kept[-1] + " …"), row
    repl.press("esc")
    repl.wait_for_prompt()
