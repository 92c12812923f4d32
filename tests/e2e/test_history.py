"""Looking back at a conversation, and undoing what it did."""

import os
import re
import time

import pytest
from rig import call


def test_undo_restores_files_and_nothing_else(cli, gateway, project):
    (project / "a.txt").write_text("one\n")
    (project / "b.txt").write_text("committed\n")
    cli.commit_all()
    gateway.script(
        call("read", path="a.txt"),
        call("edit", path="a.txt", old_string="one", new_string="two"),
        call("write", path="n.txt", content="new\n"),
        "Changed both.",
    )
    repl = cli.repl("--yes")
    repl.enter("change things")
    repl.wait_for("Changed both.")
    repl.wait_for_prompt()
    assert (project / "a.txt").read_text() == "two\n"
    cli.git("add", "n.txt")
    (project / "b.txt").write_text("by hand\n")  # after the turn, in an editor
    before = [cli.git(*query) for query in (("ls-files", "-s"), ("stash", "list"), ("branch", "-v"))], cli.journal()

    repl.enter("/undo 0000000")
    repl.wait_for("No checkpoint 0000000 for this repository; /snapshots lists them.")
    repl.wait_for_prompt()
    repl.enter("/undo")
    repl.wait_for("task: change things")
    repl.answer("enter")
    repl.wait_for("Restore this checkpoint?")
    repl.wait_for("Changed after its turn ended, and restored too: b.txt (the pre-undo checkpoint keeps them).")
    repl.answer("y")
    repl.wait_for("restored working tree to checkpoint")
    assert (project / "a.txt").read_text() == "one\n"
    assert (project / "b.txt").read_text() == "committed\n"
    assert (project / "n.txt").read_text() == "new\n"
    after = [cli.git(*query) for query in (("ls-files", "-s"), ("stash", "list"), ("branch", "-v"))], cli.journal()
    assert after == before


def test_the_model_cannot_restore_unasked(cli, gateway, project):
    (project / "a.txt").write_text("one\n")
    cli.commit_all()
    assert "Checkpoint saved:" in cli.run(stdin="/snapshot\n").stdout
    (project / "a.txt").write_text("two\n")
    gateway.script(
        call("tool_search", query="snapshot restore"), call("snapshot_restore", sha="deadbeef"), call("snapshot_restore")
    )
    done = cli.execute("roll back", "--yes")
    unknown, denied = gateway.steps[-1].results[-2:]
    assert "no checkpoint deadbeef for this repository" in unknown
    assert "requires approval but no approval channel is available" in denied
    assert done.stdout.count("Approval required") == 1  # none for the checkpoint that does not exist
    assert (project / "a.txt").read_text() == "two\n"


def test_think_quotes_an_earlier_step(cli, gateway):
    gateway.script(call("shell", command="echo gearbox ratio is $((6*7))"), call("think", thought="", question="gearbox ratio?"))
    cli.execute("measure it", "--yes")
    assert "shell.exec output]" in gateway.steps[-1].results[-1]
    assert "gearbox ratio is 42" in gateway.steps[-1].results[-1]


def test_debug_why_and_told(cli, gateway, project):
    (project / "login.sh").write_text("echo password=hunter2\nexit 3\n")
    gateway.script(call("shell", command="sh login.sh"), "It failed.")
    lines = ["please try the script", "/why", "/why 9", "/debug 5 safe.txt", "/debug 5 raw.txt --raw", "/debug 0 x"]
    lines += ["/debug 9", "/debug 1", "/told all", "/told reply", "/told nobody", "/new", "/told log", "/told 1"]
    shown = cli.repl("--yes").converse(*lines)
    for expected in (
        "Why the last tool failed",
        "Command sh login.sh",
        "No failure #9. There are 1 matching failures.",
        "Error: N must be greater than 0",
        "Entry #9 not found.",
        "AI Response Reply: It failed.",
        "All your messages (1): [1] please try the script",
        "You: please try the script Assistant: It failed.",
        "Agent 'nobody' is not available in this terminal.",
        "No user messages in this session yet.",
    ):
        assert expected in shown
    assert "please try the script" in shown.split("Recent prompts (from journal):")[1]
    assert "password=[REDACTED]" in (project / "safe.txt").read_text()
    assert "hunter2" not in (project / "safe.txt").read_text()
    assert "password=hunter2" in (project / "raw.txt").read_text()


def test_the_browsers_show_the_last_turn(cli, gateway):
    gateway.script(call("write", path="poem.txt", content="roses\n"), call("read", path="missing.txt"), "Wrote it.")
    repl = cli.repl("--yes", "--verbose", columns=160)
    repl.enter("please compose a poem")
    repl.wait_for("Wrote it.")
    for command, expected in (("/told", "✗ 1 tool failed"), ("/detail trace", "+ 1 | roses"), ("/debug", "USER INPUT")):
        repl.wait_for_prompt()
        repl.enter(command)
        repl.wait_for(expected)
        repl.answer("q")


def test_outside_a_repository_no_checkpoint_is_promised(cli, gateway, project):
    gateway.script(call("write", path="a.txt", content="x\n"), "Written.")
    shown = cli.repl("--yes").converse("please add a file", "/undo")
    assert "Written." in shown and "Creating undo checkpoint" not in shown
    assert "Nothing restored: not a git repository." in shown and "cancelled" not in shown


def test_a_debug_row_without_a_directory_ends_at_its_time(cli):
    repl = cli.repl()
    # A failure that the log keeps without a directory: the preference cannot be saved.
    preferences = cli.home / "sessions/test_preferences.json"
    preferences.unlink(missing_ok=True)
    preferences.mkdir(parents=True)
    repl.press("ctrl+o")
    repl.enter("/debug")
    repl.wait_for("save the detail preference failed")
    [row] = [line for line in repl.lines if re.search(r"│ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", line)]
    assert not row.rstrip().endswith("·"), row
    repl.answer("q")


@pytest.mark.parametrize("yes", [False, True], ids=["asking", "yes"])
def test_an_undo_writes_back_the_bytes_that_a_repositorys_own_filter_staged_otherwise(cli, gateway, project, yes):
    """The person's git stages `notes.txt` through the repository's own filter, so the index holds the filter's output
    while the file holds the person's bytes. The program's git runs turn that filter off: its checkpoint holds, and its
    undo writes back, the person's bytes."""
    cli.git("init", "-q")
    for part in ("clean", "smudge"):
        cli.git("config", f"filter.rot.{part}", "tr a-z n-za-m")
    (project / ".gitattributes").write_text("*.txt filter=rot\n")
    (project / "notes.txt").write_text("hello\n")
    past = time.time() - 10  # older than the index, so that git takes the entry as it stands
    os.utime(project / "notes.txt", (past, past))
    cli.git("add", "-A")
    cli.git("commit", "-qm", "start")
    assert cli.git("cat-file", "blob", ":notes.txt") == "uryyb\n"
    gateway.script(call("write", path="other.md", content="new\n"), "Written.")
    cli.execute("add a file", *(["--yes"] if yes else []))
    assert gateway.steps, "the turn took no step"
    (project / "notes.txt").write_text("by hand\n")
    undone = cli.run(stdin="/undo\n")
    assert "restored working tree to checkpoint" in undone.stdout, undone.stdout
    assert (project / "notes.txt").read_text() == "hello\n"
