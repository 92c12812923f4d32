"""The input loop, a running turn, approvals and the ways out."""

import os
import shutil
import signal
import threading
import time

import pytest
from rig import call, eventually, fail, is_running, say


def children_of(cli, pid):
    return [int(child) for child in cli.run_tool("pgrep", "-P", str(pid)).stdout.split()]


def test_commands_go_to_the_shell_and_prose_to_the_model(cli, gateway, project):
    (project / "sub").mkdir()
    done = cli.run(stdin="cd sub\nexport A=1\necho value=$A\n/cwd\n/bin/echo by path\nhelp me fix this\n")
    assert done.returncode == 0
    assert "\nvalue=1\n" in done.stdout and "\nby path\n" in done.stdout
    assert f"Working directory: {project}/sub" in done.stdout
    assert len(gateway.steps) == 1 and "help me fix this" in gateway.steps[0].text


def test_a_bad_slash_line_gets_its_message_and_the_loop_lives(cli):
    cli.write_home("interactive_commands.json/in-the-way", "")
    done = cli.run(stdin="/help 'open\n/cwd extra\n/nonsense\n/frobnicate\n/bash add vim2\n/help Q\n")
    for message in [
        "Invalid quoting: No closing quotation.",
        "Usage: /cwd",
        "Unknown command: /nonsense",
        "Unknown command: /frobnicate",
        "/bash failed: IsADirectoryError",
        "Exit without logging out",
    ]:
        assert message in done.stdout


AWKWARD = [  # a line, what it must print, and what it must not
    ("/identity bogus", "Usage: /identity [list|check <name>|capture <name> [domains]|delete <name>]", "/identity bogus <"),
    ("/identity check nobody", "No saved login is named 'nobody'.", "identity.list"),
    ("/video 'a dir/clip one.mp4' what is in it", "a dir/clip one.mp4 does not exist", "project/'a"),
    ("/img \"a dir/shot 1.png\"", "a dir/shot 1.png", 'project/"a'),
    # Read where nobody can choose: nothing was offered, so nothing was cancelled.
    ("/abort", "Usage: /abort <agent>", "Agent selection cancelled"),
    ("/tell primary", "Usage: /tell <agent> <message>", "Agent message cancelled"),
    ("/tool", "Usage: /tool <name> [JSON parameters]", "Tool selection cancelled"),
    ("/skill load", "Usage: /skill load <name>", "Skill selection cancelled"),
    ("/backend use", "Usage: /backend use <name>", "Backend selection cancelled"),
    # Nothing to choose from says so.
    ("/memory show", "No memory to show: none is kept here yet.", "Memory selection cancelled"),
    ("/skill unload", "No skill is loaded: nothing to unload.", "Skill selection cancelled"),
    ("/prompt disable", "No prompt overlay is active: nothing to disable.", "selection cancelled"),
]


def test_awkward_arguments_get_true_messages(cli):
    done = cli.run(stdin="".join(line + "\n" for line, _, _ in AWKWARD))
    shown = " ".join(done.stdout.split())
    for line, wanted, unwanted in AWKWARD:
        assert wanted in shown, line
        assert unwanted not in shown, line


def test_piped_lines_that_a_turn_never_read_become_input(cli, gateway):
    release = threading.Event()
    gateway.script(lambda _: release.wait(30) and fail(400))
    process = cli.spawn()
    print("tell me something", file=process.stdin, flush=True)
    gateway.wait_for(1)
    print("/cwd", file=process.stdin, flush=True)
    assert any("Queued instruction: /cwd" in line for line in process.stdout)
    release.set()
    process.stdin.close()
    assert "Working directory:" in process.stdout.read()


def test_esc_stops_a_reply_and_an_unsent_draft_opens_the_next_prompt(repl, gateway):
    release = threading.Event()
    gateway.script(say("never ends", pause=threading.Event()), say("finished", hold=release))
    repl.enter("tell me something")
    repl.wait_for("Writing…")
    repl.press("esc")
    repl.wait_for("Esc received - stopping.")
    repl.wait_for_prompt()

    repl.enter("tell me more")
    messages = gateway.wait_for(2).messages
    # The model reads the answer as far as it came, so the two questions do not follow each other.
    assert [message["role"] for message in messages] == ["user", "assistant", "user"]
    assert messages[1]["content"] == "never ends\n\n[Interrupted by the user before this answer was finished.]"
    repl.type("and then")
    repl.wait_for("╰─ draft and then")
    release.set()
    repl.wait_for("finished")
    repl.wait_for_prompt("and then")


