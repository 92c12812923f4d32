"""One agent turn, from the command line to the files it leaves behind."""

import json
import re
import signal
import threading

import pytest

from rig import call, calls, eventually, say
from rig.gateway import Reply


def test_a_task_is_read_edited_tested_and_completed(cli, gateway, project):
    (project / "greet.sh").write_text("echo helo\n")
    gateway.script(
        call("read", path="greet.sh"),
        call("edit", path="greet.sh", old_string="helo", new_string="hello"),
        call("shell", command="sh greet.sh | grep -x hello"),
        call("task_complete", summary="The greeting is fixed."),
    )
    done = cli.execute("fix the greeting")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("The greeting is fixed.\n")
    assert (project / "greet.sh").read_text() == "echo hello\n"
    assert "echo helo" in gateway.steps[1].results[0]
    assert gateway.steps[3].results[2].startswith("hello")
    assert len({step.body["systemPrompt"] for step in gateway.steps}) == 1

    journal = cli.journal()
    step = ["ai_response", "tool_call", "tool_result"]
    assert [record["type"] for record in journal] == ["prompt_admitted", *step * 4, "turn_ended"]
    results = [(record["name"], record["ok"]) for record in journal if record["type"] == "tool_result"]
    assert results == [("fs.read", True), ("fs.edit", True), ("shell.exec", True), ("task.complete", True)]
    assert (journal[-1]["reason"], journal[-1]["loops"]) == ("completed", 4)


def test_the_last_step_has_no_tools_and_asks_for_a_wrap_up(cli, gateway):
    gateway.script(call("ls"), "This is how far I got.")
    done = cli.execute("look around", "--max-loops", 2)
    first, last = gateway.steps
    assert first.tools and "<final_step>" not in first.text
    assert not last.tools and "<final_step>" in last.text
    assert done.returncode == 1
    assert cli.journal_end()["reason"] == "max_loops_wrapup"


def test_only_eight_calls_of_a_reply_run(cli, gateway, project):
    gateway.script(calls(*(call("write", path=f"{n}.txt", content="x") for n in range(1, 10))))
    assert cli.execute("write nine files").returncode == 0
    assert sorted(path.stem for path in project.glob("*.txt")) == list("12345678")
    assert "Emitted 9 tool calls; the first 8 ran" in gateway.steps[1].text


def test_a_completion_beside_a_failing_command_is_set_aside(cli, gateway):
    gateway.script(calls(call("shell", command="ls missing"), call("task_complete", summary="All good.")), "It failed.")
    done = cli.execute("check it")
    assert "task_complete was ignored" in gateway.steps[1].text
    assert done.stdout.startswith("It failed.\n")
    assert cli.journal_end()["reason"] == "end_turn"


def test_three_empty_replies_are_a_silent_failure(cli, gateway):
    gateway.always(say(""))
    done = cli.execute("say something")
    assert done.returncode == 1 and "AI produced an invalid tool-free turn" in done.stderr
    assert len(gateway.steps) == 3
    assert cli.journal_end()["reason"] == "silent_failure"


def test_arguments_that_are_no_json_are_called_so_and_three_in_a_row_end_the_run(cli, gateway):
    gateway.always(Reply(tool_calls=[("read", "{not json")]))
    done = cli.execute("read the notes", "--config=max_tokens=4000")  # a known ceiling, far from reached
    note = "The arguments of that tool call were not valid JSON, so the call was dropped. This was NOT a length limit"
    assert note in gateway.steps[1].text and "cut off" not in gateway.steps[1].text
    assert done.returncode == 1 and (
        "Tool-call arguments were not valid JSON 3 consecutive times (tool_args_malformed); unable to make progress."
        in done.stderr
    )


@pytest.mark.parametrize("finish", ["tool_calls", "length"])
def test_arguments_that_are_no_json_are_blamed_on_the_limit_only_when_the_reply_ran_out_of_room(
    cli, gateway, project, finish
):
    long_text = "".join(f"line {number}\n" for number in range(500))
    gateway.script(
        Reply(tool_calls=[("read", '{"path": "notes.txt", oops}')], finish=finish),
        call("write", path="long.txt", content=long_text),
        "Done.",
    )
    cli.execute("read the notes")  # no output ceiling is known
    after = gateway.steps[1].text
    malformed = "The arguments of that tool call were not valid JSON, so the call was dropped. This was NOT a length limit"
    capped = "cut off at the output token limit - it was too long to finish. Do NOT rewrite the whole file in one call. Write at most 400 lines per call"
    if finish == "tool_calls":
        assert malformed in after and "cut off" not in after
        assert (project / "long.txt").read_text() == long_text
    else:
        assert capped in after and malformed not in after
        assert not (project / "long.txt").exists()


