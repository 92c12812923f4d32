"""The cached prefix of a request: providers reuse it only while it stays the same, byte for byte."""

import json

from rig import call


def prefix(step):
    """The system prompt and the tools, as they were sent."""
    return step.body["systemPrompt"], json.dumps(step.body["tools"], ensure_ascii=False)


def test_the_system_prompt_and_tools_stay_the_same_from_step_to_step_and_turn_to_turn(cli, gateway, project):
    # The tools offered follow the task, so both turns ask for the same kind of work; the history,
    # the step count, the clock and the files change in between.
    (project / "notes.txt").write_text("one\n")
    repl = cli.repl()
    task = "read the notes and add a line"
    gateway.script(
        call("read", path="notes.txt"),
        call("shell", command="echo two >> notes.txt"),
        "Read and appended.",
        call("shell", command="echo three >> notes.txt"),
        "Appended again.",
    )
    repl.converse(task, task)
    steps = gateway.steps
    assert len(steps) == 5
    assert "two" in steps[3].text and all(step.tools for step in steps)
    first = prefix(steps[0])
    assert [prefix(step) == first for step in steps] == [True] * 5
