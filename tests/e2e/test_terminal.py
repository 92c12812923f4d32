"""The shell that the user and the model share, as seen from the real program."""

import os
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

from rig import call, say
from rig.waiting import eventually, is_running, sleeping


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def shell_terminal_echoes(program_pid):
    """Whether the terminal of the program's shell echoes what is typed into it; None while there is no shell yet."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    shells = [pid for pid, parent in parents.items() if parent == program_pid and comm(pid) == "bash"]
    if not shells:
        return None
    try:
        descriptor = os.open(f"/proc/{shells[0]}/fd/0", os.O_RDONLY | os.O_NOCTTY)
    except OSError:
        return None
    try:
        return bool(termios.tcgetattr(descriptor)[3] & termios.ECHO)
    finally:
        os.close(descriptor)


def written_pid(path):
    return int(eventually(lambda: path.exists() and path.read_text().strip()))


def test_the_model_works_in_the_shell_that_the_user_prepared(repl, gateway, project):
    (project / "sub").mkdir()
    repl.enter("cd sub; export A=41; echo ready-$A")
    repl.wait_for("ready-41")
    repl.wait_for_prompt()
    gateway.script(call("shell", command="echo $A; pwd"))
    repl.enter("tell me where we are")
    assert f"41\n{project}/sub" in gateway.wait_for(2).results[-1]


def test_a_line_typed_while_a_command_runs_is_the_commands_and_stays_unseen(cli, project):
    repl = cli.repl("--config=shell_attach=false")
    repl.enter("read -s -p 'Password: ' p; echo got ${#p}")
    # Keys typed before `read` turns echo off would be echoed by the terminal itself, not by the program.
    eventually(lambda: shell_terminal_echoes(repl.process.pid) is False, lambda: "the shell's terminal still echoes")
    repl.type("hunter2\r")
    repl.wait_for("got 7")
    repl.wait_for_prompt()
    assert "hunter2" not in repl.text and "Queued" not in repl.text
    # What the command leaves unread is not run by the shell once it ends.
    repl.enter("sleep 0.3")
    repl.type("touch typed-ahead\r")
    repl.wait_for_prompt()
    repl.converse("echo after")
    assert not (project / "typed-ahead").exists()


def test_a_line_typed_ahead_of_an_attached_command_is_never_run_unseen(repl, project):
    repl.enter("echo begun-$((6*7)); sleep 1")
    repl.wait_for("begun-42")
    repl.type("touch typed-ahead\r")
    repl.wait_for_prompt()
    repl.converse("echo after")
    assert not (project / "typed-ahead").exists()


def test_without_a_shell_each_typed_line_says_why_it_did_not_run(cli):
    repl = cli.repl(env={"SHELL": "/nonexistent/sh"})
    assert "term0 bash session init failed: the shell /nonexistent/sh could not be started" in repl.text
    assert "term0 · down" in repl.screen
    repl.converse("echo hi", "echo again")
    assert repl.text.count("Not run: the shell /nonexistent/sh could not be started: No such file or directory.") == 2


def test_a_shell_that_ends_as_it_starts_is_reported_and_the_prompt_stays(cli):
    repl = cli.repl(env={"SHELL": "/bin/true"})
    repl.wait_for("term0 bash session init failed: the shell /bin/true could not be started")
    repl.converse("/help")


def test_a_command_typed_at_once_waits_for_a_shell_still_reading_its_rc_file(cli):
    (cli.home.parent / ".bashrc").write_text("sleep 1; export FROM_RC=yes\n")
    repl = cli.repl()
    repl.enter("echo rc-$FROM_RC")
    repl.wait_for("rc-yes")
    repl.wait_for_prompt()
    assert "session init failed" not in repl.text and "stuck" not in repl.text


def test_a_typed_command_can_be_detached_resumed_and_interrupted(repl, project):
    log = project / "log"
    log.write_text("first\n")
    repl.enter("tail -f log")
    repl.wait_for("first")
    repl.type("\x1d")
    repl.wait_for("● Detached — tail -f log keeps running in term0.")
    log.write_text("first\nsecond\n")
    repl.wait_for_prompt()
    repl.enter("/fg")
    repl.wait_for("second")
    repl.press("ctrl+c")
    repl.wait_for_prompt()
    repl.enter("echo status $?")
    repl.wait_for("status 130")


@pytest.mark.parametrize(
    "shell, rc_file, prompt",
    [("/bin/bash", ".bashrc", "PS1='\\n[\\w]\\n$ '"), ("/usr/bin/zsh", ".zshrc", "PROMPT=$'\\n[%~]\\n%% '")],
)
def test_a_cancelled_command_tells_the_model_what_it_printed_and_why(cli, gateway, project, shell, rc_file, prompt):
    (cli.home.parent / rc_file).write_text(prompt + "\n")
    repl = cli.repl(env={"SHELL": shell})
    commands = [
        "printf '%s-out\\n' first; sleep 30; echo after",
        # A program that tidies up on Ctrl+C, after which the line goes on.
        "sh -c 'trap \"echo tidied; exit 3\" INT; printf \"%s-out\\n\" second; sleep 30'; echo after $?",
    ]
    for command in commands:
        gateway.script(call("shell", command=command))
        repl.enter("run it")
        eventually(lambda: sleeping(cli.root))
        repl.press("esc")
        repl.wait_for_prompt()
    repl.enter("what happened?")
    results = [text.partition("\n\n<harness_state>")[0] for text in gateway.wait_for(3).results]
    assert results == [
        "[command exit -1] Command aborted: cancelled by the user before it finished\nfirst-out",
        "[command exit 0] Command aborted: cancelled by the user while it ran; it ended with status 0\n"
        "second-out\ntidied\nafter 3",
    ]


def test_the_next_start_ends_what_a_killed_instance_left(cli, gateway, project):
    (project / "job.sh").write_text("trap '' HUP; echo $$ > pid; exec sleep 600")
    gateway.script(call("shell", command="./job.sh"))
    (project / "job.sh").chmod(0o755)
    first = cli.spawn("-e", "run the job")
    pid = written_pid(project / "pid")
    eventually(lambda: list(cli.home.glob("**/run/*.json")))
    os.kill(first.pid, signal.SIGKILL)
    first.wait()
    assert is_running(pid)
    cli.repl()
    eventually(lambda: not is_running(pid))




def open_side_terminal(repl, gateway, project):
    """Has the model create the terminal "side". Returns the process of the instance that runs in it."""
    gateway.script(
        call("terminal_create", name="side"),
        call("terminal_send", name="side", input="echo $PPID > pid"),
    )
    repl.enter("please make a second terminal")
    nested_instance = written_pid(project / "pid")
    repl.wait_for("Done.")
    repl.wait_for_prompt()
    return nested_instance


def test_a_created_terminal_takes_input_and_ends_with_the_program(repl, gateway, project):
    nested_instance = open_side_terminal(repl, gateway, project)
    repl.enter("/exit")
    assert repl.wait_for_exit() == 0
    eventually(lambda: not is_running(nested_instance))


def test_terminate_closes_a_created_terminal_but_never_term0(repl, gateway, project):
    nested_instance = open_side_terminal(repl, gateway, project)
    shown = repl.converse("/terminate term0", "/terminate side", "/terminate side", "/terminate")
    assert "term0 is owned by this CLI; use /exit to close it." in shown
    assert "Terminated side and its child resources" in shown
    assert "Terminal 'side' not found." in shown
    assert "No terminal to end: there is only term0, which /exit closes." in shown
    eventually(lambda: not is_running(nested_instance))


def test_send_types_into_a_terminal_and_shows_what_came_back(cli, repl):
    shown = repl.converse(
        "/send term0 --wait 2 echo sent-$((40 + 2))",
        "/send term0 --waitx ls",
        "/send term0 --wait soon ls",
        "/send nowhere ls",
    )
    assert "Sent to term0: echo sent-$((40 + 2)) Waiting up to 2s for new output…" in shown
    assert "term0 new output" in shown and "sent-42" in shown
    assert "Usage: /send <name> [--wait <seconds>] <command>" in shown
    bare = cli.run(stdin="/send\n").stdout  # no terminal to choose from without a person
    assert "Usage: /send <name> [--wait <seconds>] <command>" in bare, bare
    assert "--wait expects a number between 0 and 30 seconds." in shown
    assert "Terminal 'nowhere' not found." in shown


def processes_with(marker):
    """The processes whose environment holds the text."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and marker in (entry / "environ").read_bytes() and is_running(int(entry.name)):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def test_a_script_run_keeps_one_shell_and_ends_it_with_what_it_started(cli, gateway, project):
    (project / "sub").mkdir()
    gateway.script(
        call("shell", command="cd sub"),
        call("shell", command="pwd"),
        call("shell", command="export A=1"),
        call("shell", command="echo A=$A"),
        call("shell", command="sleep 1000 & echo started"),
        call("shell", command="cat"),  # nobody is there to type, so it reads nothing
        call("shell", command="read word; echo $word", stdin="fed"),
        "Done.",
    )
    started = time.monotonic()
    done = cli.execute("look around")
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 20  # not the two minutes of a pipe that the job held open
    results = [text.partition("\n\n<harness_state>")[0] for text in gateway.steps[-1].results]
    assert results[1] == f"{project}/sub"
    assert results[3] == "A=1"
    assert results[4].endswith("\nstarted")  # after the shell's notice of the job
    assert results[5:] == ["(no output)", "fed"]
    eventually(lambda: not processes_with(str(cli.home).encode()))


