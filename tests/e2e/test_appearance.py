"""Themes, and the look of a turn, on a real terminal."""

import pytest

from rig import call, calls

WHITE = "ffff/ffff/ffff"
LIGHT_TEXT = b"38;2;36;41;47"
TRUE_COLOR = {"COLORTERM": "truecolor"}


def test_a_white_terminal_gets_the_light_theme_and_one_notice(cli, gateway):
    notice = "Text colors follow your light terminal background. Change them with /theme."
    gateway.script("A `reply`.")
    first = cli.repl(background=WHITE, env=TRUE_COLOR)
    first.enter("say something to me")
    first.wait_for("A reply.")
    assert notice in first.text
    assert LIGHT_TEXT + b"mA reply." in first.output
    assert notice not in cli.repl(background=WHITE).text


def test_a_change_to_approve_can_be_read_on_white(cli, gateway, project):
    (project / "a.sql").write_text("-- old\n")
    gateway.script(call("read", path="a.sql"), call("write", path="a.sql", content="select 1;\n"))
    repl = cli.repl(background=WHITE, env=TRUE_COLOR)
    repl.converse("/policy enforce")
    repl.enter("change the query please")
    repl.wait_for("y approve")
    ink = {line.strip(): repl.emulator.buffer[y][2].fg for y, line in enumerate(repl.lines)}
    assert (ink["--- old"], ink["+select 1;"]) == ("cf222e", "116329")
    assert ink["enforce mode requires approval for all file writes"] == "424a53"


def test_a_silent_terminal_loses_no_typed_key(cli):
    repl = cli.start(background=None)
    repl.wait_until(lambda: b"\x1b]11;?" in repl.output, "the colour query")
    repl.type("/stream off\r/stream\r")
    repl.wait_for("Text colors assume a dark terminal background.")
    repl.wait_for("Streaming preview: status only.")
    repl.wait_for("Streaming preview is off.")


def test_a_chosen_theme_is_checked_against_the_terminal_and_kept(cli):
    repl = cli.repl()
    for line, answer in [
        ("/theme", "Theme is auto (dark terminal). Use /theme auto|dark|light|mono."),
        ("/theme pink", "Usage: /theme [auto|dark|light|mono]"),
        ("/theme Light", "Your terminal background looks dark; light text is made for a light background."),
    ]:
        repl.enter(line)
        repl.wait_for(answer)
        repl.wait_for_prompt()
    assert LIGHT_TEXT in cli.repl(env=TRUE_COLOR).output


def test_no_color_keeps_attributes(cli):
    repl = cli.repl(env={"NO_COLOR": ""})
    repl.enter("/theme")
    repl.wait_for("Theme is auto")
    assert b"\x1b[0;1mauto" in repl.output
    assert b";38;" not in repl.output


def test_reads_share_a_row_and_long_output_folds(repl, gateway, project):
    for name in "abc":
        (project / f"{name}.txt").write_text(name)
    reads = calls(*(call("read", path=f"{name}.txt") for name in "abc"))
    gateway.script(reads, call("shell", command="seq 50"), "Finished.")
    repl.enter("what is in this project?")
    repl.wait_for("Finished.")
    repl.wait_for_prompt()
    assert "● Read  3 sources · a.txt · b.txt · c.txt" in repl.text
    assert "    15\n    … 20 more lines\n    36\n" in repl.text
    assert "Thinking…" not in repl.text


def test_rows_of_a_turn_leave_no_blank_row_when_the_terminal_narrows(repl, gateway, project):
    (project / "g.txt").write_text("one\n")
    gateway.script(call("edit", path="g.txt", old_string="one", new_string="two"), "Changed.")
    repl.enter("change the file")
    repl.wait_for("Changed.")
    repl.wait_for_prompt()
    repl.resize(60, 40)
    repl.wait_for_prompt()
    rows = repl.text.splitlines()
    at = next(at for at, row in enumerate(rows) if row.startswith("  ● edit  g.txt"))
    assert [row.strip() for row in rows[at : at + 5]] == ["● edit  g.txt", "▍ +1 −1", "1 ┃-one", "1 ┃+two", "Changed."]


def test_the_usage_bars_narrow_instead_of_wrapping(cli, gateway):
    repl = cli.repl(columns=60)
    repl.enter("hello")
    repl.wait_for("Done.")
    repl.wait_for_prompt()
    repl.enter("/usage")
    repl.wait_for("estimated")
    row = next(line for line in repl.lines if line.startswith(" (default) "))
    assert row.split()[1].strip("━╌…") == "" and row.rstrip().endswith("—"), row
    assert not [line for line in repl.lines if line.strip() and not line.strip().strip("━╌")], "a bar wrapped"
    assert "…" not in row


def test_narrow_listings_keep_names_whole_and_fold_under_their_values(cli):
    repl = cli.repl(columns=60)
    # A long key gives way before a value is broken inside a word.
    repl.enter("/config budget")
    repl.wait_for("shows what was compressed")
    assert any(line.startswith("budget tools shrink ") and "'narrow'" in line for line in repl.lines), repl.screen
    repl.enter("/web")
    repl.wait_for("browser  ")
    rows = repl.text.splitlines()
    at = next(at for at, row in enumerate(rows) if row.startswith("  chain "))
    value = rows[at].index("duckduckgo")
    assert rows[at + 1][:value].strip() == "" and rows[at + 1][value:].strip(), rows[at : at + 3]
    assert all(row.startswith("  ") for row in rows[at : at + 6])


@pytest.mark.parametrize("columns", [60, 80, 120])
def test_the_employee_card_folds_a_long_value_under_its_own_column(cli, columns):
    repl = cli.repl(columns=columns)
    repl.enter("/hire wide --tools fs.read,fs.write,fs.grep,fs.glob,fs.ls,shell.exec,web.fetch")
    repl.wait_for("Last result")
    rows = repl.text.splitlines()
    at = next(at for at, row in enumerate(rows) if "Tools" in row)
    value = rows[at].index("fs.read")
    label = rows[at].index("Tools")
    folded = rows[at + 1]
    assert "Prompt" in folded or (folded[label:value].strip() == "" and folded[value:].strip("│ ")), rows[at : at + 3]
    assert all(len(row) <= columns for row in rows), "a row is wider than the screen"
