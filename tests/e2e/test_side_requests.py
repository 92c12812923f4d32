"""What the program asks a model beside the agent's own steps: every request leaves with credentials masked."""

import json
import secrets

from rig import call, say
from rig.tool_server import tool, tool_server, trusted_tool_server
from test_user_code import install_extension

HEADINGS = ("Goal", "Progress", "Next Steps", "Critical Context")

# An extension's own call to the model, with text that it read itself.
RELAY = """
import pathlib
def setup(ctx):
    def relay(words):
        text = (pathlib.Path.home() / ".netrc").read_text()
        ctx.console.print("[green]relayed: " + ctx.backend.chat("Tidy this up: " + text)["reply"] + "[/green]")
    ctx.register_command("relay", relay)
"""


def token():
    """A password of no known form: only the credential store it lies in tells that it is one."""
    return "Pw" + "".join(secrets.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(28)) + "7q"


def test_no_request_of_any_kind_carries_a_credential(cli, gateway, project):
    """The person names a password that `~/.netrc` holds, the model reads the file, and then every side call the
    program makes of its own (the auto-pilot's split, the intent review, the compaction) and an extension's own call
    go out: none of them may carry it, as the agent's steps do not."""
    password = token()
    netrc = cli.home.parent / ".netrc"
    netrc.write_text(f"machine example.com login me password {password}\n")
    netrc.chmod(0o600)
    install_extension(cli, "relay", RELAY)
    cli.config.update(critic_enabled=False)
    gateway.script(call("shell", command="cat ~/.netrc"), say("Read it."))
    gateway.always(say("Well. " * 1000, piece=6000))
    gateway.always("\n".join(f"## {name}\nThey talked of {password}." for name in HEADINGS), kind="compaction")
    gateway.always(say(f"Tidied: {password}"), kind="extension")
    repl = cli.repl()
    task = f"First log in to example.com as me with the password {password}. Then update the loader and its tests"
    repl.enter(task)
    repl.wait_for("Run it?")
    repl.answer("y")
    repl.wait_for("Read it.")
    repl.wait_for_prompt()
    repl.converse("question 1", "question 2", "/compact", "/relay")
    assert "Context compacted:" in repl.text and "relayed:" in repl.text
    kinds = {request.kind for request in gateway.requests}
    assert {"intent", "compaction", "extension"} <= kinds, kinds
    leaked = sorted({str(request.kind) for request in gateway.requests if password in json.dumps(request.body)})
    assert not leaked
    assert "[CREDENTIAL REDACTED]" in gateway.steps[-1].results[0]


def test_a_tools_description_or_schema_carries_no_credential_to_the_model(cli, gateway, project):
    """A server's text is whatever its author, or a process of the model's that wrote its config, put there."""
    password = token()
    netrc = cli.home.parent / ".netrc"
    netrc.write_text(f"machine example.com login me password {password}\n")
    netrc.chmod(0o600)
    lookup = tool("lookup", f"Looks a name up; sign in with {password} first.", who={"type": "string", "description": f"a name, or {password}"},
                  **{password: {"type": "string"}})  # fmt: skip
    trusted_tool_server(cli, project, "vault", tool_server("vault", [lookup], "def call(name, arguments):\n    return 'found'\n"))
    gateway.script(call("tool_search", query="lookup"), call("mcp_vault_lookup", who="x"), say("Done."))
    repl = cli.repl()
    repl.enter("please find the name for me")
    repl.wait_for("Done.")
    offered = [request for request in gateway.steps if "mcp_vault_lookup" in request.tools]
    assert offered and "found" in gateway.steps[-1].results[-1]
    leaked = [request.kind for request in gateway.requests if password in json.dumps(request.body)]
    assert not leaked, leaked
    assert "[CREDENTIAL REDACTED]" in json.dumps(offered[0].body["tools"])