def test_the_models_commits_name_it_as_co_author_and_the_users_do_not(cli, gateway, project):
    cli.commit_all()
    cli.write_home("config.json", {"gitCoAuthor": "  Ann Bot <ann@example.com> "})
    identity = "git -c user.name=Test -c user.email=test@example.com"
    repl = cli.repl()
    repl.converse(f"{identity} commit -q --allow-empty -m 'by hand'")
    gateway.script(call("shell", command=f"{identity} commit -q --allow-empty -m \"it's the model's\" && echo made"))
    repl.enter("commit it")
    gateway.wait_for(2)
    repl.wait_for_prompt()
    messages = cli.git("log", "--format=%B%x00").split("\0")
    assert [message.strip() for message in messages[:2]] == [
        "it's the model's\n\nCo-Authored-By: Ann Bot <ann@example.com>",
        "by hand",
    ]


def test_a_private_session_answers_a_question_and_ends_with_its_run(cli, gateway, project):
    cli.write_home("policy.json", {"mode": "disabled"})
    (project / "ask.sh").write_text('echo $$ > pid; read -p "Name? " n; echo "hi $n"; sleep 60\n')
    # Each move once its cue has been read; a plain read until then.
    moves = [("Name?", call("session_keys", keys="Ann", mode="line")), ("hi Ann", call("session_close"))]

    def step(request):
        if not moves:
            return say("Done.")
        cue, move = moves[0]
        if cue in "".join(request.results[-1:]):
            moves.pop(0)
            return move
        return call("session_read", wait=1)

    gateway.script(call("session_start", command="bash ask.sh"))
    gateway.always(step)
    done = cli.execute("greet the script")
    assert done.returncode == 0, done.stderr
    assert not moves
    assert "hi Ann" in gateway.steps[-1].results[-1]
    assert not is_running(int((project / "pid").read_text()))


