"""Options, and execute mode as a script sees it."""

import json
import re
import signal
import subprocess
import threading

import pytest
from rig import call, fail, say

KEYS = ["success", "result", "error", "session_id", "duration_ms", "exit_code", "model", "mode", "cwd"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["task", "-e", "other"], "give the task once: either as an argument or with --execute"),
        (["-e", "-"], "standard input was empty; no task to run"),
        (["-e", " "], "the task is empty; no task to run"),
        (["-e"], "argument --execute/-e: expected one argument"),
        (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        (["--max-loops", "many"], "argument --max-loops: invalid int value: 'many'"),
        (["--theme", "pink"], "argument --theme: invalid choice: 'pink'"),
        (["--output-format", "json"], "--output-format applies to --execute (or a piped task)"),
        (["--acp", "-e", "fix it"], "--acp takes its tasks from the editor; give no task with it"),
        (["--continue", "-e", "go on"], "--resume and --continue apply to an interactive session; a task keeps"),
        (["--cwd", "~/missing"], "--cwd: not a directory: ~/missing"),
        (["--backend", "localhost:8000", "-e", "hi"], "--backend: backend URL must be an absolute http(s) URL"),
        (["--backend", "http://me:pw@127.0.0.1:1"], "--backend: backend URL must not contain embedded credentials"),
        (["--mcp-config", "none.json"], "--mcp-config: no such file: none.json"),
        (["--qorvane", "https://elsewhere.example"], "custom authentication origins are no longer allowed"),
        (["-c", "detail"], "--config expects KEY=VALUE, got: detail"),
        (["-c", "nope=1", "-e", "hi"], "unknown setting: nope (see /config)"),
        (["--plan", "--mode", "act"], "--plan and --mode name two different modes"),
        (["--mode", "dance"], "Unknown mode: dance (available: act, act-always, plan, auto, review, study, step)"),
        (["-yv", "--auto-approve", "writes"], "--yes and --auto-approve name two different postures"),
    ],
)
def test_a_refused_command_line_gives_its_reason_and_status_2(cli, gateway, arguments, message):
    done = cli.run(*arguments)
    assert (done.returncode, done.stdout) == (2, "")
    assert f"qorvane-cli: error: {message}" in done.stderr
    assert not gateway.requests


def test_version_and_help_touch_nothing(cli):
    assert cli.run_tool("qorvane-cli", "--version").stdout.startswith("qorvane-cli 1.")
    listing = cli.run_tool("qorvane-cli", "--help").stdout
    assert "--append-system-prompt-file FILE" in listing and "--depth" not in listing
    assert not cli.home.exists()
    narrow = cli.run_tool("qorvane-cli", "--help", env={"COLUMNS": "60"}).stdout
    assert max(map(len, narrow.splitlines())) <= 60 and "--append-system-prompt-file FILE" in narrow


def test_the_tool_list_the_help_gives_as_an_example_offers_those_tools(cli, gateway):
    listing = " ".join(cli.run_tool("qorvane-cli", "--help", env={"COLUMNS": "200"}).stdout.split())
    example = re.search(r"--tools LIST Only offer these tools \(.*?e\.g\. (\S+)\)", listing).group(1)
    done = cli.execute("hi", "--tools", example)
    assert done.returncode == 0 and "matches no tool" not in done.stderr, done.stderr
    offered = set(gateway.steps[0].tools)
    assert {"read", "write", "web_search"} <= offered and "shell" not in offered, offered


def test_a_piped_task_prints_only_its_result(cli, gateway, project):
    (project / "extra.txt").write_text("Mind the gap.\n")
    gateway.script("Ça marche.")
    done = cli.run("-", "--append-system-prompt=Be brief.", "--append-system-prompt-file", "extra.txt", stdin="try it\n")
    assert (done.returncode, done.stdout) == (0, "Ça marche.\n")
    assert "Be brief.\n\nMind the gap." in gateway.steps[0].body["systemPrompt"]
    assert "try it" in gateway.steps[0].text


@pytest.mark.parametrize("trouble", ["none", "refusal", "filtered", "secret", "home"])
def test_json_output_is_one_object_whatever_fails(cli, gateway, trouble):
    if trouble == "refusal":
        gateway.always(fail(400, {"detail": "no such model"}))
    if trouble == "filtered":
        gateway.always(say("", finish="content_filter"))
    if trouble == "home":
        cli.home.write_text("a file where the directory belongs")
    (cli.project / ".ombrel").write_text("{}")  # its migration is reported too
    task = "my password: " + "hunter22" if trouble == "secret" else "hello"
    done = cli.execute(task, "--output-format", "json", "--model", "m1")
    report = json.loads(done.stdout)
    assert list(report) == KEYS
    assert report["exit_code"] == done.returncode == (0 if trouble == "none" else 1)
    assert report["success"] == (trouble == "none") == (report["error"] == "")


