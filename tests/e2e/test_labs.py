"""The inspector of what the model was given, and the budget page."""

import os
import re
import subprocess

import pytest


def test_prop_shows_what_the_last_request_carried(cli, gateway):
    gateway.script("Hello there.")
    repl = cli.repl()
    repl.converse("say hello")
    repl.enter("/prop")
    repl.wait_for("Effective System Prompt")
    repl.wait_for("Messages (")
    repl.press("q")
    repl.wait_for_prompt()
    assert "N must be a positive integer (1 is newest)" in repl.converse("/prop 0")
    assert "Usage: /prop [sys] [N]" in repl.converse("/prop 2 sys")


def rendered(page, profile):
    argv = ["chromium", "--headless=new", "--disable-gpu", "--no-first-run", f"--user-data-dir={profile}",
            "--dump-dom", page.as_uri()]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, check=True).stdout


def test_the_budget_page_shows_the_blocks_that_prop_budget_lists(cli, gateway, project):
    gateway.script("Hello there.")
    repl = cli.repl(columns=160, rows=72)
    repl.converse("say hello")
    repl.enter("/prop budget")
    repl.wait_for("CONTEXT BUDGET · NEWEST #1")
    listed, path = {}, None
    for line in (line.split("│")[0] for line in repl.lines):
        block = re.search(r"(?:AS IS|COMPRESSED)\s+(\S+)", line)
        sizes = re.search(r"^\s*(\d[\d,]*) → \d[\d,]* tokens", line)
        if block:
            path = block[1]
        elif sizes and path:
            listed[path] = int(sizes[1].replace(",", ""))
    repl.press("q")
    repl.wait_for_prompt()
    assert "system" in listed and "tools" in listed

    assert "Budget page written:" in repl.converse("/prop budget output x.txt")
    page = project / "x.html"
    dom = rendered(page, cli.root / "chromium")
    for path, natural in listed.items():
        row = re.search(rf'<tr class="block[^"]*" data-path="{re.escape(path)}"[^>]*>(.*?)</tr>', dom)
        assert row, path
        cells = re.findall(r"<td[^>]*>([^<]*)</td>", row[1])
        assert int(cells[1].replace(",", "")) == natural, path

    (project / "pages").mkdir()
    assert "pages/budget-1.html" in repl.converse("/prop budget 1 output pages")
    assert "No budget has been recorded yet" not in repl.converse("/prop budget output")
    assert (project / ".qorvane/budget/budget-1.html").is_file()