@pytest.mark.parametrize("shell", ["/bin/bash", "/usr/bin/zsh"])
def test_the_shells_own_state_never_makes_the_model_misread_a_command(cli, gateway, project, shell):
    (cli.home.parent / ".zshrc").write_text("")
    steps = [
        ("IFS=0; echo set", "set"),
        ("echo next", "next"),
        ("IFS=e; echo set", "set"),
        ("echo next", "next"),
        ("[() { return 1; }; echo defined >>runs; cat runs", "defined"),
        ("echo next", "next"),
        ("echo() { :; }; printf 'defined\\n'", "defined"),
        ("printf 'next\\n'", "next"),
        # A handler of unknown names that gives its own status, once the runner is gone.
        ("command_not_found_handle() { return 1; }; command_not_found_handler() { return 1; }; "
         "unset -f __qorvane_run_agent; printf 'gone\\n'", "gone"),
        ("printf 'next\\n'", "next"),
    ]
    gateway.script(*(call("shell", command=command) for command, _ in steps), "Done.")
    done = cli.execute("try the shell", env={"SHELL": shell})
    assert done.returncode == 0, done.stderr
    results = [text.partition("\n\n<harness_state>")[0] for text in gateway.steps[-1].results]
    assert results == [output for _, output in steps]


@pytest.mark.parametrize("detach", ["setsid -f sh job.sh", "(sh job.sh &)", "nohup sh job.sh > /dev/null 2>&1 &"])
def test_what_the_model_detached_stays_below_the_program_and_ends_with_it(cli, gateway, project, detach):
    (project / "job.sh").write_text("echo $$ > pid; exec sleep 600")
    gateway.script(call("shell", command=detach), "Done.")
    running = cli.spawn("-e", "start the job")
    pid = written_pid(project / "pid")
    running.wait()
    assert not is_running(pid)
    assert running.returncode == 0


@pytest.fixture(params=["plain", "tmux"])
def sub_terminal_way(request, cli, tmp_path):
    """Whether the program's sub-terminals are windows of a tmux server it runs in, or pseudo-terminals of its own.
    Yields the names of the server's windows as a function, or None."""
    if request.param == "plain":
        yield None
        return
    bare = {"PATH": cli.env["PATH"], "HOME": str(tmp_path), "TERM": "xterm-256color", "SHELL": "/bin/bash"}
    server = tmp_path / "tmux.sock"
    subprocess.run(["tmux", "-S", server, "-f", "/dev/null", "new-session", "-d", "sleep 600"], env=bare, check=True)
    cli.env["TMUX"] = f"{server},0,0"

    def windows():
        listed = subprocess.run(["tmux", "-S", server, "list-windows", "-a", "-F", "#{window_name}"], env=bare,
                                capture_output=True, text=True, check=True)  # fmt: skip
        return listed.stdout.split()

    try:
        yield windows
    finally:
        subprocess.run(["tmux", "-S", server, "kill-server"], env=bare)


