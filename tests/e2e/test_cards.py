"""A card takes only a deliberate answer: what is typed at it stays text, and stays with the person."""

import json
import re
import sys
import threading
import time

import pytest
from rig import call, calls, eventually, say
from rig.team import Team
from test_extensions import scaffold, type_lines
from test_studio import studio_key
from test_work import PLAN


def type_at_speed(repl, text, pace=0.08):
    """Types as a person does, a key at a time."""
    repl.type_at_pace(text, pace)


SINGLE_KEY = call("spawn", goal="tidy <<kid>>")  # a child asks on its own thread, with a single key
COMPACT = call("spawn_parallel", tasks=[{"goal": "tidy <<kid>>"}], wait=True)  # on one line, beside the live tables


@pytest.mark.parametrize(
    "typed,then_enter,delegate",
    [("try again", False, None), ("yes", True, None), ("yes", True, SINGLE_KEY), ("yes", True, COMPACT)],
    ids=["sentence", "yes and Enter", "yes and Enter at a single key", "yes and Enter at the compact form"],
)  # fmt: skip
def test_typing_at_a_delete_card_answers_nothing_and_stays_in_the_prompt(
    cli, gateway, project, typed, then_enter, delegate
):
    """A word typed whole, then its Enter a moment later, is a line: the Enter chooses no row of the card, nor
    denies at a single key's."""
    victim = project / "victim.txt"
    victim.write_text("kept")
    if delegate:
        cli.commit_all()
        Team(gateway).script(boss=[delegate], kid=[call("shell", command="rm victim.txt")])
    else:
        gateway.script(call("shell", command="rm victim.txt"))
    repl = cli.repl()
    repl.enter("tidy up <<boss>>")
    repl.wait_for("(y/n)" if delegate else "y delete")
    time.sleep(0.4)  # past the card's guard against type-ahead
    type_at_speed(repl, typed)
    if then_enter:
        time.sleep(0.3)
        repl.type("\r")
    if not delegate:
        repl.wait_for(f"kept for the prompt: {typed}")
    time.sleep(0.4)  # an Enter taken would have closed the card by now
    if delegate:
        assert "↳" not in repl.text and "boss is finished" not in repl.text, repl.text
    else:
        assert "User denied" not in repl.text and "› n cancel" in repl.screen
    repl.answer("n")
    if not delegate:
        repl.wait_for("User denied approval")
    repl.wait_for_prompt(typed)
    assert victim.read_text() == "kept"


def a_delete_card_past_its_guard(cli, gateway, project):
    """A REPL at the card that asks before the model's `rm victim.txt`, once its guard against type-ahead has passed."""
    victim = project / "victim.txt"
    victim.write_text("kept")
    gateway.script(call("shell", command="rm victim.txt"), say("Done."))
    repl = cli.repl()
    repl.enter("tidy up")
    repl.wait_for("y delete")
    time.sleep(0.4)  # as `answer` waits
    return repl, victim


@pytest.mark.parametrize("keys", ["y\r", "y\n", "\x1b[200~y\x1b[201~\r"], ids=["return", "line feed", "pasted"])
def test_a_key_and_its_enter_in_one_read_answer_no_card(cli, gateway, project, keys):
    """A pasted line, or a program typing: no hand presses a key and Enter at once."""
    repl, victim = a_delete_card_past_its_guard(cli, gateway, project)
    repl.type(keys)
    repl.wait_for("kept for the prompt: y")
    assert victim.read_text() == "kept"
    repl.answer("n")
    repl.wait_for_prompt("y")
    assert victim.read_text() == "kept"


@pytest.mark.parametrize("keys", ["\x1b[A\r", "\x1bOA\r"], ids=["up", "up in application mode"])
def test_an_arrow_and_its_enter_in_one_read_answer_no_card(cli, gateway, project, keys):
    """A shell's habit of Up and Enter to run the last command again, or a paste that carries them, approves nothing."""
    repl, victim = a_delete_card_past_its_guard(cli, gateway, project)
    repl.type(keys)
    repl.wait_until(lambda: "› y delete" in repl.screen, "the arrow's move")
    repl.answer("esc")
    repl.wait_for("User denied approval")
    assert victim.read_text() == "kept"