def test_the_json_object_names_the_model_and_gives_a_summary_once(cli, gateway):
    gateway.script(call("shell", command="rm -f victim"), call("task_complete", summary="Deleted victim."))
    report = json.loads(cli.execute("delete victim", "--output-format", "json", "--model", "m1").stdout)
    assert (report["result"], report["model"]) == ("Deleted victim.", "m1")


@pytest.mark.parametrize("form", [[], ["--output-format", "json"]])
def test_a_result_that_cannot_be_written_fails_the_run(cli, gateway, form):
    gateway.script("The answer.")
    with open("/dev/full", "w") as full:
        done = subprocess.run(cli.argv("-e", "ask", *form), stdout=full, stderr=subprocess.PIPE, text=True,
                              env=cli.env, cwd=cli.project, timeout=30)  # fmt: skip
    assert done.returncode == 1
    assert "cannot write the result: No space left on device" in done.stderr


def test_an_interrupted_run_exits_130(cli, gateway):
    gateway.script(say("never", hold=threading.Event()))
    process = cli.spawn("-e", "wait")
    gateway.wait_for(1)
    process.send_signal(signal.SIGINT)
    output, _ = process.communicate(timeout=30)
    assert process.returncode == 130
    assert "Cancelled. Returning to the terminal." in output


@pytest.mark.parametrize("signals", [[signal.SIGTERM], [signal.SIGQUIT], [signal.SIGINT, signal.SIGTERM]])
def test_an_interrupted_json_run_still_prints_its_one_object(cli, gateway, signals):
    gateway.script(say("never", hold=threading.Event()))
    process = cli.spawn("-e", "wait", "--output-format", "json")
    gateway.wait_for(1)
    for number in signals:
        process.send_signal(number)
    output, _ = process.communicate(timeout=30)
    report = json.loads(output)
    assert (process.returncode, report["exit_code"], report["error"]) == (130, 130, "interrupted")


def test_a_signal_ends_a_run_that_waits_at_a_question(cli, gateway, project):
    (project / "notes.txt").write_text("keep me")
    gateway.script(call("shell", command="rm notes.txt"))
    terminal = cli.start("-e", "tidy up")
    terminal.wait_for("y delete")
    terminal.process.terminate()
    assert terminal.wait_for_exit() == 130
    assert terminal.modes == terminal.initial_modes and (project / "notes.txt").exists()


def test_default_project_files_are_written_once_and_never_through_a_link(cli, project):
    (project / ".qorvane").mkdir()
    (project / ".qorvane/loop.py").symlink_to(cli.root / "planted")
    (project / ".qorvane/cli.prop").write_text("my own prompt")
    done = cli.execute("hello")
    assert [line.rpartition("/")[2] for line in done.stderr.splitlines() if line.startswith("Created")] == [
        "memory.json",
        "commands.py",
    ]
    assert "Your prompt template differs" in done.stderr
    assert not (cli.root / "planted").exists()


def test_old_flat_files_move_into_the_layout_once_and_keep_a_backup(cli, project):
    user_home = cli.home.parent
    (user_home / ".qorvane_cli_history").write_text("echo old\n")
    (user_home / ".qorvane_cli_memory").mkdir()
    (user_home / ".qorvane_cli_memory/port.md").write_text("8080\n")
    (project / ".ombrel").write_text('{"notes": ["kept"]}')

    first = cli.run(stdin="/cwd\n").stdout
    assert "Migrating to new directory layout (~/.qorvane/)..." in first
    assert f"  [migrate] command history: .qorvane_cli_history → {cli.home / 'history'}" in first
    assert (cli.home / "history").read_text().startswith("echo old\n")
    assert (cli.home / "memory/port.md").read_text() == "8080\n"
    assert (project / ".qorvane/memory.json").read_text() == '{"notes": ["kept"]}'
    assert (user_home / ".qorvane_cli_history.bak").read_text() == "echo old\n"
    assert not (project / ".ombrel").exists() and (project / ".ombrel.bak").exists()

    assert "migrate" not in cli.run(stdin="/cwd\n").stdout.lower()


def test_a_run_out_of_steps_says_so_and_how_to_give_it_more(cli, gateway):
    gateway.always(call("shell", command="echo again"))
    report = json.loads(cli.execute("keep going", "--output-format", "json", "--max-loops", "2").stdout)
    assert report["error"] == "step limit reached (2); --max-loops raises it"
    assert "Turn limit reached (2/2)." in report["result"] and "/continue" not in report["result"]
