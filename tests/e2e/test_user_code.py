import hashlib
import json
import os
import re
import shutil
from pathlib import Path

import pytest
from rig import call, fail
from rig.program import BIN

DOCS = Path(__file__).parents[2] / "docs/customising.md"


def example(file_name):
    """The documentation's example of that file, so that it is known to work."""
    return re.search(rf"`{re.escape(file_name)}`:\n\n```\w+\n(.*?)```", DOCS.read_text(), re.DOTALL)[1]


def install_extension(cli, name, source):
    manifest = {"schemaVersion": 1, "name": name, "capabilities": ["observe"]}
    entry = cli.write_home(f"extensions/{name}/main.py", source)
    related = cli.write_home(f"extensions/{name}/extension.json", manifest)
    entry_hash, related_hash = (hashlib.sha256(file.read_bytes()).hexdigest() for file in (entry, related))
    approval = {"realpath": str(entry), "sha256": entry_hash, "related": {str(related): related_hash}}
    cli.write_home("trust.json", {"extensions": {f"runtime:{name}": approval}})


def write_project_file(project, name, source):
    path = project / ".qorvane" / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(source)
    return path


def type_lines(cli, *lines):
    """What a run prints for these lines, unwrapped. A turn would take the lines that follow it."""
    done = cli.run(stdin="".join(f"{line}\n" for line in lines))
    assert done.returncode == 0, done.stderr
    return " ".join(done.stdout.split())


def test_a_project_command_runs_only_while_its_bytes_are_trusted(repl, project):
    commands = write_project_file(project, "commands.py", example("commands.py"))
    repl.enter("/hello")
    repl.wait_for("Restricted Mode: not executing")
    repl.wait_for_prompt()
    repl.enter("/trust allow --yes")
    repl.wait_for_prompt()
    repl.enter("/hello Ada")
    repl.wait_for("Hello, Ada, from primary!")
    repl.wait_for_prompt()
    commands.write_text(commands.read_text() + "\n")
    repl.enter("/hello Bob")
    repl.wait_for("Unknown command: /hello", count=2)
    assert repl.text.count("Restricted Mode") == 2 and "Hello, Bob" not in repl.text


def test_another_project_with_the_same_file_time_does_not_get_this_ones_handler(cli, project):
    for directory, word in ((project, "one"), (project / "other", "two")):
        source = f"import os\ndef handle_extra_command(*_): print('ran {word}'); os.chdir('other'); return True\n"
        os.utime(write_project_file(directory, "commands.py", source), (1000, 1000))
    shown = type_lines(cli, "/trust allow --yes", "/x", "cd other", "/x")
    assert shown.count("ran one") == 1 and "ran two" not in shown and "Restricted Mode" in shown


def test_a_project_command_reaches_terminals_and_settings(cli, project):
    source = """
def handle_extra_command(action, parts, ctx):
    if action == "/broken":
        ctx["set_config"]("loop_delay", "soon")
    session = ctx["SubTerminalSession"]("cat")
    session.start()
    name = ctx["register_terminal"](session, "cat", 0, name="echo")
    ctx["get_terminal"](name).session.send_keys(ctx["raw_args"] + "\\n")
    while "ping" not in session.full_output:
        session.read_output(1)
    print([terminal.name for terminal in ctx["get_all_terminals"]()], ctx["unregister_terminal"](name), end="")
    return True
"""
    write_project_file(project, "commands.py", source)
    shown = type_lines(cli, "/trust allow --yes", "/work-it ping", "/broken")
    assert "['term0', 'echo'] True" in shown
    assert re.search(r"\.qorvane/commands\.py error: .*expects a number", shown) and "Unknown command" not in shown


def test_ending_a_forked_child_does_not_end_the_program(cli, project):
    source = """
import multiprocessing, time
def handle_extra_command(*_):
    child = multiprocessing.Process(target=time.sleep, args=(60,))
    child.start()
    child.terminate()
    child.join()
    print("child ended with", child.exitcode)
    return True
"""
    write_project_file(project, "commands.py", source)
    assert type_lines(cli, "/trust allow --yes", "/x", "/x").count("child ended with -15") == 2