def leave_a_job_in_a_sub_terminal(cli, gateway, project, detach, *then):
    """Has the model start `detach` in the shell of the sub-terminal "side", then do `then`. Returns the REPL and the
    job's process."""
    (project / "job.sh").write_text("echo $PPID > parent; echo $$ > pid; exec sleep 600")
    cli.write_home("policy.json", {"mode": "disabled"})
    gateway.script(
        call("terminal_exec", name="side", command="bash"),  # an interactive shell, whose jobs have groups of their own
        call("terminal_send", name="side", input=detach),
        call("shell", command="until [ -s pid ]; do sleep 0.05; done"),
        *then,
        "Done.",
    )
    repl = cli.repl()
    repl.enter("run the job beside")
    return repl, written_pid(project / "pid")


def ends(pid, what):
    try:
        eventually(lambda: not is_running(pid), lambda: f"the job outlived {what}")
    finally:
        if is_running(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("detach", ["nohup sh job.sh > /dev/null 2>&1 &", "(trap '' HUP TERM; sh job.sh) &",
                                    "setsid sh job.sh &"])  # fmt: skip
def test_what_the_model_left_running_in_a_sub_terminal_ends_as_it_is_closed(cli, gateway, project, sub_terminal_way, detach):
    repl, pid = leave_a_job_in_a_sub_terminal(cli, gateway, project, detach, call("terminal_terminate", name="side"))
    repl.wait_for("Done.")
    ends(pid, "its closed terminal")


def test_what_the_model_left_running_in_a_sub_terminal_ends_with_the_program(cli, gateway, project, sub_terminal_way):
    repl, pid = leave_a_job_in_a_sub_terminal(cli, gateway, project, "setsid nohup sh job.sh > /dev/null 2>&1 &")
    repl.wait_for("Done.")
    repl.wait_for_prompt()
    repl.enter("/q")
    repl.wait_for_exit()
    ends(pid, "the program")


def test_what_detached_from_a_sub_terminals_ended_command_ends_as_it_is_closed(cli, gateway, project, sub_terminal_way):
    (project / "job.sh").write_text("echo $$ > pid; exec sleep 600")
    cli.write_home("policy.json", {"mode": "disabled"})
    gateway.script(
        # Its command ends once the job is in a session of its own.
        call("terminal_exec", name="side", command="(setsid sh job.sh &); until [ -s pid ]; do sleep 0.05; done"),
        call("shell", command="until [ -s pid ]; do sleep 0.05; done"),
        call("terminal_terminate", name="side"),
        "Done.",
    )
    repl = cli.repl()
    repl.enter("run the job beside")
    pid = written_pid(project / "pid")
    repl.wait_for("Done.")
    ends(pid, "its closed terminal")
    assert is_running(repl.process.pid)


def killed_with_a_job_left_in_a_sub_terminal(cli, gateway, project, *then):
    """Leaves a job in the sub-terminal "side", has the model do `then`, and kills the program. Returns the job."""
    first, pid = leave_a_job_in_a_sub_terminal(cli, gateway, project, "nohup sh job.sh > /dev/null 2>&1 &", *then)
    first.wait_for("Done.")
    first.process.kill()
    first.process.wait()
    assert is_running(pid), "its hang-up does not end the job"
    return first, pid


def test_the_next_start_ends_what_the_model_left_in_a_sub_terminal_of_a_killed_instance(cli, gateway, project, sub_terminal_way):
    first, pid = killed_with_a_job_left_in_a_sub_terminal(cli, gateway, project)
    window = f"qorvane-{first.process.pid}-"
    if sub_terminal_way:
        assert any(name.startswith(window) for name in sub_terminal_way())
    cli.repl()
    ends(pid, "the next start")
    if sub_terminal_way:
        eventually(lambda: not any(name.startswith(window) for name in sub_terminal_way()), lambda: "the window stayed")


def test_the_next_start_ends_what_a_sub_terminals_ended_shell_left_of_a_killed_instance(cli, gateway, project, sub_terminal_way):
    _, pid = killed_with_a_job_left_in_a_sub_terminal(
        cli, gateway, project,
        call("terminal_send", name="side", input="exit"),
        call("shell", command="while kill -0 $(cat parent) 2>/dev/null; do sleep 0.05; done"),
        call("terminal_exec", name="other", command="sleep 600"),  # a registration after the shell's end
    )  # fmt: skip
    cli.repl()
    ends(pid, "the next start")


def test_what_the_person_detached_outlives_the_program(cli, project):
    (project / "job.sh").write_text("echo $$ > pid; exec sleep 600")
    repl = cli.repl()
    repl.enter("setsid -f sh job.sh")
    pid = written_pid(project / "pid")
    repl.wait_for_prompt()
    repl.enter("/q")
    repl.wait_for_exit()
    assert is_running(pid)
    os.kill(pid, signal.SIGKILL)
