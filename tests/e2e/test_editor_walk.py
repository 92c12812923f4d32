"""--acp, driven by a model that tries to mislead the editor or slip past it."""

import pytest
from rig import call
from rig.editor import Editor


@pytest.fixture
def editor(cli):
    return Editor(cli.spawn("--acp"))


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