def test_a_line_typed_during_a_turn_reaches_its_next_request(repl, gateway):
    release = threading.Event()
    step = call("shell", command="true")
    step.hold = release
    gateway.script(step)
    repl.enter("start the work")
    gateway.wait_for(1)
    repl.enter("use tabs instead")
    repl.wait_for("╰─ append use tabs instead")
    release.set()
    assert "use tabs instead" in gateway.wait_for(2).text
    repl.wait_for_prompt()


def test_a_progress_report_is_a_side_call_that_the_agent_never_sees(repl, gateway):
    release = threading.Event()
    gateway.script(call("shell", command="echo earlier"), "Ready.")
    gateway.script(call("shell", command="echo evidence"), say("over", hold=release))
    gateway.script("Halfway there.", kind="progress_report")
    repl.converse("prepare the work")
    repl.enter("start the work")
    gateway.wait_for(4)
    repl.press("alt+p")
    repl.wait_for("Halfway there.")
    report = gateway.of_kind("progress_report")[0]
    assert '"action": "echo evidence"' in report.text and "echo earlier" not in report.text and not report.tools
    release.set()
    repl.wait_for_prompt()
    repl.enter("what came of it")
    assert "Halfway" not in gateway.wait_for(5).text


@pytest.mark.parametrize("command", ["rm notes.txt", "\\rm -rf notes.txt", 'bash -c "rm notes.txt"'])
def test_a_delete_asks_even_under_yes_and_enter_keeps_the_file(cli, gateway, project, command):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command=command))
    repl = cli.repl("--yes")
    repl.enter("tidy up please")
    repl.wait_for("y delete")
    repl.answer("enter")
    repl.wait_for("User denied approval")
    assert (project / "notes.txt").exists()


def test_without_a_terminal_the_answer_is_no(cli, gateway, project):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command="rm notes.txt"), "I left it.")
    done = cli.execute("tidy up", "--yes")
    assert "no interactive TTY available — denying" in done.stdout
    assert (project / "notes.txt").exists()
    # Nobody was asked, so nobody refused: the model is told why, and the turn goes on.
    refusal = gateway.steps[1].results[0].partition("\n")[0]
    assert refusal.endswith(" (approval required but no approval channel available)") and "User denied" not in refusal
    assert "I left it.\n" in done.stdout
    assert cli.journal_end()["reason"] == "end_turn"


def test_always_holds_for_the_rest_of_the_run(cli, gateway, project):
    cli.write_home("policy.json", {"mode": "enforce", "needs_approval": ["^touch "]})
    gateway.script(call("shell", command="touch made"), "once", call("shell", command="touch made"), "twice")
    repl = cli.repl()
    repl.enter("do the thing")
    repl.wait_for("a always")
    repl.answer("a")
    repl.wait_for("once")
    repl.wait_for_prompt()
    (project / "made").unlink()
    repl.enter("do the thing again")
    repl.wait_for("twice")
    assert (project / "made").exists()


@pytest.mark.parametrize("mid_turn", [False, True])
@pytest.mark.parametrize("way_out", ["SIGTERM", "SIGHUP", "SIGQUIT", "closed terminal"])
def test_every_way_out_saves_the_session_and_leaves_nothing_behind(cli, gateway, way_out, mid_turn):
    gateway.script(say("noted", hold=threading.Event() if mid_turn else None))
    repl = cli.repl()
    repl.enter("remember the aardvark")
    gateway.wait_for(1)
    if not mid_turn:
        repl.wait_for("noted")
        repl.wait_for_prompt()
    children = children_of(cli, repl.process.pid)
    assert children

    if way_out == "closed terminal":
        repl.hang_up()
    elif way_out == "SIGQUIT" and mid_turn:
        repl.press("ctrl+\\")  # Ctrl+\, which the terminal turns into the signal while a turn runs
    else:
        os.kill(repl.process.pid, getattr(signal, way_out))
    assert repl.wait_for_exit() == 0
    assert way_out == "closed terminal" or repl.modes == repl.initial_modes
    assert not any(map(is_running, children))
    assert "remember the aardvark" in cli.run("--resume").stdout


def test_only_a_second_ctrl_c_ends_a_running_turn_and_the_program(cli, repl, gateway):
    gateway.script(say("never", hold=threading.Event()))
    repl.enter("remember the aardvark")
    gateway.wait_for(1)
    repl.press("ctrl+c")
    repl.wait_for("Ctrl+C ignored during AI run.")
    repl.press("ctrl+c")
    assert repl.wait_for_exit() == 0
    assert "Force exit." in repl.text and "Shutting down..." in repl.text
    assert "remember the aardvark" in cli.run("--resume").stdout


