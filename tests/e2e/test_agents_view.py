"""The full-screen view of all agents, opened beside a running turn."""

import json
import re
import threading
import time

import pytest
from rig import call, calls, eventually, say
from rig.team import Team

def open_beside_a_slow_turn(cli, team, held):
    team.script(boss=[call("agent_hire", name="rev"), say("Hired rev.", hold=held)])
    repl = cli.repl()
    repl.enter("hire a reviewer <<boss>>")
    eventually(lambda: len(team.seen["boss"]) == 2)
    repl.press("alt+a")
    repl.wait_for("No conversation yet")
    return repl


def test_work_for_an_employee_streams_into_its_transcript(cli, team):
    held, begun = threading.Event(), threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    # rev waits until its start has been seen: "rev finished" takes the place of that notice.
    team.script(rev=[calls(call("shell", command="seq 1 42"), hold=begun),
                     say("**Reviewed**: all good.\n- first point\n- second")])  # fmt: skip
    repl.enter("@rev look over the code <<rev>>")
    repl.wait_for("Started new task for rev")
    begun.set()
    repl.press("alt+down", "alt+down")
    repl.wait_for("• first point")
    repl.wait_for("42L")
    assert "▸" in repl.text and "Reviewed: all good." in repl.text
    head = next(y for y, line in enumerate(repl.lines) if "42L" in line)
    mouse(repl, "press", 50, head)
    mouse(repl, "release", 50, head)
    repl.wait_for("42L  ▾")
    repl.press("end")
    repl.wait_for("│ 42")
    held.set()
    repl.press("esc")
    repl.wait_for("Hired rev.")
    repl.wait_for_prompt()


def test_a_command_waits_on_a_card_that_shows_each_of_its_lines(cli, gateway, project):
    team = Team(gateway)
    (project / "notes.txt").write_text("keep me")
    held = threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    team.script(
        rev=[call("shell", command="echo a\nrm notes.txt"), call("shell", command="rm notes.txt"), say("Removed.")]
    )
    repl.press("alt+up")
    repl.wait_for("rev  ·  ")
    repl.enter("tidy up <<rev>>")
    repl.wait_for("◐ rev wants to run a command")
    repl.wait_for("Answer the request above first")
    screen = repl.text
    assert "│ echo a" in screen and "│ rm notes.txt" in screen
    repl.answer("n")
    repl.wait_for("✗ Denied")
    repl.wait_for("✗  rev")
    assert (project / "notes.txt").exists()
    repl.enter("tidy up again <<rev>>")
    repl.wait_for("◐ rev wants to run a command")
    repl.answer("y")
    eventually(lambda: not (project / "notes.txt").exists())
    held.set()
    repl.press("esc")
    repl.wait_for_prompt()


def ask_to_remove_keep_txt(cli, gateway, project):
    """rev, focused in the view beside the boss's held turn, is asked to run `rm keep.txt`: the REPL and the hold."""
    team = Team(gateway)
    (project / "keep.txt").write_text("keep me")
    held = threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    team.script(rev=[call("shell", command="rm keep.txt"), say("Removed.")])
    repl.press("alt+up")
    repl.wait_for("rev  ·  ")
    repl.enter("tidy up <<rev>>")
    return repl, held


def test_typed_words_stay_text_while_a_card_waits(cli, gateway, project):
    repl, held = ask_to_remove_keep_txt(cli, gateway, project)
    repl.wait_for("◐ rev wants to run a command")
    sentence = "why is this slow, anyone"  # a y and an n, in words
    repl.type(sentence)
    repl.wait_for(sentence)
    # The frame that shows the last key shows what every key before it did: the card still waits.
    assert "Approve  y" in repl.screen, repl.screen
    assert (project / "keep.txt").exists()
    assert "Denied" not in repl.text and "Approved" not in repl.text
    repl.press(*["backspace"] * len(sentence))
    repl.wait_until(lambda: sentence[:4] not in repl.screen, "an empty line")
    repl.answer("y")  # apart from the typing, as a person who has stopped typing answers
    eventually(lambda: not (project / "keep.txt").exists())
    held.set()
    repl.press("esc")
    repl.wait_for_prompt()


