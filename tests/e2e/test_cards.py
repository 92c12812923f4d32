"""A card takes only a deliberate answer: what is typed at it stays text, and stays with the person."""

import time

from rig import call


def type_at_speed(repl, text, pace=0.08):
    """Types as a person does, a key at a time."""
    for key in text:
        repl.type(key)
        time.sleep(pace)


def test_typing_at_a_delete_card_answers_nothing_and_stays_in_the_prompt(cli, gateway, project):
    victim = project / "victim.txt"
    victim.write_text("kept")
    gateway.script(call("shell", command="rm victim.txt"))
    repl = cli.repl()
    repl.enter("tidy up")
    repl.wait_for("y delete")
    type_at_speed(repl, "try again")
    repl.wait_for("kept for the prompt: try again")
    repl.answer("n")
    repl.wait_for("User denied approval")
    repl.wait_for_prompt("try again")
    assert victim.read_text() == "kept"


def test_typing_a_command_at_the_undo_card_sends_nothing(cli, gateway, project):
    (project / "a.txt").write_text("one\n")
    cli.commit_all()
    gateway.script(call("edit", path="a.txt", old_string="one", new_string="two"), "Changed.")
    repl = cli.repl("--yes")
    repl.enter("change it")
    repl.wait_for("Changed.")
    repl.wait_for_prompt()
    repl.enter("/undo")
    repl.wait_for("task: change it")
    repl.answer("enter")
    repl.wait_for("Restore this checkpoint?")
    steps = len(gateway.steps)
    type_at_speed(repl, "/undo")
    repl.press("enter")
    repl.wait_for("kept for the prompt: /undo")
    repl.answer("n")
    repl.wait_for_prompt("/undo")
    assert (project / "a.txt").read_text() == "two\n"
    assert len(gateway.steps) == steps