def test_a_nested_instance_detaches_instead_of_quitting(cli, gateway):
    done = cli.run("--depth", "1", stdin="/q\n/cwd\n:q\n")
    assert "\x1b]777;QORVANE_DETACH\a" in done.stdout and "Working directory:" in done.stdout
    assert "Shutting down" not in done.stdout
    # Told the way back, not how to sign out.
    assert "To go back to the terminal you came from, type /back (or /quit). Nothing was sent." in done.stdout
    assert not gateway.steps


def test_a_slash_alone_opens_the_palette_and_runs_only_what_is_chosen(repl, project):
    repl.enter("/")
    repl.wait_for("Commands — type to filter")
    repl.press("esc")
    repl.wait_for_prompt()
    assert "Working directory:" not in repl.text
    repl.enter("/")
    repl.wait_until(lambda: "Commands — type to filter" in repl.screen, "the palette again")
    repl.type_answer("/cwd")
    repl.wait_until(lambda: "› /cwd  Show the working directory" in repl.screen and "/help" not in repl.screen)
    repl.answer("enter")
    repl.wait_for(f"Working directory: {project}")


def test_a_removed_start_directory_ends_the_program_within_the_watchdogs_round(cli, project):
    work = project / "work"
    work.mkdir()
    repl = cli.repl(cwd=work)
    repl.converse(f"echo $$ > {project}/shell.pid")
    shutil.rmtree(work)
    # One 30 s round of the watchdog, and the grace after it.
    eventually(lambda: repl.process.poll() is not None, lambda: "the program still runs", timeout=45)
    assert repl.process.returncode == 0
    assert not is_running(int((project / "shell.pid").read_text()))


def test_the_next_start_puts_right_a_screen_that_a_kill_left_open(cli):
    repl = cli.repl()
    repl.enter("/memory")
    repl.wait_for("MEMORIES")
    left = {1049, 1000, 1002, 1006}
    assert left <= repl.emulator.private_modes
    repl.hold()
    repl.process.kill()
    repl.process.wait()
    assert left <= repl.emulator.private_modes

    repl.start_again(cli.argv(), cli._environment({}), cli.project)
    repl.wait_until(lambda: not left & repl.emulator.private_modes and 25 in repl.emulator.private_modes, "the modes reset")
    repl.wait_for("Backend mode")
    repl.wait_for_prompt()


def test_the_words_of_other_programs_for_leaving_reach_no_model(cli, gateway):
    shown = cli.run(stdin=":q\nquit\nq\n:wq\n:w\n?\nhelp\n").stdout
    assert shown.count("To leave, type /quit (the sign-in stays) or /exit (signs out too). Nothing was sent.") == 4
    assert "Nothing to save: the session is saved after every line." in shown
    assert "/help lists the commands; / alone opens a palette of them. Nothing was sent." in shown
    assert "help [-dms] [pattern ...]" in shown  # a bare help stays the shell's, which says whose it was
    assert "That was the shell's help. /help lists this program's commands." in shown
    assert not gateway.steps


def test_the_words_for_leaving_typed_during_a_turn_reach_no_model(repl, gateway):
    release = threading.Event()
    gateway.script(say("Thought it over.", hold=release))
    repl.enter("think it over")
    repl.wait_until(lambda: "Thinking" in repl.screen, "the running turn")
    for line in (":q", "exit", "/quit", "?"):
        repl.enter(line)
    repl.wait_for("Nothing was sent. Esc stops this turn; type /quit once it has ended.", count=3)
    repl.wait_for("Nothing was sent. /help lists the commands once this turn has ended.")
    release.set()
    repl.wait_for_prompt()
    assert len(gateway.steps) == 1
    assert not repl.process.poll()


def test_the_words_for_leaving_piped_during_a_turn_reach_no_model_and_name_no_key(cli, gateway):
    """Lines read from a pipe while a turn runs: no Esc can reach that turn."""
    release = threading.Event()
    gateway.script(say("Thought it over.", hold=release))
    process = cli.spawn()
    shown = []

    def read():
        for line in process.stdout:
            shown.append(line)
            if sum("Nothing was sent" in each for each in shown) == 2:
                release.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    process.stdin.write("think it over\n")
    process.stdin.flush()
    gateway.wait_for(1)
    process.stdin.write(":q\n/quit\n")
    process.stdin.close()
    process.wait(timeout=60)
    reader.join(timeout=10)
    told = "".join(shown)
    assert told.count("Nothing was sent. /quit works once this turn has ended.") == 2, told
    assert "Esc" not in told and "Thought it over." in told, told
    assert len(gateway.steps) == 1 and ":q" not in gateway.steps[0].text


