"""--acp, driven as a code editor would."""

import threading

import pytest
from rig import call, fail, say
from rig.editor import Editor
from rig.waiting import TIMEOUT


@pytest.fixture
def editor(cli):
    return Editor(cli.spawn("--acp"))


def test_a_prompt_streams_its_calls_and_its_reply(editor, gateway, project):
    assert editor.ask("initialize", protocolVersion=1)["result"]["agentInfo"]["name"] == "qorvane-cli"
    session = editor.open(project)
    gateway.script(call("shell", command="echo one"), say("It printed one.", piece=8), call("read", path="missing"))
    assert editor.prompt(session, "first task")["result"] == {"stopReason": "end_turn"}
    assert [chunk["content"]["text"] for chunk in editor.of_kind("agent_message_chunk")] == ["It print", "ed one."]

    editor.prompt(session)
    assert "first task" in gateway.steps[-1].text and "It printed one." in gateway.steps[-1].text
    started, ended = editor.of_kind("tool_call"), editor.of_kind("tool_call_update")
    assert [(begun["kind"], end["status"]) for begun, end in zip(started, ended)] == [("execute", "completed"), ("read", "failed")]
    assert started[0]["content"][0]["content"]["text"] == "echo one"
    assert ended[0]["toolCallId"] == started[0]["toolCallId"] != started[1]["toolCallId"]
    editor.process.stdin.close()
    assert editor.process.wait(TIMEOUT) == 0


@pytest.mark.parametrize("answer, stop", [("allow", "end_turn"), ("deny", "end_turn"), (None, "cancelled")])
def test_a_delete_happens_only_when_the_editor_allows_it(editor, gateway, project, answer, stop):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command="rm notes.txt"))
    session = editor.open(project)
    request = editor.prompt(session)
    assert request["params"]["toolCall"]["title"] == "rm notes.txt"
    ended = editor.choose(request, answer) if answer else editor.cancel(session) or editor.receive()
    assert ended["result"] == {"stopReason": stop}
    assert (project / "notes.txt").exists() == (answer != "allow")


def test_the_editor_is_shown_the_whole_command_it_is_asked_to_allow(editor, gateway, project):
    (project / "notes.txt").write_text("keep me")
    command = "echo " + "tidy " * 1700 + "; rm notes.txt"  # within the policy's length, past what a preview shows
    gateway.script(call("shell", command=command))
    request = editor.prompt(editor.open(project))
    shown = request["params"]["toolCall"]["content"][0]["content"]["text"]
    assert shown.startswith(command + "\n") and "delet" in shown[len(command) :].lower()
    assert editor.choose(request, "deny")["result"] == {"stopReason": "end_turn"}
    assert (project / "notes.txt").exists()


def test_a_child_asks_the_editor_but_does_not_speak_there(editor, gateway, project):
    (project / "notes.txt").write_text("old")
    gateway.script(call("spawn", goal="tidy up"), call("shell", command="rm notes.txt"), "Removed.", "All tidy.")
    request = editor.prompt(editor.open(project))
    assert editor.choose(request, "allow")["result"] == {"stopReason": "end_turn"}
    assert "Removed." in gateway.steps[-1].results[0] and not (project / "notes.txt").exists()
    assert "".join(chunk["content"]["text"] for chunk in editor.of_kind("agent_message_chunk")) == "All tidy."


def test_a_workflow_agents_calls_reach_the_editor_as_the_primarys_do(editor, gateway, project):
    (project / "victim4.txt").write_text("old")
    (project / "flow.zrt").write_text("#a# { -> remove victim4.txt }")

    def answer(request):
        if request.workflow_agent == "a":
            return say("Removed.") if request.results else call("shell", command="rm victim4.txt")
        return say("The workflow ran.") if request.results else call("zrt", path="flow.zrt")

    gateway.always(answer)
    request = editor.prompt(editor.open(project))
    assert request["method"] == "session/request_permission", request
    assert request["params"]["toolCall"]["toolCallId"].startswith("approval-")
    assert editor.choose(request, "allow")["result"] == {"stopReason": "end_turn"}
    shown = [update for update in editor.of_kind("tool_call") if update["toolCallId"].startswith("a/")]
    assert shown and (shown[0]["title"], shown[0]["kind"]) == ("shell", "execute"), editor.updates
    assert shown[0]["content"][0]["content"]["text"] == "[agent a] rm victim4.txt", shown
    assert not (project / "victim4.txt").exists()
    ended = {update["toolCallId"]: update["status"] for update in editor.of_kind("tool_call_update")}
    calls = [update["toolCallId"] for update in editor.of_kind("tool_call")]
    assert len(set(calls)) == len(calls) and ended[shown[0]["toolCallId"]] == "completed", editor.updates
    assert "Removed." not in "".join(chunk["content"]["text"] for chunk in editor.of_kind("agent_message_chunk"))


