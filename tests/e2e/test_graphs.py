"""ZRN graphs through the real program: compile, runs that pause and resume across restarts, fan-outs, crashes."""

import json
import os
import re
import signal
import threading

from rig import call, say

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


def agent_of(request):
    found = re.search(r"You are #([^#]+)#", request.text)
    return found[1] if found else None


def write_agents(project, *names, body="-> Do the work"):
    for name in names:
        (project / f"{name}.zrt").write_text(f"#{name}# {{ {body} }}")


def runs_of(project):
    return json.loads((project / ".qorvane/workflow_runs.json").read_text())["runs"]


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