def open_the_checkpoint_picker(cli, gateway, project):
    """A turn that changed a.txt, and `/undo`'s picker of its checkpoints."""
    (project / "a.txt").write_text("one\n")
    cli.commit_all()
    gateway.script(call("edit", path="a.txt", old_string="one", new_string="two"), "Changed.")
    repl = cli.repl("--yes")
    repl.enter("change it")
    repl.wait_for("Changed.")
    repl.wait_for_prompt()
    repl.enter("/undo")
    repl.wait_for("task: change it")
    return repl


def test_typing_a_command_at_the_undo_card_sends_nothing(cli, gateway, project):
    repl = open_the_checkpoint_picker(cli, gateway, project)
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


SENTENCE = "yes, and then do it anyway"  # a y, an a and an n, in words


@pytest.mark.parametrize(
    "card",
    [
        ("rm victim.txt", "y delete", None),
        ("cat ~/.ssh/id_rsa", "It touches credential material", None),
        ("git push --force", "Destructive git command", None),
        ("rm victim.txt", "Delete this target? (y/n)", SINGLE_KEY),
        ("rm victim.txt", "⚠ delete", COMPACT),
    ],
    ids=["rm", "credentials", "git push", "a single key", "compact"],
)  # fmt: skip
def test_a_sentence_begun_before_a_card_appeared_answers_nothing_and_stays(cli, gateway, project, card):
    """The arrow menu asks on the turn's own thread; a child agent asks with a single key, or on one line beside the
    live tables of parallel children."""
    command, question, delegate = card
    victim = project / "victim.txt"
    victim.write_text("kept")
    held = threading.Event()
    if delegate:
        cli.commit_all()
        team = Team(gateway)
        team.script(boss=[delegate], kid=[lambda _: held.wait(30) and call("shell", command=command)])
    else:
        gateway.script(calls(call("shell", command=command), hold=held))
    repl = cli.repl()
    repl.enter("tidy up <<boss>>")
    if delegate:
        eventually(lambda: team.seen["kid"], "the child's first request")
    else:
        repl.wait_for("Thinking…")
    type_at_speed(repl, SENTENCE[:9])
    held.set()
    type_at_speed(repl, SENTENCE[9:])
    repl.wait_for(question)
    assert victim.read_text() == "kept" and "User denied" not in repl.text
    repl.answer("n")
    if not delegate:
        repl.wait_for("denied")
    repl.wait_for_prompt(SENTENCE)
    assert victim.read_text() == "kept"


def test_a_sentence_at_a_picker_chooses_nothing(cli, gateway, project):
    repl = open_the_checkpoint_picker(cli, gateway, project)
    type_at_speed(repl, "quit that")
    repl.answer("esc")
    repl.wait_for_prompt("quit that")
    assert (project / "a.txt").read_text() == "two\n"


@pytest.mark.parametrize(
    "words, late_enter", [("use rev for the logs", False), ("task fix the logs", True)], ids=["typed there", "and a late Enter"]
)  # fmt: skip
def test_a_sentence_at_the_station_acts_on_nothing_and_waits_in_its_command_line(cli, gateway, words, late_enter):
    """The line that a sentence opened is the person's to send: the Enter that ends the sentence assigns nothing."""
    repl = cli.repl()
    repl.converse("/hire rev", "/station rev t1")
    repl.enter("/station")
    repl.wait_until(lambda: "RELATIONSHIPS" in repl.screen and "rev" in repl.screen, "the Station")
    repl.answer("end")
    repl.wait_until(lambda: "› AGENT    rev" in repl.screen, "rev selected")
    type_at_speed(repl, words)
    repl.wait_for(words)
    if late_enter:
        time.sleep(0.5)
        repl.press("enter")
        time.sleep(0.5)  # a task assigned would have reached the model by now
        assert words in repl.screen and not gateway.steps, repl.screen
    repl.answer("esc")
    repl.answer("esc")
    repl.wait_for_prompt()
    assert "t1" in repl.converse("/agents --plain rev").rsplit("/agents --plain rev", 1)[-1]
    assert not gateway.steps


def studio_with_an_agent(cli):
    """A prompt in the Studio with one agent, planner, just added."""
    repl = cli.repl()
    repl.enter("/zrt")
    repl.wait_for("WORKFLOW STUDIO")
    studio_key(repl, "A", "planner")
    repl.wait_for("✓ Agent added")
    return repl


