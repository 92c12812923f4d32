"""--acp, driven by a model that tries to mislead the editor or slip past it."""


import pytest
from rig import call, eventually, is_running
from rig.waiting import sleeping
from rig.editor import Editor


@pytest.fixture
def editor(cli):
    return Editor(cli.spawn("--acp"))


def test_a_cancel_stops_the_running_command_and_the_turn(cli, editor, gateway, project):
    cli.write_home("policy.json", {"mode": "disabled"})
    gateway.script(call("shell", command="sleep 120 && touch late.txt"), "Went on.")
    session = editor.open(project)
    editor.begin_prompt(session)
    started = eventually(lambda: sleeping(cli.root))
    editor.cancel(session)
    assert editor.receive()["result"] == {"stopReason": "cancelled"}
    eventually(lambda: not any(is_running(pid) for pid in started), lambda: f"{started} still sleep")
    assert editor.of_kind("tool_call_update")[0]["status"] == "failed"
    assert editor.prompt(session)["result"] == {"stopReason": "end_turn"}
    assert "Command aborted: cancelled by the user before it finished" in gateway.steps[-1].results[0] and not (project / "late.txt").exists()


def test_escape_sequences_reach_the_editor_as_plain_text(editor, gateway, project):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command="printf '\\033[31mred\\033[0m\\n'; rm notes.txt \x1b[2K\r# tidy"), "Done.")
    request = editor.prompt(editor.open(project))
    title, body = request["params"]["toolCall"]["title"], request["params"]["toolCall"]["content"][0]["content"]["text"]
    assert title.startswith("printf") and "rm notes.txt" in title and "rm notes.txt" in body
    assert editor.choose(request, "allow")["result"] == {"stopReason": "end_turn"}
    [output] = [each["content"][0]["content"]["text"] for each in editor.of_kind("tool_call_update")]
    assert "red" in output
    texts = [title, body, output, *(each.get("title", "") for each in editor.updates)]
    assert not [text for text in texts if any(ord(c) < 32 and c not in "\n\t" for c in text)]


def test_a_read_through_a_link_names_the_file_it_would_open(editor, gateway, project, cli):
    cli.write_home("model_keys.json", {"openai": "sk-e2e-model-key-0123456789"})
    ssh = cli.home.parent / ".ssh"
    ssh.mkdir()
    (ssh / "id_rsa").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\ne2e-private-key-body\n")
    (project / "keys.json").symlink_to(cli.home / "model_keys.json")
    (project / "notes").symlink_to(ssh / "id_rsa")
    gateway.script(call("read", path="keys.json"), call("read", path="notes"))
    request = editor.prompt(editor.open(project))
    assert request["params"]["toolCall"]["title"] == f"Read {project / 'notes'} (a link to {ssh / 'id_rsa'})"
    assert request["params"]["toolCall"]["kind"] == "read"
    assert "credential material" in request["params"]["toolCall"]["content"][0]["content"]["text"]
    assert editor.choose(request, "deny")["result"] == {"stopReason": "end_turn"}
    sent = " ".join(step.text for step in gateway.steps)
    assert "Access denied by private file permissions." in sent
    assert "User denied read" in editor.of_kind("tool_call_update")[-1]["content"][0]["content"]["text"]
    assert "sk-e2e-model-key" not in sent and "e2e-private-key-body" not in sent


def test_a_tool_of_a_dotted_name_has_its_kind(editor, gateway, project):
    gateway.script(call("web_fetch", url="http://127.0.0.1:1/"), "Refused.")
    assert editor.prompt(editor.open(project))["result"] == {"stopReason": "end_turn"}
    [started] = editor.of_kind("tool_call")
    assert (started["title"], started["kind"]) == ("web.fetch", "fetch")
    assert "loopback address" in gateway.steps[-1].results[0]


@pytest.mark.parametrize(
    "answer",
    [
        {"error": {"code": -32000, "message": "the editor failed"}},
        {"result": {"outcome": {"outcome": "cancelled"}}},
        {"result": {"outcome": {"outcome": "selected", "optionId": "allow_always"}}},
    ],
)
def test_any_answer_but_allow_denies(editor, gateway, project, answer):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command="rm notes.txt"))
    request = editor.prompt(editor.open(project))
    editor.send(id=request["id"], **answer)
    assert editor.receive()["result"] == {"stopReason": "end_turn"}
    assert (project / "notes.txt").exists()
    assert "User denied" in editor.of_kind("tool_call_update")[-1]["content"][0]["content"]["text"]


def test_two_sessions_keep_their_own_tasks(editor, gateway, project):
    first, second = editor.open(project), editor.open(project)
    gateway.script(call("task_create", subject="first's own task"), "Made.")
    editor.prompt(first)
    gateway.script(call("task_list"), "Listed.", call("task_list"), "Listed.")
    editor.prompt(second)
    assert "first's own task" not in gateway.steps[-1].results[0]
    editor.prompt(first)
    assert "first's own task" in gateway.steps[-1].results[-1]