def mouse(repl, action, x, y, button=0):
    """An SGR report at 0-based cell (x, y); button 1 is the middle one, 2 the right."""
    code, end = {"press": (0, "M"), "drag": (32, "M"), "release": (0, "m")}[action]
    repl.type(f"\x1b[<{code + button};{x + 1};{y + 1}{end}")


def test_only_a_click_on_the_button_answers_a_card(cli, gateway, project):
    """A drag that began in the transcript, a release whose press came before the card, or a middle or right click
    answers nothing."""
    repl, held = ask_to_remove_keep_txt(cli, gateway, project)
    repl.wait_for("Approve  y")
    time.sleep(0.4)  # past the card's guard, as `answer` waits
    y = next(row for row, line in enumerate(repl.lines) if "Approve  y" in line)
    x = repl.lines[y].index("Approve") + 1
    for action, at in [("press", (50, 3)), ("drag", (x, y)), ("release", (x, y)), ("release", (x, y))]:
        mouse(repl, action, *at)
    for button in (1, 2):
        mouse(repl, "press", x, y, button)
        mouse(repl, "release", x, y, button)
    repl.press("ctrl+l")  # a key after the mouse: once it has drawn, the mouse was judged
    repl.wait_for("Approve  y")
    assert (project / "keep.txt").exists() and "Approved" not in repl.text
    mouse(repl, "press", x, y)
    mouse(repl, "release", x, y)
    eventually(lambda: not (project / "keep.txt").exists())
    held.set()
    repl.press("esc")  # the drag's selection
    repl.answer("esc")
    repl.wait_for_prompt()


def test_only_a_click_on_a_title_button_leaves_the_view_for_its_picker(cli):
    """The title's resume button makes the shown employee the current agent: a middle click that pastes, or a right
    click that asks for a menu, does not."""
    repl = cli.repl()
    repl.enter("/agents")
    repl.wait_for("No conversation yet")
    time.sleep(0.4)  # past the view's guard, as `answer` waits
    y = next(row for row, line in enumerate(repl.lines) if "resume" in line)
    x = repl.lines[y].index("resume") + 1
    for button in (1, 2):
        mouse(repl, "press", x, y, button)
        mouse(repl, "release", x, y, button)
    repl.press("ctrl+l")  # a key after the mouse: once it has drawn, the mouse was judged
    repl.wait_for("No conversation yet")
    repl.press("esc")
    repl.wait_for_prompt()
    assert "Switched to agent" not in repl.text
    repl.enter("/agents")
    # The screen, not the scrollback, which still holds the view that was left.
    repl.wait_until(lambda: "No conversation yet" in repl.screen, "the view open again")
    time.sleep(0.4)
    mouse(repl, "press", x, y)
    mouse(repl, "release", x, y)
    # Said on the main screen, which the view covers again once it is back: read what the program wrote.
    repl.wait_until(lambda: b"Switched to agent scout." in repl.output, "'Switched to agent scout.'")
    repl.wait_until(lambda: "No conversation yet" in repl.screen, "the view again, on scout")
    repl.press("esc")
    repl.wait_for_prompt()


def test_guidance_is_queued_while_the_employee_works_and_new_rows_wait_below(cli, team):
    held, working, streaming = threading.Event(), threading.Event(), threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    team.script(
        rev=[call("shell", command="seq 1 80"), calls(call("shell", command="true"), hold=working),
             say("Checked the docs too.\n" + "\n".join(f"finding {n}" for n in range(12)), pause=streaming)]
    )  # fmt: skip
    repl.press("alt+up")
    repl.enter("survey the code <<rev>>")
    repl.wait_for("80L")
    repl.press("ctrl+o")
    repl.wait_for("│ 80")
    repl.enter("also check the docs")
    repl.wait_for("Queued for rev")
    repl.wait_for("queued · delivered at the next step")
    repl.press("pageup")
    repl.wait_for("↓ latest")
    # The view glides a page up, and a drag is judged by the rows under it: wait for the page's first row.
    repl.wait_until(lambda: "│ 20 " in repl.lines[2], "the page above")
    working.set()
    repl.wait_for(re.compile(r" ↓ \d+ new lines "))
    streaming.set()
    eventually(lambda: "also check the docs" in team.seen["rev"][-1].text)
    repl.wait_for("Ready · Enter a message or Esc to return")
    assert "│ 20 " in repl.lines[2], repl.text  # the new rows waited below

    mouse(repl, "press", 33, 6)
    mouse(repl, "drag", 40, 7)
    mouse(repl, "release", 40, 7)
    repl.wait_for(re.compile(r"Copied \d+ characters \(2 lines\)"))
    assert b"\x1b]52;c;" in repl.output
    held.set()
    repl.press("esc", "esc")
    repl.wait_for_prompt()