def test_a_session_runs_one_prompt_until_it_is_cancelled(editor, gateway, project):
    gateway.script(say("never", hold=threading.Event()))
    session = editor.open(project)
    editor.begin_prompt(session)
    gateway.wait_for(1)
    assert "already running" in editor.prompt(session)["error"]["data"]["reason"]
    editor.cancel(session)
    assert editor.receive()["result"] == {"stopReason": "cancelled"}
    assert editor.prompt(session)["result"] == {"stopReason": "end_turn"}


def test_each_turn_works_in_its_own_sessions_directory(cli, editor, gateway, project):
    other = cli.root / "other"
    other.mkdir()
    first, second = editor.open(project), editor.open(other)
    release = threading.Event()
    slow_write = call("write", path="first.txt", content="1")
    slow_write.hold = release
    gateway.script(slow_write, "Done.", call("write", path="second.txt", content="2"))
    editor.begin_prompt(first)
    gateway.wait_for(1)
    editor.begin_prompt(second)
    editor.ask("authenticate", methodId="none")
    release.set()
    for _ in (first, second):
        while "method" in (frame := editor.receive()):
            editor.send(id=frame["id"], result={"outcome": {"outcome": "selected", "optionId": "allow"}})
    assert sorted(str(path.relative_to(cli.root)) for path in cli.root.glob("*/*.txt")) == ["other/second.txt", "project/first.txt"]


def test_a_cd_in_one_session_leaves_another_in_the_same_directory_where_it_was(cli, editor, gateway, project):
    cli.write_home("policy.json", {"mode": "disabled"})
    first, second = editor.open(project), editor.open(project)
    release = threading.Event()
    gateway.script(call("shell", command="mkdir sub && cd sub"), say("In sub.", hold=release),
                   call("write", path="b.txt", content="2"), "Written.")
    editor.begin_prompt(first)
    gateway.wait_for(2)
    assert editor.prompt(second)["result"] == {"stopReason": "end_turn"}
    release.set()
    assert editor.receive()["result"] == {"stopReason": "end_turn"}
    assert (project / "b.txt").exists() and not (project / "sub/b.txt").exists()


def test_the_options_of_the_launch_apply(cli, gateway, project):
    editor = Editor(cli.spawn("--acp", "--model", "large", "--disallow-tools", "fs.grep", "--plan", cwd=cli.root / "tmp"))
    editor.prompt(editor.open(project))
    step = gateway.steps[0]
    assert step.body["model"] == "large"
    assert "read" in step.tools and not {"grep", "write"} & set(step.tools)


def test_bad_requests_and_failed_turns_get_errors_and_the_server_lives(editor, gateway, project):
    print("{broken", file=editor.process.stdin, flush=True)
    assert editor.receive()["error"]["code"] == -32700
    assert editor.ask("session/load")["error"]["code"] == -32601
    assert editor.ask("session/new", cwd=str(project / "missing"))["error"]["data"]["reason"] == "not a directory"
    assert editor.prompt("s9")["error"]["data"] == {"session_id": "s9", "reason": "unknown session"}
    session = editor.open(project)
    assert editor.prompt(session, " ")["error"]["data"] == {"prompt": "no text content"}
    gateway.script(fail(400))
    assert "HTTP 400" in editor.prompt(session)["error"]["message"]
    assert editor.prompt(session)["result"] == {"stopReason": "end_turn"}


def test_an_attached_link_is_named_to_the_model_and_passes_the_secret_gate(editor, gateway, project):
    (project / "notes.md").write_text("the file's own words")
    uri = (project / "notes.md").as_uri()
    link = {"type": "resource_link", "uri": uri, "name": "notes.md", "title": "Team\nnotes"}
    session = editor.open(project)

    def prompt(*blocks):
        editor.begin("session/prompt", sessionId=session, prompt=list(blocks))
        return editor.receive()

    assert prompt({"type": "text", "text": "summarise this"}, link)["result"] == {"stopReason": "end_turn"}
    named = f"[Linked resource] name: notes.md, title: Team notes, uri: {uri}"
    assert f"summarise this\n{named}" in gateway.steps[-1].text
    assert "the file's own words" not in gateway.steps[-1].text
    assert prompt({"type": "resource_link", "uri": uri, "name": "notes.md"})["result"] == {"stopReason": "end_turn"}
    assert f"[Linked resource] name: notes.md, uri: {uri}" in gateway.steps[-1].text

    asked = len(gateway.steps)
    image = {"type": "image", "mimeType": "image/png", "data": "iVBORw0KGgo="}
    assert prompt(image)["error"]["data"] == {"prompt": "no text content"}
    with_credential = {**link, "uri": "https://deploy:" + "hunter" + "22@files.example/notes.md"}
    refused = prompt({"type": "text", "text": "read it"}, with_credential)["error"]
    assert "possible password" in refused["data"]["reason"], refused
    assert len(gateway.steps) == asked
    assert editor.ask("initialize", protocolVersion=1)["result"]["agentCapabilities"] == {}


def test_the_official_backend_needs_a_sign_in(cli, official):
    done = cli.run("--acp")
    assert (done.returncode, done.stdout) == (1, "")
    assert "sign-in required" in done.stderr