def test_a_disallowed_tool_is_neither_offered_nor_run(cli, gateway, project):
    gateway.script(call("write", path="a.txt", content="x"))
    cli.execute("write a file", "--disallow-tools", "fs.write")
    assert "write" not in gateway.steps[0].tools
    assert gateway.steps[1].results[0].startswith("BLOCKED: tool 'write' is disabled for this run (--tools / --disallow")
    assert not (project / "a.txt").exists()


def test_the_launch_lists_know_a_tool_by_the_name_the_model_is_shown(cli, gateway, project):
    (project / "flow.zrt").write_text("#a# { -> make the file }")

    def answer(request):
        if request.results:
            return say("Done.")
        command = "touch child.txt" if request.workflow_agent == "a" else "touch ran.txt"
        return call("shell", command=command) if "zrt" not in request.tools else call("zrt", path="flow.zrt")

    gateway.always(answer)
    done = cli.execute("run the workflow", "--disallow-tools", "shell")
    assert done.returncode == 0, done.stderr
    assert all("shell" not in request.tools for request in gateway.steps)
    assert [request.workflow_agent for request in gateway.steps if request.workflow_agent] == ["a", "a"]
    assert not (project / "child.txt").exists() and "matches no tool" not in done.stderr

    gateway.always(lambda request: say("ok"))
    done = cli.execute("run the workflow", "--tools", "read,zrt,nosuch", "--disallow-tools", "shell.*,nothing.here")
    assert done.returncode == 0, done.stderr
    offered = set(gateway.steps[-1].tools)
    assert {"read", "zrt"} <= offered <= {"read", "zrt", "think", "task_complete", "agent_return"}, offered
    assert "Warning: --tools entry 'nosuch' matches no tool." in done.stderr
    assert "Warning: --disallow-tools entry 'nothing.here' matches no tool." in done.stderr
    assert "'read'" not in done.stderr and "'shell.*'" not in done.stderr


def test_what_the_harness_tells_the_model_names_tools_as_it_can_call_them(cli, gateway):
    search, tell = call("tool_search", query="read a file from the project"), call("agent_tell", agent_id="x", message="hi")
    gateway.script(search, tell, call("browser_close"), call("plan_update", content="x"), say("ok"))
    cli.execute("find a tool for a zrt workflow")
    last = gateway.steps[-1]
    found = re.findall(r'"([^"]+)"', last.results[0].partition("[count=")[0])
    assert "read" in found and not [name for name in found if "." in name], found
    assert "agent_tell" not in gateway.steps[1].tools
    assert last.results[1].startswith("BLOCKED: tool 'agent_tell' needs a calling agent")  # not "is not available"
    assert last.results[2].startswith("[tool error] browser_close: no browser session is open: start one with browser_open")
    assert last.results[3].startswith("BLOCKED: tool 'plan_update' is available only in PLAN mode.")
    assert "Step 1: tool_search" in last.text and "tool.search" not in last.text
    assert "call `skill_load`" in last.text and "skill.load" not in last.text  # the relevant skills' advice


def test_a_call_without_its_command_is_not_judged_by_its_label(cli, gateway):
    gateway.script(call("terminal_send"), call("session_keys", mode="raw"), say("ok"))
    cli.execute("type something")
    assert [result.partition("\n")[0] for result in gateway.steps[-1].results] == [
        "[tool error] terminal_send: missing required param 'name'",
        "[tool error] session_keys: missing required param 'keys'",
    ]


def test_a_huge_result_loses_its_middle_and_is_saved_whole(cli, gateway, project):
    gateway.script(call("shell", command="seq 1 30000"))
    cli.execute("count")
    result = gateway.steps[1].results[0]
    assert result.startswith("1\n2\n") and "\n30000" in result and "\n15000\n" not in result
    (saved,) = (project / ".qorvane/outputs").iterdir()
    assert re.search(rf"\[middle cut: \d+ chars, \d+ lines omitted — full text {saved},", result)
    assert saved.read_text().split() == [str(n) for n in range(1, 30001)]