def test_the_view_refuses_commands_and_unknown_targets_and_gives_back_held_output(cli, team):
    held = threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    repl.enter("/help")
    repl.wait_for("Slash commands are handled by the main CLI; exit Agents Mode to run them")
    repl.enter("@nobody hi")
    repl.wait_for("Target Agent is not available in this terminal")
    held.set()
    eventually(lambda: any(event["type"] == "turn_ended" for event in cli.journal()))
    assert b"Hired rev." not in repl.output
    repl.press("esc")
    repl.wait_for_prompt()
    shown = repl.text
    assert shown.count("Hired rev.") == 1
    assert shown.index("hire a reviewer") < shown.index("Hired rev.")


def test_the_layout_follows_the_width_and_draws_nothing_while_idle(cli, team):
    held = threading.Event()
    repl = open_beside_a_slow_turn(cli, team, held)
    repl.resize(80, 40)
    repl.wait_for("enter open")
    assert "No conversation yet" not in repl.screen
    repl.resize(160, 40)
    repl.wait_for("ACTIVITY")
    assert "PROFILE" in repl.screen and "SETUP" in repl.screen
    repl.wait_until(lambda: "checking" not in repl.screen and repl.output.endswith(b"\x1b[?2026l"), "a whole frame")

    quiet = len(repl.output)
    time.sleep(2)  # the measurement itself: what an idle view writes in two seconds
    assert len(repl.output) == quiet, repl.output[quiet:][:3000]
    held.set()
    repl.press("esc")
    repl.wait_for_prompt()


def test_the_agents_command_opens_the_view_on_the_named_employee(cli, team):
    team.script(boss=[call("agent_hire", name="rev"), say("Hired rev.")])
    repl = cli.repl()
    repl.enter("hire a reviewer <<boss>>")
    repl.wait_for("Hired rev.")
    repl.wait_for_prompt()
    repl.enter("/agents rev")
    repl.wait_for("No conversation yet")
    assert "rev  ·  " in repl.screen
    repl.enter("/quit")
    repl.wait_for_prompt()


def test_a_sub_agents_events_fill_its_own_transcript(cli, team):
    held = threading.Event()
    team.script(
        boss=[call("spawn", goal="count <<kid>>"), say("Spawned.", hold=held)],
        kid=[call("shell", command="echo from-the-kid"), say("kid is finished.")],
    )
    repl = cli.repl()
    repl.enter("delegate <<boss>>")
    eventually(lambda: len(team.seen["kid"]) == 2 and len(team.seen["boss"]) == 2)
    repl.press("alt+a")
    repl.wait_for("No conversation yet")
    repl.press("alt+up")
    repl.wait_for("echo from-the-kid")
    repl.wait_for("kid is finished.")
    held.set()
    repl.press("esc")
    repl.wait_for_prompt()


def test_the_foreground_turn_asks_its_question_inside_the_open_view(cli, gateway, project):
    team = Team(gateway)
    (project / "notes.txt").write_text("old")
    held = threading.Event()
    team.script(boss=[calls(call("shell", command="rm notes.txt"), hold=held), say("Removed.")])
    repl = cli.repl()
    repl.enter("tidy <<boss>>")
    repl.wait_for("Thinking…")
    repl.press("alt+a")
    repl.wait_for("No conversation yet")
    held.set()
    repl.wait_for(re.compile(r"◐ \S+ wants approval \(confirm\)"))
    repl.answer("y")
    eventually(lambda: not (project / "notes.txt").exists())
    repl.press("esc")
    repl.wait_for("Removed.")
    repl.wait_for_prompt()


