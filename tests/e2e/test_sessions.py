"""Saving, resuming, forking and deleting conversations."""

import json
import os
import signal
import threading
import time
from pathlib import Path

import pytest
from rig import call, eventually, say


def piped(cli, *lines, args=(), **options):
    """What a run prints for these lines, unwrapped."""
    done = cli.run(*args, stdin="".join(line + "\n" for line in lines), **options)
    assert done.returncode == 0, done.stderr
    return " ".join(done.stdout.split())


def kill(repl):
    repl.process.kill()
    repl.wait_for_exit()


def files(cli, pattern):
    """The session files that match `pattern`; the hidden temporary file of a write in progress is none of them."""
    return [path for path in (cli.home / "sessions").glob(pattern) if not path.name.startswith(".")]


@pytest.mark.parametrize("ending", ["quit", "killed", "killed and damaged"])
def test_resume_brings_the_conversation_back(cli, gateway, ending):
    repl = cli.repl()
    gateway.script("Noted the colour.", "Noted the number.")
    repl.converse("my colour is teal", "my number is 41")
    if ending == "quit":
        repl.enter("/q")
        repl.wait_for("Saved resume checkpoint: just now · my number is 41")
        assert repl.wait_for_exit() == 0
    else:
        kill(repl)
    if ending == "killed and damaged":
        files(cli, "*_current_*")[0].write_text('{"timestamp": 1, "chat')
        files(cli, "*_session_*")[0].unlink()

    repl = cli.repl("--resume")
    for shown in ("Resumed saved session.", "(all)", "my colour is teal", "Noted the number."):
        assert shown in repl.text
    repl.converse("what do you know")
    assert "my colour is teal" in gateway.steps[-1].text
    assert "Noted the number." in gateway.steps[-1].text


def test_a_killed_turn_leaves_its_prompt_to_the_model(cli, gateway):
    repl = cli.repl()
    gateway.script(say("never heard", hold=threading.Event()))
    repl.enter("my colour is teal")
    gateway.wait_for(1)
    kill(repl)
    piped(cli, "carry on", args=["--resume"])
    assert gateway.steps[-1].messages[0] == {"role": "user", "content": "my colour is teal"}


def test_an_open_session_belongs_to_one_instance(cli, gateway):
    first = cli.repl()
    first.converse("hold on to this")
    other = {"QORVANE_TERMINAL_ID": "other"}
    assert f"already open in another running instance (pid {first.process.pid})" in piped(cli, args=["--resume"], env=other)
    session_id = json.loads(files(cli, "*_session_*")[0].read_text())["session_id"]
    refused = cli.execute("go on", "--session-id", session_id, "--output-format", "json")
    assert json.loads(refused.stdout)["error"] == f"session {session_id} is in use by another process"
    refused = cli.execute("go on", "--session-id", session_id)
    assert (refused.returncode, refused.stdout) == (1, "")
    assert f"session {session_id} is in use by another process" in refused.stderr

    kill(first)
    assert "Resumed saved session." in piped(cli, "said in the other terminal", args=["--resume"], env=other)
    # The first terminal still remembers the older state, and must not roll the session back to it.
    assert "said in the other terminal" in piped(cli, args=["--resume"])


def test_a_zombie_holds_no_session(cli, gateway):
    first = cli.repl()
    first.converse("hold on to this")
    first.process.kill()
    # Not reaped, the killed process stays a zombie, as under an init that does not reap.
    stat = Path(f"/proc/{first.process.pid}/stat")
    eventually(lambda: stat.read_text().rsplit(") ", 1)[1].startswith("Z"), lambda: "the process never became a zombie")
    assert "Resumed saved session." in piped(cli, "go on", args=["--resume"], env={"QORVANE_TERMINAL_ID": "other"})
    first.wait_for_exit()


def test_returning_to_an_account_reopens_this_terminals_session(cli):
    piped(cli, "said in this terminal")
    piped(cli, "said elsewhere later", env={"QORVANE_TERMINAL_ID": "other"})
    assert "said in this terminal" in piped(cli, args=["--account-return", "--resume"])


def test_a_fork_is_listed_under_its_parent_and_deleted_with_it(cli, gateway):
    repl = cli.repl()
    gateway.script("Trip planned.")
    assert 'Forked "idea" · 1 turn(s) just now' in repl.converse("plan the trip", "/fork idea")
    repl.enter("/resume")
    repl.wait_for("└─ ● idea")
    repl.answer("x")
    repl.wait_for("Could not delete saved session: Session")
    repl.press("q")
    repl.wait_for_prompt()
    repl.converse("/new")
    repl.enter("/resume")
    repl.wait_for("└─ ● idea")
    repl.answer("d")
    repl.wait_for("Type: autosave")
    repl.press("enter")
    repl.wait_for("└─ ● idea")
    repl.answer("x")
    repl.wait_for("No saved sessions remain.")
    assert not any("Trip planned." in file.read_text() for file in files(cli, "*.json"))


