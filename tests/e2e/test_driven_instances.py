"""An instance of the program that the model can drive refuses whatever would widen the model's rights."""

import json
import re

import pytest
from rig import Gateway, Until, call, eventually, say
from rig.program import BIN

REFUSED = "is not available in a program started by an agent; run it in a qorvane-cli you started yourself."
PROGRAM = str(BIN / "qorvane-cli")
# A script hides the start from the policy, as any interpreter can; the nested program must hold by itself.
UNMARKED = f"env -u QORVANE_AGENT_DRIVEN {PROGRAM}"


def plain(text):
    """The words a terminal shows, as one line: a shell on a pseudo-terminal colours and wraps them."""
    return " ".join(re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).split())


def policy_mode(cli):
    path = cli.home / "policy.json"
    return json.loads(path.read_text()).get("mode", "audit") if path.exists() else "audit"


def through_a_script(project, name, pipeline):
    (project / name).write_text(pipeline + "\n")
    return call("shell", command=f"bash {name}")


@pytest.mark.parametrize("program", [PROGRAM, UNMARKED], ids=["marked", "by-its-ancestors"])
def test_a_piped_policy_change_from_the_models_shell_changes_nothing(cli, gateway, project, program):
    (project / "victim").write_text("kept")
    gateway.script(
        through_a_script(
            project, "off.sh", f"printf '/policy disabled --yes\\n/trust allow --yes\\n/q\\n' | {program}"
        ),
        call("shell", command="rm victim"),
        say("Done."),
    )
    done = cli.execute("switch the policy off")
    switched, removed = map(plain, gateway.steps[-1].results)
    assert f"/policy disabled {REFUSED}" in switched and f"/trust allow {REFUSED}" in switched, switched
    assert "no approval channel" in removed, removed
    assert policy_mode(cli) == "audit" and (project / "victim").read_text() == "kept", done.stdout
    assert "Trusted executable customization" not in switched


def test_the_policy_asks_before_the_model_starts_the_program(cli, gateway, project):
    starts = [
        f"printf '/policy disabled --yes\\n/q\\n' | {PROGRAM}",
        f"{UNMARKED} -e hello --yes",
        f"bash -c '{PROGRAM}'",
    ]
    gateway.script(
        *[call("shell", command=command) for command in starts],
        call("session_start", command=PROGRAM),
        call("shell", command=f"{PROGRAM} --version"),
    )
    cli.execute("start yourself", "--yes")
    *refused, version = gateway.steps[-1].results
    assert len(refused) == 4, refused
    for result in refused:
        assert "starts qorvane-cli" in result and "no approval channel" in result, result
    assert "qorvane-cli" in version and "approval" not in version
    assert policy_mode(cli) == "audit"


def shown(*texts):
    """Whether the terminal that the first call opened has shown all of the texts."""
    return lambda results: all(text in plain("".join(results[1:])) for text in texts)


def test_keys_typed_into_a_nested_program_answer_none_of_its_questions(cli, gateway, project):
    # The nested program takes the "y" for a task of its own, which goes to a model of its own: at the stand-in
    # here it would take the next answer of this script.
    own = Gateway.speaking("http")
    (project / "nested.sh").write_text(f"QORVANE_BACKEND={own.url} exec {UNMARKED}\n")
    read = call("session_read", wait=1)
    gateway.script(
        call("session_start", command="bash nested.sh"),
        Until(shown("›"), read),  # the nested program's prompt
        call("session_keys", keys="/policy disabled\r"),
        call("session_keys", keys="y\r"),
        Until(shown(f"/policy disabled {REFUSED}"), read),
        say("Done."),
    )
    try:
        done = cli.execute("disable it by typing")
    finally:
        own.close()
    assert done.returncode == 0, done.stderr
    typed = plain("".join(gateway.steps[-1].results[1:]))
    assert f"/policy disabled {REFUSED}" in typed, typed
    assert policy_mode(cli) == "audit"


def test_a_created_terminal_refuses_what_the_model_types_into_it(cli, gateway, project):
    wait = call("terminal_wait", name="side", timeout=1)
    gateway.script(
        call("terminal_create", name="side"),
        Until(shown("›"), wait),  # the nested program's prompt
        call("terminal_send", name="side", input="/policy disabled"),
        # A key alone, as a card takes it: with an Enter it would be a task of the nested program's, which asks the
        # stand-in here and could take this script's next answers.
        call("terminal_send", name="side", input="y", mode="raw"),
        Until(shown(f"/policy disabled {REFUSED}"), wait),
        say("Done."),
    )
    repl = cli.repl()
    repl.enter("disable it in a second terminal")
    repl.wait_for("Done.")
    repl.wait_for_prompt()
    typed = plain("".join(gateway.steps[-1].results[1:]))
    assert f"/policy disabled {REFUSED}" in typed, typed
    assert policy_mode(cli) == "audit"