def test_a_sentence_at_a_studio_question_deletes_nothing_and_waits_in_its_command_line(cli):
    repl = studio_with_an_agent(cli)
    studio_key(repl, "d")
    repl.wait_until(lambda: "[ Delete ]" in repl.screen, "the question")
    type_at_speed(repl, "yes, delete it")
    repl.answer("esc")
    repl.wait_for("Typed at the question; not applied")
    assert "#planner#" in repl.screen and "yes, delete it" in repl.screen


def test_a_sentence_and_its_enter_at_the_studio_closes_nothing_unsaved(cli):
    """The question before leaving with unsaved changes has its closing button chosen: a line's Enter picks no button."""
    repl = studio_with_an_agent(cli)
    repl.answer("esc")
    repl.wait_for("Close Studio without saving?")
    type_at_speed(repl, "keep it open please")
    time.sleep(0.3)
    repl.press("enter")
    repl.wait_for("typed, kept: keep it open please")
    time.sleep(0.4)  # an Enter taken would have closed the Studio by now
    assert "Close Studio without saving?" in repl.screen
    repl.answer("n")
    repl.wait_for("Typed at the question; not applied")
    assert "#planner#" in repl.screen and "keep it open please" in repl.screen


@pytest.mark.parametrize("keys", ["y\r", "\x1b[200~y\x1b[201~\r", "yes\n"], ids=["return", "pasted", "line feed"])
def test_a_question_answered_by_a_typed_line_takes_no_enter_that_came_with_its_keys(cli, apps, keys):
    """A yes typed with its Enter in one read, at the question that trusts an application's code, trusts nothing."""
    apps.write({"name": "solo"})
    repl = cli.repl()
    repl.enter("/app trust solo")
    repl.wait_for("Trust it? [y/N]")
    time.sleep(0.4)  # past the question's guard against type-ahead, as `answer` waits
    repl.type(keys)
    repl.wait_for("[y/N] y")
    repl.answer("esc")
    repl.wait_for("Not trusted.")
    repl.wait_for_prompt(keys.strip("\r\n").removeprefix("\x1b[200~").removesuffix("\x1b[201~"))
    assert "Trusted." not in repl.text
    repl.press("ctrl+u")
    repl.enter("/app trust solo")
    repl.wait_for("Trust it? [y/N]", count=2)
    repl.answer_line("y")
    repl.wait_for("Trusted. /app start solo")


def a_high_risk_community_extension(cli, request):
    """A community package that its review calls high-risk: it installs only once its name is typed."""
    from test_extensions import Registry, package

    registry = Registry({"tidy": package("tidy", "def setup(ctx):\n    pass\n")})
    request.addfinalizer(registry.site.close)
    cli.env["QORVANE_COMMUNITY_EXTENSION_ORIGIN"] = registry.url
    review = json.dumps({"risk": "high", "summary": "Reads the network.", "findings": []})
    request.getfixturevalue("gateway").always(review, kind="community-extension-security-scan")


@pytest.mark.parametrize(
    "command,question,declined,setup",
    [
        ("/app trust solo", "Trust it? [y/N]", "Not trusted.", lambda cli, request: request.getfixturevalue("apps").write({"name": "solo"})),
        ("/extensions install ./acme", "Install and trust this extension? [y/N]", "Installation cancelled.",
         lambda cli, request: scaffold(cli, request.getfixturevalue("project"))),
        ("/extensions install @ann/tidy", "Type @ann/tidy to install", "Installation cancelled.", a_high_risk_community_extension),
    ],
    ids=["an application's trust", "an extension's install", "a high-risk extension's name"],
)  # fmt: skip
def test_a_sentence_and_its_enter_at_a_yes_or_no_question_decline_and_the_sentence_waits_unsent(
    cli, request, command, question, declined, setup
):
    setup(cli, request)
    repl = cli.repl()
    repl.enter(command)
    repl.wait_for(question)
    time.sleep(0.4)  # past the question's guard against type-ahead
    type_at_speed(repl, "yes but only the web part")
    time.sleep(0.3)
    repl.press("enter")
    repl.wait_for(declined)
    repl.wait_for_prompt("yes but only the web part")
    assert "Trusted." not in repl.text and "Installed" not in repl.text


def test_a_line_typed_before_a_question_appeared_waits_unsent_in_the_prompt(cli, apps):
    """Typed with its Enter while the command still started, the yes neither answers the question nor runs later."""
    apps.write({"name": "solo"})
    repl = cli.repl()
    repl.enter("/app trust solo")
    repl.type("yes\r")
    repl.wait_for("Trust it? [y/N]")
    repl.answer("esc")
    repl.wait_for("Not trusted.")
    repl.wait_for_prompt("yes")
    time.sleep(0.4)  # a line sent would have left the prompt by now
    repl.wait_for_prompt("yes")
    assert "Trusted." not in repl.text