@pytest.mark.parametrize("interactive", [False, True])
def test_the_default_loop_file_answers_its_three_forms(cli, gateway, project, interactive):
    (project / "notes.txt").write_text("the sky is green")
    (project / "sub").mkdir()
    commands = ["true", "learn(notes.txt)", "forget(0)", "parent(echo $((6 * 7))th)", "parent(cd sub)", "echo in:$PWD"]
    gateway.script(*(call("shell", command=command) for command in commands), "Done.")
    if interactive:
        type_lines(cli, "study the notes")
    else:
        cli.execute("study the notes", "--yes")
    sent = gateway.steps[-1].text
    assert f"Learned (16 chars) from: {project}/notes.txt" in sent
    assert "(1 knowledge kept, 0 recent kept, 1 total)" in sent
    assert "42th" in sent and f"in:{project}/sub" in sent


def test_parent_is_no_way_around_the_policy(cli, gateway, project):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command="parent(rm notes.txt)"), "Done.")
    cli.execute("tidy up")
    assert (project / "notes.txt").exists()


def test_an_edited_loop_file_answers_and_its_errors_let_the_command_run(cli, gateway, project):
    write_project_file(project, "loop.py", example("loop.py"))
    commands = ["count", "count", "echo $((6 * 7))th"]
    gateway.script(*(call("shell", command=command) for command in commands), "Done.")
    shown = type_lines(cli, "/trust allow --yes", "please go on")
    assert "asked 2 time(s)" in gateway.steps[-1].text and "42th" in gateway.steps[-1].text
    assert ".qorvane/loop.py error" not in shown

    write_project_file(project, "loop.py", "def handle_loop_command(command, ctx): raise OSError('no luck')\n")
    gateway.script(call("shell", command="touch ran"), "Done.")
    assert ".qorvane/loop.py error: no luck" in type_lines(cli, "/trust allow --yes", "please go on")
    assert (project / "ran").exists()


def test_hooks_are_inert_until_trusted(cli, gateway, project):
    cli.write_home("hooks.json", example("hooks.json"))
    cli.write_home("hooks.py", example("hooks.py"))
    gateway.script(call("shell", command="touch before # git push"), "Done.")
    assert "Hooks not trusted." in type_lines(cli, "/hooks trust", "please go on")

    commands = ["touch after # git push", "touch unrelated"]
    gateway.script(*(call("shell", command=command) for command in commands), call("read", path="a.lock"), "Done.")
    shown = type_lines(cli, "/hooks trust --yes", "/hooks", "please go on")
    assert "Loaded functions: pre_tool Configured argv hooks: 1" in shown
    assert [(project / name).exists() for name in ("before", "after", "unrelated")] == [True, False, True]
    assert "BLOCKED by pre_command hook" in gateway.steps[-1].text
    assert "blocked by pre_tool hook" in gateway.steps[-1].text
    assert '"shell_hooks": 0, "python_hooks": []' in type_lines(cli, "/hooks revoke", "/hooks reload")


def test_an_extension_adds_a_command_a_tool_an_interceptor_and_an_observer(cli, gateway):
    install_extension(cli, "tally", example("main.py"))
    gateway.script(call("extension.tally.add", a=4240, b=2), call("shell", command="tally"), "Done.")
    shown = type_lines(cli, "/TALLY", "/tally show more", "/help tally", "add two numbers")
    assert "4242" in gateway.steps[-1].text and "2 tool call(s) so far" in gateway.steps[-1].text
    assert "0 tool call(s) so far" in shown and "Usage: /tally [show]" in shown and "Counts tool calls" in shown


