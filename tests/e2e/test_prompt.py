"""The line that the user types into."""

import json
import re
import signal


def typed(repl):
    """The row that the cursor is in, without the gutter."""
    return repl.lines[repl.cursor[1]][4:]


def path_row(repl):
    return next(line for line in reversed(repl.lines) if "/project" in line)


def wait_for_slots(repl, slots):
    repl.wait_until(lambda: re.sub(r".*/project +(Q> \d+ \| )?", "", path_row(repl)) == slots, slots)


def test_a_large_paste_is_one_token_and_reaches_the_model_whole(repl, gateway):
    gateway.script("Seen.")
    lines = [f"row {number} of the log" for number in range(5)]
    repl.type("explain ")
    repl.paste("\r\n".join(lines))
    repl.wait_for(re.compile(r"› explain \[Pasted #1 ~5 lines @[0-9a-f]{8}\]"))
    with_token = typed(repl)
    repl.press("backspace")
    repl.wait_for_prompt("explain ")
    repl.press("ctrl+z")
    repl.wait_for_prompt(with_token)
    repl.press("enter")
    repl.wait_for("Seen.")
    assert any("explain " + "\n".join(lines) in str(message["content"]) for message in gateway.steps[0].messages)


def test_history_outlives_the_run_and_holds_no_secret(cli):
    first = cli.repl()
    for line in ("echo kept-line", "/model route add openai hunter2", "/config search_qorvane_api_key hunter2"):
        first.enter(line)
        first.wait_for_prompt()
    first.press("ctrl+d")
    assert first.wait_for_exit() == 0
    (history,) = cli.home.rglob("history")
    assert history.read_text() == '"echo kept-line"\n'
    assert history.stat().st_mode & 0o077 == 0

    history.write_text(history.read_text() + '"/password hunter2"\n')
    second = cli.repl()
    second.press("up")
    second.wait_for_prompt("echo kept-line")


def test_slots_follow_the_width_and_switch_the_mode(cli):
    repl = cli.repl(columns=140)
    wait_for_slots(repl, "primary | ACT | auto-routing | primary@term0")
    repl.type("draft")
    repl.press("alt+2", "up")
    repl.wait_for("edit mode: act-always")
    repl.press("enter")
    wait_for_slots(repl, "primary | ACT* | auto-routing | primary@term0")
    repl.wait_for_prompt("draft")
    repl.press("ctrl+c")
    repl.wait_for_prompt()
    assert "Auto-approve active (*). Use /mode to change.\nACT* enabled" in repl.text


def test_the_terminal_s_own_width_wins_over_an_exported_one(cli):
    repl = cli.repl(columns=90, env={"COLUMNS": "200", "LINES": "60"})
    # Which slots fit beside the path depends on how long the path is; the width the row takes does not.
    repl.wait_until(lambda: "primary | ACT" in path_row(repl), "the mode's slot")
    assert len(path_row(repl).rstrip()) == 89, "the right slot ends a cell short of the edge"
    repl.resize(70, 40)
    repl.enter("echo x")
    repl.wait_for_prompt()
    # The row of the line sent, and the live one, each whole within the new width.
    rows = [line.rstrip() for line in repl.lines if line.startswith("  /")]
    assert len(rows) == 2, repl.text
    assert re.search(r"/project +Q> \d+", rows[1]) and len(rows[1]) == 69, repl.text


def test_completion_of_commands_and_shell_words(repl, project):
    repl.type("/hel")
    repl.wait_for(re.compile(r"/help +Show command help"))
    repl.press("tab")
    repl.wait_for_prompt("/help")
    repl.press("ctrl+c")
    repl.wait_for_prompt()

    (project / "source").mkdir()
    (project / "source/inner.txt").write_text("")
    repl.type("cat ./so\t")
    repl.wait_for_prompt("cat ./source/")
    repl.press("ctrl+c")
    repl.wait_for_prompt()
    # A directory that bash's own definition offers ends in a slash, and the next Tab goes inside it.
    repl.type("cat sou\t")
    repl.wait_for_prompt("cat source/")
    repl.type("\t")
    repl.wait_for_prompt("cat source/inner.txt")


def test_external_editor_edits_the_line(cli):
    repl = cli.repl(env={"VISUAL": "sed -i s/rough/polished/"})
    repl.type("a rough draft")
    repl.press("ctrl+x", "ctrl+e")
    repl.wait_for_prompt("a polished draft")


def test_the_terminal_is_restored_when_a_signal_ends_the_prompt(repl):
    repl.process.send_signal(signal.SIGTERM)
    repl.wait_for_exit()
    assert repl.modes == repl.initial_modes
    assert 2004 not in repl.emulator.private_modes