def test_the_view_shows_and_continues_the_conversation_of_the_repl(cli, team):
    team.script(
        boss=[call("agent_hire", name="rev"), say("Hired rev.")],
        rev=[say("The code word is heron."), say("It was heron.")],
    )
    repl = cli.repl()
    repl.enter("hire a reviewer <<boss>>")
    repl.wait_for("Hired rev.")
    repl.wait_for_prompt()
    repl.enter("/agent rev")
    repl.wait_for_prompt()
    repl.enter("remember a word <<rev>>")
    repl.wait_for("The code word is heron.")
    repl.wait_for_prompt()
    repl.enter("/agents rev")
    repl.wait_until(lambda: "› remember a word" in repl.screen and "● The code word is heron." in repl.screen,
                    "the conversation in the view")
    repl.enter("which word was it?")
    repl.wait_until(lambda: "● It was heron." in repl.screen, "the answer in the view")
    later = team.seen["rev"][-1]
    spoken = [message["content"] for message in later.messages if message["role"] != "system"]
    assert spoken[-3:-1] == ["remember a word <<rev>>", "The code word is heron."]
    assert spoken[-1].startswith("which word was it?")
    repl.press("esc")
    repl.wait_for_prompt()


def test_a_theme_chosen_in_another_process_recolours_the_open_view(cli):
    repl = cli.repl(env={"COLORTERM": "truecolor"})
    repl.enter("/theme dark")
    repl.wait_for_prompt()
    repl.enter("/agents")
    repl.wait_for("No conversation yet")
    repl.wait_until(lambda: repl.output.endswith(b"\x1b[?2026l"), "a whole frame")
    light_text = b"38;2;36;41;47"
    assert light_text not in repl.output
    (preferences,) = cli.home.rglob("*_preferences.json")
    saved = json.loads(preferences.read_text())
    saved.setdefault("ui", {})["theme"] = "light"
    before = len(repl.output)
    preferences.write_text(json.dumps(saved))
    repl.wait_until(lambda: light_text in repl.output[before:], "the view in light colours")
    repl.press("esc")
    repl.wait_for_prompt()


def test_work_started_in_the_view_is_refused_what_it_asks_once_the_view_has_closed(cli, gateway, project):
    team = Team(gateway)
    (project / ".ssh").mkdir()
    (project / ".ssh/id_rsa").write_text("PRIVATE")
    held = threading.Event()
    team.script(
        boss=[call("agent_hire", name="rev"), say("Hired rev.")],
        rev=[calls(call("read", path=".ssh/id_rsa"), hold=held), say("Done.")],
    )
    repl = cli.repl()
    repl.enter("hire a reviewer <<boss>>")
    repl.wait_for("Hired rev.")
    repl.wait_for_prompt()
    repl.enter("/agents rev")
    repl.wait_for("No conversation yet")
    repl.enter("look at the keys <<rev>>")
    repl.wait_for("Started new task for rev")
    repl.press("esc")
    repl.wait_for_prompt()
    held.set()
    denial = eventually(lambda: next((event for event in cli.journal() if event["type"] == "tool_result"
                                      and event["name"] == "fs.read"), None))
    assert "User denied read" in denial["output"]
    assert "credential material" not in repl.screen
    repl.wait_for_prompt()


def test_the_notice_before_the_view_wraps_between_words(cli):
    repl = cli.repl(columns=60)
    repl.enter("/agents")
    repl.wait_for("Code Specialist")
    repl.press("esc")
    repl.wait_for_prompt()
    notice = repl.text[repl.text.index("[standard mode]") :].partition("own risk).")[0]
    assert "soft-capped at 30 turns per round. Long tasks may be interrupted mid-way. This is a safety valve" in (
        " ".join(notice.split())
    )


def test_a_turn_sent_from_the_view_reads_the_keyboard_once_the_view_closes(cli, gateway):
    held = threading.Event()
    gateway.script(say("Late answer.", hold=held))
    repl = cli.repl()
    repl.enter("/agent scout")
    repl.wait_for_prompt()
    repl.enter("/agents scout")
    repl.wait_for("No conversation yet")
    repl.enter("take your time")
    eventually(lambda: len(gateway.steps) == 1)
    repl.press("esc")
    repl.wait_until(lambda: "Message scout…" not in repl.screen, "the view closed")
    repl.press("esc")
    repl.wait_for("Esc received - stopping")
    held.set()
    repl.wait_for_prompt()