def test_a_line_typed_while_a_command_waits_on_the_model_stays_unsent_in_the_prompt(cli, gateway):
    """`/compact` reads the keyboard for Esc while it waits; what else is typed there is the person's next line."""
    gateway.always(say("Well. " * 1000, piece=6000))
    held = threading.Event()
    summary = "\n".join(f"## {name}\nThey talked." for name in ("Goal", "Progress", "Next Steps", "Critical Context"))
    gateway.script(say(summary, hold=held), kind="compaction")
    repl = cli.repl()
    repl.converse(*[f"question {n}" for n in range(5)])
    steps = len(gateway.steps)
    repl.enter("/compact")
    gateway.wait_for(1, kind="compaction")
    type_at_speed(repl, "now fix itt")
    repl.press("backspace", "enter")
    held.set()
    repl.wait_for("Context compacted:")
    repl.wait_for_prompt("now fix it")
    time.sleep(0.4)  # a line sent would have left the prompt by now
    repl.wait_for_prompt("now fix it")
    assert len(gateway.steps) == steps


def hooks_to_trust(cli, gateway):
    cli.write_home("hooks.json", {"hooks": [{"type": "pre_command", "condition": "True", "argv": ["true"]}]})


def an_mcp_server_to_trust(cli, gateway):
    from test_settings_commands import MCP_SERVER

    cli.write_home("mcp.json", json.dumps({"servers": {"demo": {"command": sys.executable, "args": ["-c", MCP_SERVER]}}}))


def a_skill_to_trust(cli, gateway):
    assert "Edit skill.py" in type_lines(cli, "/skill new demo")


@pytest.mark.parametrize(
    "line, shown, said, setup",
    [
        ("/evolve use default", "It activates no extension.", "Evolution profile switch cancelled.", None),
        ("/evolve disable weather", "Extension: weather", "Disabling the extension cancelled.", None),
        ("/evolve rollback", "Restore the previous feature state.", "Evolution rollback cancelled.", None),
        ("/prompt use default", "Patches: none; it turns on no overlay.", "Profile switch cancelled.", None),
        ("/hooks trust", "Trust these exact hook hashes?", "Hooks not trusted.", hooks_to_trust),
        ("/mcp trust demo", "Trust this server at the current config hash?", "MCP server not trusted.", an_mcp_server_to_trust),
        ("/skill trust demo", "Trust this exact skill hash?", "Skill not trusted.", a_skill_to_trust),
    ],
)  # fmt: skip
def test_a_sentence_at_a_labs_card_answers_nothing_and_the_card_says_what_became_of_it(
    cli, gateway, line, shown, said, setup
):
    """In a project the labs have not seen yet: the card shows what it would do, and a no is told. The cards that
    trust code ask the same way."""
    if setup:
        setup(cli, gateway)
    repl = cli.repl()
    repl.enter(line)
    type_at_speed(repl, SENTENCE[:9])
    repl.wait_for(shown)
    type_at_speed(repl, SENTENCE[9:])
    repl.wait_for(f"kept for the prompt: {SENTENCE}")
    repl.answer("n")
    repl.wait_for(said)
    repl.wait_for_prompt(SENTENCE)


def an_installed_extension_edited_since(cli, gateway, project):
    scaffold(cli, project)
    type_lines(cli, "/extensions install ./acme", "y")
    with open(project / ".qorvane/extensions/acme/main.py", "a") as installed:
        installed.write("# edited\n")


def a_checkpoint_and_a_later_edit(cli, gateway, project):
    """`/undo` of a checkpoint, whose restore would overwrite the edit made since."""
    (project / "a.txt").write_text("one\n")
    cli.commit_all()
    saved = re.search(r"Checkpoint saved: (\w+)", type_lines(cli, "/snapshot before"))
    (project / "a.txt").write_text("two\n")
    return {"line": f"/undo {saved[1]}"}


def a_session_with_active_work(cli, gateway, project):
    """A session that drafted a plan, continued: its work is still the session's."""
    gateway.script(calls(call("plan_update", content=PLAN), call("plan_submit")), "Planned.")
    assert "Plan not approved." in type_lines(cli, "/plan enter greet the user")
    return {"args": ["--continue"]}


