"""The full-screen view of all agents, opened beside a running turn."""

import re
import threading
from collections import defaultdict, deque

import pytest
from rig import call, eventually, say

class Team:
    """A script for each agent, picked by the `<<name>>` tag in its first task."""

    def __init__(self, gateway):
        self.seen = defaultdict(list)
        self._scripts = defaultdict(deque)
        gateway.always(self._answer)

    def script(self, **scripts):
        for name, answers in scripts.items():
            self._scripts[name].extend(answers)

    def _answer(self, request):
        task = next(message["content"] for message in request.messages if message["role"] == "user")
        name = re.findall(r"<<(\w+)>>", task)[-1]
        self.seen[name].append(request)
        answer = self._scripts[name].popleft() if self._scripts[name] else f"{name} is finished."
        return answer(request) if callable(answer) else answer


@pytest.fixture
def team(cli, gateway):
    cli.write_home("policy.json", {"mode": "disabled"})
    return Team(gateway)


def open_beside_a_slow_turn(cli, team, held):
    team.script(boss=[call("agent_hire", name="rev"), say("Hired rev.", hold=held)])
    repl = cli.repl()
    repl.enter("hire a reviewer <<boss>>")
    eventually(lambda: len(team.seen["boss"]) == 2)
    repl.press("alt+a")
    repl.wait_for("No conversation yet")
    return repl


def test_work_for_an_employee_streams_into_its_transcript(cli, team):
    held = threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    team.script(rev=[call("shell", command="seq 1 42"), say("**Reviewed**: all good.\n- first point\n- second")])
    repl.enter("@rev look over the code <<rev>>")
    repl.wait_for("Started new task for rev")
    repl.press("alt+down", "alt+down")
    repl.wait_for("• first point")
    repl.wait_for("42L")
    assert "▸" in repl.text and "Reviewed: all good." in repl.text
    repl.press("ctrl+o")
    repl.wait_for("Showing full tool output")
    repl.wait_for("│ 42")
    held.set()
    repl.press("esc")
    repl.wait_for("Hired rev.")
    repl.wait_for_prompt()