def scribble_over(repl, text):
    """Writes junk over the row that shows `text`, as another program writing to the same terminal would, and puts
    the cursor back."""
    row = next(y for y, line in enumerate(repl.lines) if text in line)
    with open(repl._slave_name, "w") as tty:
        tty.write(f"\x1b7\x1b[{row + 1};1H{'JUNK' * 18}\x1b8")
    repl.wait_until(lambda: "JUNKJUNK" in repl.screen, "the junk")


def test_ctrl_l_draws_a_running_turn_and_a_card_afresh(repl, gateway, project):
    (project / "build-output").mkdir()
    release = threading.Event()
    gateway.script(say("Thought it over.", hold=release), call("shell", command="rm -rf build-output"))
    repl.enter("think it over")
    repl.wait_until(lambda: "Thinking" in repl.screen, "the running turn")
    scribble_over(repl, "Thinking")
    repl.press("ctrl+l")
    repl.wait_until(lambda: "JUNK" not in repl.screen and "Thinking" in repl.screen, "the running turn drawn whole")
    release.set()
    repl.wait_for_prompt()
    # At the prompt, as in a shell, the screen is cleared.
    repl.press("ctrl+l")
    repl.wait_until(lambda: repl.lines[1].startswith("│ ›") and "Thought it over." not in repl.screen, "a clear screen")

    repl.enter("tidy up")
    repl.wait_for("y delete")
    scribble_over(repl, "y delete")
    repl.press("ctrl+l")
    repl.wait_until(lambda: "y delete" in repl.screen and "JUNK" not in repl.screen, "the card drawn whole")
    assert "rm -rf build-output" in repl.screen  # what the card asks about stays above it
    repl.answer("n")
    repl.wait_for_prompt()
    assert (project / "build-output").is_dir()


@pytest.mark.parametrize(
    "esc_apart, nested", [(True, False), (False, False), (True, True)], ids=["typed, then esc", "in one read", "nested"]
)  # fmt: skip
def test_esc_that_stops_a_reply_keeps_the_line_typed_during_it(cli, gateway, esc_apart, nested):
    gateway.script(say("never ends", pause=threading.Event()))
    # An instance started below another one (as a created terminal's is) draws no live region: its reader alone
    # keeps the line.
    repl = cli.repl("--depth", "1") if nested else cli.repl()
    repl.enter("tell me something")
    gateway.wait_for(1) if nested else repl.wait_for("Writing…")
    if esc_apart:
        repl.type_at_pace("use tabs", 0.05)
        repl.wait_for("use tabs")
        repl.press("esc")
    else:
        repl.type("use tabs\x1b")
    repl.wait_for("Esc received - stopping.")
    repl.wait_for_prompt("use tabs")


# The person's own command in term0 that freezes what the shell tells a command's end with: the start is told, and
# each prompt after it tells the end of the command before.
def test_a_command_whose_end_the_shell_cannot_tell_gives_the_prompt_back_and_the_next_runs_in_a_new_shell(cli):
    repl = cli.repl()
    repl.enter("true")
    repl.wait_for_prompt()
    repl.enter("readonly __QORVANE_TOK __QORVANE_STATUS __QORVANE_ENDED __QORVANE_END")
    repl.wait_for_prompt()
    told = " ".join(repl.text.split())
    assert "without having told how it ended" in told and "Started a new shell in" in told, repl.text
    repl.enter("echo typed-$((40 + 2))")
    repl.wait_for("typed-42")
    repl.wait_for_prompt()
    assert " ".join(repl.text.split()).count("without having told") == 1, repl.text


def test_a_line_that_the_command_reads_with_the_shells_own_editor_is_the_commands(cli):
    """Blocked on its editor for the command, the shell looks as it does at its prompt."""
    repl = cli.repl()
    repl.enter("read -e answer; echo got-$answer")
    repl.wait_until(lambda: "read -e answer" in repl.text, "the command")
    time.sleep(4)  # the person pauses, longer than a shell back at its prompt stays quiet before it is taken so
    repl.enter("typed-late")
    repl.wait_for("got-typed-late")
    repl.wait_for_prompt()
    assert "without having told" not in " ".join(repl.text.split()), repl.text
