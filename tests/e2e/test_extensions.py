import io
import json
import re
import zipfile

from rig import call

ACME = """
def search(query):
    return f"found {query}"

def setup(ctx):
    ctx.register_command("acme", lambda words: "acme says " + " ".join(words[1:]))
    ctx.register_tool("search", search, {"description": "Search acme",
                      "parameters": {"type": "object", "properties": {"query": {"type": "string"}}}})
    ctx.register_loop(lambda command, context: "acme answered" if command.startswith("acme-") else None)
"""


def type_lines(cli, *lines):
    done = cli.run(stdin="".join(f"{line}\n" for line in lines))
    assert done.returncode == 0, done.stderr
    return " ".join(done.stdout.split())


def scaffold(cli, project, version="0.1.0", source=ACME):
    if not (project / "acme").exists():
        assert f"Created extension scaffold at {project / 'acme'}" in type_lines(cli, "/extensions create acme")
    manifest = json.loads((project / "acme/extension.json").read_text())
    (project / "acme/extension.json").write_text(json.dumps({**manifest, "version": version}))
    (project / "acme/main.py").write_text(source)


def test_a_new_extension_offers_its_command_tool_and_interceptor_once_installed(cli, gateway, project):
    scaffold(cli, project)
    gateway.script(call("acme.search", query="tea"), call("shell", command="acme-run"), "Done.")
    shown = type_lines(cli, "/extensions install ./acme", "y", "/acme ping", "please search for tea")
    assert re.search(r"Installed acme v0\.1\.0 \([0-9a-f]{12}\)\.", shown), shown
    assert "acme says ping" in shown, shown
    assert gateway.steps, shown
    results = gateway.steps[-1].text
    assert "found tea" in results and "acme answered" in results
    listed = type_lines(cli, "/extensions")
    assert "✓ acme v0.1.0 project local:" in listed


def test_an_edited_extension_waits_for_a_new_approval(cli, project):
    scaffold(cli, project)
    type_lines(cli, "/extensions install ./acme", "y")
    installed = project / ".qorvane/extensions/acme/main.py"
    installed.write_text(installed.read_text() + "\n# edited\n")
    repl = cli.repl()
    repl.enter("/messages list")
    repl.wait_for("Extension acme did not load")
    repl.wait_for_prompt()
    repl.enter("/extensions trust acme")
    repl.wait_for("Trust acme at its current hashes?")
    repl.answer("y")
    repl.wait_for("Trusted acme (")
    repl.wait_for_prompt()
    repl.close()
    assert "acme says hi" in type_lines(cli, "/acme hi")


def test_a_new_version_that_fails_to_load_is_rolled_back(cli, project):
    scaffold(cli, project)
    type_lines(cli, "/extensions install ./acme", "y")
    scaffold(cli, project, "0.2.0", ACME + "    ctx.register_command('/help', print)\n")
    shown = type_lines(cli, "/extensions install ./acme", "y", "/acme still")
    assert (
        "Extension failed to load and was rolled back: acme: ValueError: command is reserved by qorvane-cli: /help"
        in shown
    )
    assert "acme says still" in shown
    assert json.loads((project / ".qorvane/extensions/acme/extension.json").read_text())["version"] == "0.1.0"


def test_archives_that_climb_out_or_ship_only_bytecode_are_refused(cli, project):
    climbing = io.BytesIO()
    with zipfile.ZipFile(climbing, "w") as archive:
        archive.writestr("../x", "escaped")
    (project / "bad.qext").write_bytes(climbing.getvalue())
    compiled = io.BytesIO()
    with zipfile.ZipFile(compiled, "w") as archive:
        archive.writestr("extension.json", json.dumps({"schemaVersion": 1, "name": "acme"}))
        archive.writestr("main.py", "from . import helper\ndef setup(ctx): pass\n")
        archive.writestr("helper.pyc", b"\x00" * 16)
    (project / "compiled.qext").write_bytes(compiled.getvalue())
    shown = type_lines(cli, "/extensions install ./bad.qext", "/extensions install ./compiled.qext")
    assert "Unsafe archive path: ../x" in shown
    assert "Extension packages may not ship compiled bytecode: helper.pyc" in shown
    assert not (project.parent / "x").exists() and not (project / ".qorvane/extensions/acme").exists()