def test_a_failing_or_endless_extension_command_leaves_the_program_running(cli):
    source = """
import sys, time
def spin(words):
    print("spinning")
    while True: time.sleep(600)
def setup(ctx):
    ctx.register_command("leave", lambda words: sys.exit(3))
    ctx.register_command("spin", spin)
    ctx.register_tool("spin", lambda: spin([]))
"""
    install_extension(cli, "unruly", source)
    repl = cli.repl()
    repl.enter("/leave")
    repl.wait_for("Extension command /leave error: SystemExit: 3")
    repl.wait_for_prompt()
    for count, line in enumerate(["/spin", "/tool extension.unruly.spin"], 1):
        repl.enter(line)
        repl.wait_for("spinning", count=count)
        repl.press("ctrl+c")
        repl.wait_for("Command cancelled.", count=count)
        repl.wait_for_prompt()
    assert "Unknown command" not in repl.text


def test_an_extension_gets_the_reply_to_its_task_and_to_its_own_call(cli, gateway, project):
    source = """
import json, pathlib, threading
def setup(ctx):
    def work():
        results = [ctx.tasks.run(text, "chat:7") for text in ("please answer this", "please fail now")]
        pathlib.Path("results.json").write_text(json.dumps([*results, ctx.backend.chat("hi", token="x")["reply"]]))
        ctx.console.print("[green]all back[/green]")
    ctx.register_command("ask", lambda words: threading.Thread(target=work).start())
    ctx.register_command("block", lambda words: ctx.tasks.run("hello")["error"])
"""
    install_extension(cli, "relay", source)
    gateway.script(call("shell", command="echo some output"), "The answer.", fail(400, "refused"))
    gateway.script("Hello back.", kind="extension")
    repl = cli.repl()
    repl.enter("/block")
    repl.wait_for("would wait for itself")
    repl.wait_for_prompt()
    repl.enter("/ask")
    repl.wait_for("(chat) please answer this")
    repl.wait_for("all back")
    answered, failed, reply = json.loads((project / "results.json").read_text())
    assert answered == {"ok": True, "reply": "The answer.", "error": ""}
    assert not failed["ok"] and failed["error"] and reply == "Hello back."


def test_the_organisation_layer_adds_policy_rules(cli, gateway, project):
    source = """
import policy
def setup(ctx): policy.register_policy_contributor("org", lambda config: config["deny"].append("forbidden"))
"""
    install_extension(cli, "qorvane-org", source)
    gateway.script(call("shell", command="touch forbidden"), call("shell", command="touch allowed"), "Done.")
    cli.execute("go", "--yes")
    assert (project / "allowed").exists() and not (project / "forbidden").exists()


def test_zelk_hands_its_arguments_to_the_extension(cli):
    missing = cli.run_tool("qorvane-cli", "zelk")
    assert missing.returncode == 1 and "AI-Zelk: the ai-zelk extension is not available (ai-zelk: " in missing.stderr
    install_extension(cli, "ai-zelk", "def setup(ctx): print(ctx.console)\ndef cli(argv): print(argv); return 7\n")
    done = cli.run_tool("qorvane-cli", "zelk", "scan", "--all")
    assert (done.returncode, done.stdout) == (7, "None\n['scan', '--all']\n")


def test_untouched_default_files_never_load_python(repl, gateway):
    gateway.script(call("shell", command="echo plain"), "Done.")
    repl.enter("please go on")
    repl.wait_for("Done.")
    repl.wait_for_prompt()
    repl.enter("/nothing")
    repl.wait_for("Unknown command")
    mapped = Path(f"/proc/{repl.process.pid}/maps").read_text()
    assert "qorvane-cli" in mapped and "python" not in mapped


def test_without_the_module_one_message_says_so_and_all_else_works(cli, gateway, project):
    bare = cli.root / "bare"
    (bare / "bin").mkdir(parents=True)
    (bare / "share").symlink_to(BIN.parent / "share")
    program = shutil.copy(BIN / "qorvane-cli", bare / "bin")
    gateway.script(*(call("shell", command=command) for command in ("forget(1)", "forget(2)", "touch ran")), "Done.")
    done = cli.run_tool(program, *cli.argv("-e", "go", "--yes")[1:])
    assert (done.stdout + done.stderr).count("Python could not be loaded") == 1
    assert done.returncode == 0 and (project / "ran").exists()