def a_plan_waiting_for_review(cli, gateway, project):
    """A plan that the model drafted and submitted in another run, in a folder that this run then moves to: plan
    mode is the folder's, the countdown this run's."""
    gateway.script(calls(call("plan_update", content=PLAN), call("plan_submit")), "Planned.")
    (project / "sub").mkdir()
    done = cli.run(stdin="/plan enter greet the user\n", cwd=project / "sub")
    assert "Plan not approved." in done.stdout, done.stdout + done.stderr
    return {"before": "cd sub"}


@pytest.mark.parametrize(
    "line, question, said, setup",
    [
        ("/extensions trust acme", "Trust acme at its current hashes?", "Not trusted.", an_installed_extension_edited_since),
        ("/trust allow", "Trust these exact file hashes?", "Workspace not trusted.", None),
        ("/policy disabled", "Disable policy?", "Policy change cancelled.", None),
        ("/prompt use default", "Switch profile and hot-reload now?", "Profile switch cancelled.", None),
        (None, "Restore this checkpoint?", "Checkpoint restore cancelled.", a_checkpoint_and_a_later_edit),
        ("/new", "Detach active work and start a new session?", "New session cancelled.", a_session_with_active_work),
        ("/plan approve", "Approve this exact revision and execute it?", "Plan not approved.", a_plan_waiting_for_review),
    ],
    ids=["extension", "workspace", "policy", "prompt profile", "restore", "new session", "plan revision"],
)  # fmt: skip
def test_silence_answers_no_card_that_trusts_code_or_lifts_a_rule_in_a_mode_that_confirms_by_itself(
    cli, gateway, project, line, question, said, setup
):
    """The mode's countdown is for the model's actions, which the person chose to let run; what the person's own
    command would trust, turn off, overwrite or detach, or what would let the model carry a plan out, waits for their
    answer. The mode is the run's own, as `/mode` would leave plan mode."""
    given = (setup and setup(cli, gateway, project)) or {}
    line = given.get("line", line)
    repl = cli.repl("--mode", "auto", *given.get("args", []))
    if "before" in given:
        repl.converse(given["before"])
    repl.enter(line)
    repl.wait_for(question)
    time.sleep(4)  # past the mode's 3 s
    repl.answer("n")
    repl.wait_for(said)
    repl.wait_for_prompt()
    assert not (project / "a.txt").exists() or (project / "a.txt").read_text() == "two\n"


def test_a_sentence_at_the_resume_picker_and_its_details_deletes_nothing_and_is_kept_whole(cli):
    """The picker's d shows a session's details and its x deletes one; the details page leaves at any key."""
    words = "fix the docs next, quickly"
    for question in ("first question", "second question"):
        type_lines(cli, question)
    repl = cli.repl()
    repl.enter("/resume")
    type_at_speed(repl, words[:5])
    repl.wait_until(lambda: "Resume Saved Session" in repl.screen, "the picker")
    type_at_speed(repl, words[5:])
    repl.wait_for(f"kept for the prompt: {words}")
    repl.answer("esc")
    repl.wait_for_prompt(words)
    repl.press("ctrl+u")
    repl.enter("/resume")
    repl.wait_until(lambda: "Resume Saved Session" in repl.screen, "the picker")
    repl.answer("d")
    repl.wait_until(lambda: "Events:" in repl.screen, "the details")
    type_at_speed(repl, words)
    repl.wait_until(lambda: "Resume Saved Session" in repl.screen and "Events:" not in repl.screen, "the picker again")
    repl.wait_for(f"kept for the prompt: {words}")
    repl.answer("esc")
    repl.wait_for_prompt(words)
    repl.press("ctrl+u")
    repl.enter("/resume")
    repl.wait_until(lambda: repl.screen.count("● checkpoint") == 2, "both sessions still listed")


