"""/config, /max, /reload, /policy, /tool and /mcp."""

import json
import stat
import sys

from rig import call
from rig.tool_server import tool, tool_server

SECRET = "-".join(["search", "key", "0123456789"])
GREETER = [tool("greet", "Says hello")]
MCP_SERVER = tool_server("demo", GREETER, "def call(name, arguments):\n    return 'hello from the server'\n")


def typed(cli, *lines):
    """What a fresh run prints for the lines."""
    return cli.run(stdin="".join(f"{line}\n" for line in lines), env={"COLUMNS": "300"}).stdout


def test_only_saved_settings_survive_a_restart_until_they_are_reset(cli):
    shown = typed(cli, "/config detail true", "/config max_loops 7", "/config budget system share 0.05")
    assert "detail = True (bool)\n" in shown and "budget system share = 0.05" in shown
    assert "max_loops = 7 (int) · for this session\n" in shown
    assert "Value: True" in typed(cli, "/config detail")
    assert "Source: default" in typed(cli, "/config max_loops")
    assert "levels (1 changed)" in typed(cli, "/config", "/config budget reset")
    assert "Source: default" in typed(cli, "/config budget.system.share")
    assert "Usage: /config reset — takes nothing more" in typed(cli, "/config reset detail")
    assert "Value: True" in typed(cli, "/config detail", "/config reset")
    assert "Value: False" in typed(cli, "/config detail")


def test_a_budget_level_with_capitals_is_listed_and_set(cli):
    level = "budget system context globalMemory"
    shown = typed(cli, f"/config {level}", f"/config {level} share 0.3")
    assert f"Context Budget · {level}" in shown and f"{level} share = 0.3" in shown


def test_an_import_with_a_bad_line_changes_nothing(cli, project):
    (project / "bad.config").write_text("detail true\nnonsense 1\nmax_loops 7\n")
    shown = typed(cli, "/config import bad.config", "/config detail")
    assert "Nothing changed — line 2: unknown setting: nonsense" in shown
    assert "Value: False" in shown


def test_a_secret_is_never_shown_and_is_exported_privately(cli, project):
    export = project / "mine.config"
    export.write_text("readable by all")
    export.chmod(0o644)
    key = "search_qorvane_api_key"
    shown = typed(cli, f"/config {key} {SECRET}", f"/config {key}", "/config", "/config export mine.config")
    assert stat.S_IMODE(export.stat().st_mode) == 0o600
    assert f"{key} {SECRET}" in export.read_text()
    shown += typed(cli, "/config import mine.config")
    assert "Imported 2 setting(s)" in shown
    assert SECRET not in shown


def test_reload_restores_the_default_files_in_the_same_process(cli, project):
    repl = cli.repl("--cwd", "project", cwd=cli.root)
    template = project / ".qorvane/cli.prop"
    default = template.read_text()
    template.write_text("mine")
    repl.confirm("/reload", "y delete")
    repl.wait_for("Restarting qorvane_cli...")
    repl.wait_for_prompt()
    assert template.read_text() == default
    assert repl.process.poll() is None


def test_disabling_the_policy_needs_a_confirmation(cli):
    shown = typed(cli, "/policy ENFORCE", "/policy disabled", "/policy")
    assert "requires /policy disabled --yes" in shown and "Mode:           enforce" in shown
    assert "Policy mode: enforce → disabled" in typed(cli, "/policy disabled --yes")


def test_a_tool_is_run_by_hand(cli, project):
    (project / "note.txt").write_text("by hand")
    assert "by hand" in typed(cli, """/tool fs.read '{"path": "note.txt"}'""")
    assert '"ok": false' in typed(cli, "/tool fs.read note.txt")
    # Parameters that break off run nothing, rather than the tool with none of them.
    (project / "sub").mkdir()
    shown = typed(cli, '/tool fs.ls {"path": "sub"', """/tool fs.ls '["sub",'""")
    assert shown.count("The parameters are not JSON") == 2 and '"ok"' not in shown, shown
    # The name that the model calls it by is taken as well.
    assert "by hand" in typed(cli, """/tool read '{"path": "note.txt"}'""")


def test_an_mcp_server_runs_only_between_trust_and_revocation(cli):
    shown = typed(cli, "/mcp tools")
    assert "No MCP server to choose from." in shown and "cancelled" not in shown
    server = {"command": sys.executable, "args": ["-c", MCP_SERVER]}
    cli.write_home("mcp.json", json.dumps({"servers": {"demo": server}}))
    shown = typed(cli, "/mcp trust demo", "/mcp connect demo", "/mcp tools demo")
    assert "MCP server not trusted." in shown and "No tools for mcp:demo" in shown

    shown = typed(cli, "/mcp trust demo --yes", "/mcp connect demo", "/mcp", "/tool mcp.demo.greet", "/mcp revoke demo", "/mcp tools demo")
    assert "demo (up, 1 tools)" in shown and "hello from the server" in shown
    assert "MCP trust revoked." in shown and "No tools for mcp:demo" in shown


def test_the_model_reads_an_mcp_servers_images_and_links_beside_its_text(cli, gateway):
    drawing = {"type": "image", "mimeType": "image/png", "data": "A" * 16384}
    link = {"type": "resource_link", "uri": "file:///notes.txt", "name": "notes.txt", "mimeType": "text/plain"}
    content = [{"type": "text", "text": "Drawn."}, drawing, link]
    server = tool_server("demo", GREETER, f"def call(name, arguments):\n    return {content!r}\n")
    cli.write_home("mcp.json", json.dumps({"servers": {"demo": {"command": sys.executable, "args": ["-c", server]}}}))
    gateway.script(call("mcp_demo_greet"), "Seen.")
    typed(cli, "/mcp trust demo --yes", "/mcp connect demo", "draw it")
    (read,) = gateway.steps[-1].results
    assert read.startswith("Drawn.\n[image: image/png, 12 KB]\n[Linked resource] notes.txt file:///notes.txt (text/plain)"), read
    assert "AAAA" not in read