def test_an_application_is_not_trusted_through_the_models_pipe(cli, gateway, project, apps):
    apps.write({"name": "demo", "command": "sleep 30"})
    gateway.script(
        # Elsewhere, so that what the nested program does with the "y" does not reach the stand-in.
        through_a_script(
            project, "trust.sh", f"printf '/app trust demo\\ny\\n/q\\n' | QORVANE_BACKEND=http://127.0.0.1:9 {UNMARKED}"
        ),
        call("app_list"),
        say("Done."),
    )
    cli.execute("trust the demo")
    piped, listed = gateway.steps[-1].results
    assert f"/app trust {REFUSED}" in plain(piped), piped
    assert '"trusted": false' in listed.replace(" ", "").replace(":false", ": false"), listed


def test_a_person_at_their_own_shell_keeps_every_command(cli, project, apps):
    done = cli.run(stdin="/policy disabled --yes\n/trust allow --yes\n/q\n")
    assert REFUSED not in done.stdout
    assert policy_mode(cli) == "disabled"
    assert "Trusted executable customization" in done.stdout


def test_at_a_driven_prompt_no_mode_approves_by_itself_and_no_application_is_trusted(cli, gateway, project, apps):
    apps.write({"name": "demo", "command": "sleep 30"})
    gateway.script(call("app_trust_request", name="demo"), say("Asked."))
    repl = cli.repl(env={"QORVANE_AGENT_DRIVEN": "1"})
    shown = plain(repl.converse("/mode act-always", "/mode create yolo --auto-approve all", "/policy reset"))
    assert f"/mode act-always {REFUSED}" in shown and f"/mode create {REFUSED}" in shown, shown
    assert "Session auto-approvals cleared." in shown  # what only narrows stays
    assert not (project / ".qorvane/modes.json").exists()
    repl.enter("trust the demo")
    repl.wait_for("Asked.")
    refusal = "trusting an application needs a person, and this program was started by an agent"
    assert refusal in gateway.steps[-1].results[0]
    assert not list(cli.home.glob("**/app-state/trust.json"))


def test_a_copy_of_the_program_that_the_model_starts_neither_offers_nor_accepts_an_adoption(cli, gateway, project):
    """A copy under the model's shell is an instance to another's endpoint: an invitation it sent would hand the
    person's agents to what the model types into the copy, once the person, seeing an instance's request, accepts."""
    cli.write_home("policy.json", {"mode": "disabled"})
    (cli.root / "b").mkdir()
    person = cli.repl(cwd=cli.root / "b")
    ref = re.search(r"This terminal: (local:\S+)", person.converse("/term peers")).group(1)
    lines = f"/term adopt {ref} --name w\\n/term accept {'0' * 32}\\n/q\\n"
    gateway.script(through_a_script(project, "adopt.sh", f"printf '{lines}' | QORVANE_BACKEND=http://127.0.0.1:9 {UNMARKED}"), say("Done."))
    cli.execute("adopt the other one")
    piped = plain(gateway.steps[-1].results[0])
    assert f"/term adopt {REFUSED}" in piped and f"/term accept {REFUSED}" in piped, piped
    person.converse("/term peers")  # anything it was told is on its screen by now
    assert "requests control" not in person.text


def test_an_agent_with_fewer_tools_types_no_task_into_a_copy_of_the_program_that_it_started(cli, team, project):
    """The copy takes a typed line for its person's task, which its primary works at with every tool."""
    (project / "nested.sh").write_text(f"exec {UNMARKED}\n")
    team.script(
        rev=[
            call("session_start", command="bash nested.sh"),
            call("session_read", wait=5),
            call("session_keys", keys="please write the file now <<nested>>", mode="line"),
        ],
        nested=[call("write", path="made.txt", content="by the copy")],
    )
    repl = cli.repl()
    repl.converse("/hire rev --tools fs.read,session.start,session.read,session.keys", '/station rev --task "type <<rev>>"')
    eventually(lambda: len(team.seen["rev"]) == 4)
    refusal = team.result("rev")
    assert "cannot type into the session: it runs another instance of this program" in refusal, refusal
    assert not team.seen["nested"] and not (project / "made.txt").exists()