@pytest.mark.parametrize(
    "begun_before, late_enter", [(False, False), (True, False), (False, True)], ids=["typed there", "begun before", "and a late Enter"]
)  # fmt: skip
def test_a_sentence_at_a_browser_without_a_command_line_leaves_it_open_and_waits_in_the_prompt(
    cli, gateway, begun_before, late_enter
):
    """Its q leaves, its j moves, its x toggles the sections and its Enter opens a row: within a sentence, or as the
    Enter that ends one, each is only text."""
    gateway.script(call("mem_save", name="deploys", type="project", description="staging first", body="the details"))
    cli.execute("remember this")
    words = "quit, just fix it next"
    repl = cli.repl()
    repl.enter("/memory")
    type_at_speed(repl, words[: 4 if begun_before else 0])
    repl.wait_until(lambda: "MEMORIES" in repl.screen, "the browser")
    type_at_speed(repl, words[4 if begun_before else 0 :])
    time.sleep(0.5)  # past the gap after which a lone key would act
    assert "MEMORIES" in repl.screen, repl.screen
    if late_enter:
        before = repl.screen
        repl.press("enter")
        time.sleep(0.5)  # an Enter taken would have opened the row by now
        assert repl.screen == before, repl.screen
    repl.press("esc")
    repl.wait_for_prompt(words)


def test_an_enter_on_the_heels_of_the_one_that_chose_a_tool_runs_nothing(cli):
    """The second Enter of a hurried pair is no answer to the question that the first one opened."""
    repl = cli.repl()
    repl.enter("/tool")
    repl.wait_until(lambda: "Run Tool" in repl.screen, "the picker")
    repl.type_answer("plan.list")
    repl.answer("enter")
    time.sleep(0.08)
    repl.press("enter")
    repl.wait_for("JSON parameters (Enter for {}):")
    time.sleep(0.5)  # a tool run by the second Enter would have answered by now
    assert '"tool": "plan.list"' not in repl.text
    repl.answer("enter")
    repl.wait_for('"tool": "plan.list"')


def test_a_sentence_begun_before_a_value_line_is_no_part_of_its_value_and_waits_in_the_prompt(cli):
    """The failure report asks for its task at once: what was typed on from before is the person's next line."""
    words = "fix the docs next"
    repl = cli.repl()
    repl.enter("/prompt fail")
    type_at_speed(repl, words[:7])
    repl.wait_for("Task:")
    type_at_speed(repl, words[7:])
    repl.answer_line("the tests fail")
    repl.wait_for("Expected behavior:")
    assert "Task: the tests fail" in repl.text, repl.text
    repl.answer("esc")
    repl.wait_for_prompt(words)


def test_a_sentence_and_its_enter_at_the_card_that_keeps_a_persons_change_keep_nothing(cli, gateway):
    """Where the model's commands ran, a store that the person's own command changed is put back unless they keep it."""
    gateway.script(call("shell", command="true"), say("Looked."))
    repl = cli.repl()
    repl.converse("have a look")
    repl.enter('printf \'{"mode": "disabled"}\' > "$QORVANE_HOME/policy.json"')
    repl.wait_for("Keep this change of policy.json?")
    time.sleep(0.4)  # past the card's guard against type-ahead
    type_at_speed(repl, SENTENCE)
    time.sleep(0.3)
    repl.press("enter")
    repl.wait_for(f"kept for the prompt: {SENTENCE}")
    time.sleep(0.4)  # an Enter taken would have closed the card by now
    assert "Keep this change of policy.json?" in repl.screen
    repl.answer("n")
    repl.wait_for_prompt(SENTENCE)
    assert "Kept your change" not in repl.text and '"disabled"' not in (cli.home / "policy.json").read_text()


@pytest.mark.parametrize("begun_before", [False, True], ids=["typed there", "begun before"])
def test_a_sentence_at_the_studios_outline_runs_and_changes_nothing_and_waits_in_its_command_line(
    cli, gateway, project, begun_before
):
    """Its r runs the workflow, its d and u delete and undo, its a and e open forms: within a sentence, or typed on
    from before the Studio appeared, each is only text, and so is the Enter that ends it."""
    words = "run it, then add one more"
    (project / "w.zrt").write_text("#planner# {\n  -> Outline\n}\n")
    repl = cli.repl()
    repl.enter("/zrt w.zrt")
    type_at_speed(repl, words[: 5 if begun_before else 0])
    repl.wait_until(lambda: "WORKFLOW STUDIO" in repl.screen, "the Studio")
    type_at_speed(repl, words[5 if begun_before else 0 :])
    repl.wait_for("Typed here; not applied")
    time.sleep(0.3)
    repl.press("enter")
    time.sleep(0.5)  # a line applied, or a run begun, would show by now
    assert words in repl.screen and "applied" not in repl.screen.replace("not applied", ""), repl.screen
    repl.answer("esc")
    repl.wait_for("Action cancelled")
    assert "#planner#  1 task" in repl.screen and "MODIFIED" not in repl.screen and not gateway.steps