def test_switching_commands(cli, gateway):
    shown = cli.repl().converse(
        "/resume", "/fork early", "first question", "/resume latest", "/fork 'a b'", "/fork 'a b'", "/fork a b",
        "/fork 'open", "/resume foo", "/clear extra", "/fork", "in the branch", "/new", "fresh question",
    )  # fmt: skip
    for expected in (
        "No saved session to resume in this directory.",
        "Could not save fork (no conversation to snapshot).",
        "This session is already current.",
        "Fork already exists at path: a b",
        "Invalid /resume argument: foo",
        "Usage: /clear — takes no arguments",
        "Started a new branched session branch-1 · 1 turn(s) inherited",
    ):
        assert expected in shown
    assert shown.count("Usage: /fork [name] — quote a name that contains spaces") == 2
    _, branch, fresh = gateway.steps
    assert "first question" in branch.text
    assert "first question" not in fresh.text
    assert "No saved session zzz for this directory." in piped(cli, args=["--resume", "zzz"])
    assert "/new is handled by the main REPL." in piped(cli, "/clear", args=["--depth", "1"])
    # Before anything was said there is no context to keep for /resume.
    fresh_fork = piped(cli, "/fork", "/resume", cwd=cli.root)
    assert "Started a new branched session branch-1 · 0 turn(s) inherited" in fresh_fork
    assert "saved for /resume" not in fresh_fork
    assert "No saved session to resume in this directory." in fresh_fork


def test_session_id_continues_an_unattended_conversation(cli, gateway):
    for task, session in (("the password is not here", "job/1"), ("carry on", "job/1"), ("start over", "job2")):
        assert cli.execute(task, "--session-id", session).returncode == 0
    assert ["is not here" in step.text for step in gateway.steps] == [True, True, False]


def test_tasks_come_back_with_their_session_only(cli, gateway):
    gateway.script(call("task_create", subject="Paint the fence"), "Listed.")
    piped(cli, "please list the work")
    assert "Paint the fence" not in piped(cli, "/task")
    assert "Paint the fence" in piped(cli, "/resume 0", "/task")


def test_continue_picks_up_a_turn_that_stopped_short(cli, gateway):
    gateway.script(call("shell", command="echo step-one"), "Finished.")
    repl = cli.repl("--mode", "step")
    repl.enter("please do the work")
    repl.wait_for_prompt("/continue")
    shown = repl.converse("", "/continue")
    assert "Continuing current session..." in shown
    assert "The current session has no pending continuation." in shown
    assert "step-one" in gateway.steps[-1].results[0]


def test_compact_shrinks_the_thread_and_saves_it(cli, gateway):
    gateway.always(say("Well. " * 1000, piece=6000))
    headings = ("Goal", "Progress", "Next Steps", "Critical Context")
    gateway.always("\n".join(f"## {name}\nThey talked at length." for name in headings), kind="compaction")
    repl = cli.repl()
    shown = repl.converse(*[f"question {n}" for n in range(5)], "/compact STATUS", "/compact now", "/compact")
    kill(repl)
    for expected in ("10 messages", "Usage: /compact [status|--force]", "Context compacted:"):
        assert expected in shown
    piped(cli, "one more", args=["--resume"])
    assert "They talked at length." in gateway.steps[-1].text


def test_compact_after_a_credential_was_read_leaves_it_out_of_the_summary_request(cli, gateway, project):
    (project / "env.txt").write_text("OPENAI_API_KEY=sk-live0123456789abcdefXYZ\n")
    gateway.script(call("shell", command="cat env.txt"))
    gateway.always(say("Well. " * 1000, piece=6000))
    headings = ("Goal", "Progress", "Next Steps", "Critical Context")
    gateway.always("\n".join(f"## {name}\nThey talked at length." for name in headings), kind="compaction")
    repl = cli.repl()
    shown = repl.converse(*[f"question {n}" for n in range(5)], "/compact")
    kill(repl)
    assert "Context compacted:" in shown
    assert not any("sk-live" in request.text for request in gateway.of_kind("compaction"))


def test_a_deletion_sets_week_old_files_aside_and_a_later_start_purges_them(cli, gateway):
    gateway.script("Noted the old plan.", "Trip planned.")
    repl = cli.repl()
    repl.converse("remember the old plan")
    (old,) = files(cli, "*_session_*.json")
    repl.converse("/new", "plan the trip", "/fork idea", "/new")
    week = 7 * 24 * 3600
    os.utime(old, (time.time() - week - 7200,) * 2)
    repl.enter("/resume")
    repl.wait_for("└─ ● idea")
    repl.answer("x")
    repl.wait_for("No saved sessions remain.")
    repl.press("q")
    repl.wait_for_prompt()
    aside = old.with_name(old.name + ".expired")
    assert not old.exists() and aside.exists()
    repl.close()

    os.utime(aside, (time.time() - week - 60,) * 2)
    cli.repl()
    eventually(lambda: not aside.exists(), lambda: f"{aside} is still there")


def test_starts_in_new_terminals_leave_no_file_behind_for_good(cli):
    def start(terminal):
        return cli.repl(env={"QORVANE_TERMINAL_ID": terminal})

    def records():
        return sorted(files(cli, "*_live_*") + files(cli, "*_current*"))

    for terminal in ("one", "two", "three"):
        repl = start(terminal)
        repl.enter("/exit")
        assert repl.wait_for_exit() == 0
    assert records() == []
    folder = sorted(path.name for path in (cli.home / "sessions").iterdir())
    repl = start("four")
    repl.enter("/exit")
    repl.wait_for_exit()
    assert sorted(path.name for path in (cli.home / "sessions").iterdir()) == folder

    repl = start("hung up")
    eventually(lambda: len(records()) == 2, lambda: f"{records()} are not the new session's two")
    repl.process.send_signal(signal.SIGHUP)
    repl.wait_for_exit()
    assert records() == []

    # Killed outright: what it left open is swept by a later start, once it has settled.
    repl = start("five")
    eventually(lambda: len(records()) == 2, lambda: f"{records()} are not the new session's two")
    left = records()
    kill(repl)
    for path in left:
        os.utime(path, (time.time() - 11 * 60,) * 2)
    start("six")
    eventually(lambda: not any(path.exists() for path in left), lambda: f"{records()} are still there")