def test_live_rows_show_the_wait_and_leave_nothing_behind(repl, gateway, project):
    thinking, writing = threading.Event(), threading.Event()
    waiting = "until [ -e go ]; do sleep 0.05; done"
    gateway.script(
        calls(call("shell", command=waiting), hold=thinking),
        say("First line.\nSecond line.", pause=writing),
    )
    repl.enter("please wait for the file")
    repl.wait_for("Thinking…")
    thinking.set()
    repl.wait_for("Running…")
    repl.wait_for(waiting)
    (project / "go").touch()
    repl.wait_for("Writing…")
    repl.wait_for("Second line.")
    assert "First line." not in repl.text
    writing.set()
    repl.wait_for("First line.")
    repl.wait_for_prompt()
    assert not re.search("Thinking…|Running…|Writing…", repl.text)


def test_a_refused_call_ends_the_turn_and_the_thread_keeps_what_ran(repl, gateway, project):
    (project / "notes.txt").write_text("keep me")
    gateway.script(
        calls(call("write", path="w.txt", content="x"), call("shell", command="rm notes.txt"), call("ls")), say("ok")
    )
    repl.enter("tidy up")
    repl.wait_for("y delete")
    repl.answer("n")
    repl.wait_for("User denied approval — terminating task.")
    repl.wait_for_prompt()
    repl.enter("what happened?")
    wrote, refused, skipped = gateway.wait_for(2).results
    assert wrote.startswith("created ") and (project / "w.txt").exists()
    assert "User denied" in refused and (project / "notes.txt").exists()
    assert skipped == "[not executed: the user refused an earlier call of this step]"


def test_an_interrupt_in_the_last_step_ends_the_turn_as_interrupted(cli, gateway, project):
    gateway.script(call("shell", command="touch started; sleep 20"))
    process = cli.spawn("-e", "wait", "--max-loops", "1")
    eventually(lambda: (project / "started").exists())
    process.send_signal(signal.SIGINT)
    process.communicate(timeout=30)
    assert process.returncode == 130
    assert cli.journal_end()["reason"] == "interrupted"


def test_waiting_with_no_child_at_work_spends_the_step_budget(cli, gateway):
    gateway.always(call("await_spawns"))
    done = cli.execute("wait for them", "--max-loops", 3)
    assert done.returncode == 1 and len(gateway.steps) == 3
    assert cli.journal_end()["reason"] == "max_loops"


def test_the_write_cap_binds_the_reply_after_a_cut_off(cli, gateway, project):
    gateway.script(say("x" * 40, finish="length"), call("write", path="big.txt", content="line\n" * 500), "Stopped.")
    cli.execute("write a big file")
    assert "Write at most 400 lines per call" in gateway.steps[1].text
    assert "Rejected: 501 lines written in one write call, over the current 400-line cap." in gateway.steps[2].text
    assert not (project / "big.txt").exists()


def test_a_model_that_goes_round_in_circles_is_told_so_in_its_next_step(cli, gateway):
    repeats = [call("shell", command="echo same")] * 3
    failures = [call("shell", command=f"ls /nowhere-{n}") for n in range(3)]
    gateway.script(*repeats, *failures, say("I will stop."))
    assert cli.execute("keep at it").returncode == 0
    texts = [step.text for step in gateway.steps]
    repeated = "You have run `echo same` 3 times in a row with the same result."
    failed = "The last 3 commands all failed. Re-read the error output above and change strategy"
    assert [repeated in text for text in texts] == [False, False, False, True, False, False, False]
    assert [failed in text for text in texts] == [False] * 6 + [True]


def test_the_model_can_ask_what_the_policy_would_do_and_what_failed_without_running_anything(cli, gateway, project):
    (project / "keep.txt").write_text("keep me")
    gateway.script(
        call("shell", command="ls /nowhere-at-all"),
        calls(call("policy_check", command="rm keep.txt"), call("work_status"), call("diag_tool_failures", tool="shell")),
        say("Checked."),
    )
    assert cli.execute("look before you leap").returncode == 0
    verdict, work, failures = (json.JSONDecoder().raw_decode(result)[0] for result in gateway.steps[-1].results[-3:])
    assert verdict["command"]["action"] == "needs_approval" and verdict["command"]["always_asks"], verdict
    assert (project / "keep.txt").exists()
    assert work == {"active": False}
    assert [failure["command"] for failure in failures["failures"]] == ["ls /nowhere-at-all"], failures
