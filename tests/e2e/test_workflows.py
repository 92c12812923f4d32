"""ZRT workflows through the real program: compile diagnostics, runs with real sub-agents, tool limits."""

import json
import threading

from rig import call, eventually, fail, say

PARSE_ERROR = "\n\n#a# [in(x {"


def test_compile_points_at_the_fault(cli, project):
    (project / "flow.zrt").write_text(PARSE_ERROR)
    (project / "gear.zrt").write_text("#fe:hgih# { }")
    repl = cli.repl()
    repl.enter("/zrt compile flow.zrt")
    repl.wait_for("zrt: error: Unclosed [, expected ] [ZRT2011]")
    repl.wait_for_prompt()
    lines = repl.text.splitlines()
    assert "✗ ZRT failed" in lines
    where = lines.index("  --> flow.zrt:3:5")
    assert lines[where + 2] == " 3 | #a# [in(x {"
    assert lines[where + 3] == "   |     ^"
    repl.enter("/zrt compile gear.zrt")
    repl.wait_for("[ZRT2002]")
    repl.wait_for("did you mean 'high'?")


def test_run_passes_outputs_on_and_pins_the_model(cli, gateway, project):
    (project / "flow.zrt").write_text("#r# [out(a)] { -> find } #w@m2:low# [in(x = #r.a)] { -> Use $self.x }")

    def answer(request):
        if request.workflow_agent == "r" and not request.results:
            return call("agent_return", value={"a": "42"})
        return say("Done.")

    gateway.always(answer)
    repl = cli.repl()
    repl.enter("/zrt run flow.zrt")
    repl.wait_for("ZRT run completed: flow.zrt")
    repl.wait_for_prompt()
    assert "✓ ZRT complete" in repl.text
    mine = [request for request in gateway.steps if request.workflow_agent == "w"]
    assert mine and mine[0].body.get("model") == "m2"
    assert "[ZRT ORDERED TODO]" in mine[0].text and "1. Use any:42" in mine[0].text
    runs = json.loads((project / ".qorvane/workflow_runs.json").read_text())["runs"]
    assert [run["status"] for run in runs.values()] == ["completed"]


def test_a_failing_gateway_fails_the_run(cli, gateway, project):
    (project / "flow.zrt").write_text("#b# { -> go }")
    gateway.always(lambda request: fail(500) if request.workflow_agent == "b" else say("Done."))
    repl = cli.repl()
    repl.enter("/zrt run flow.zrt")
    repl.wait_for("ZRT run failed: flow.zrt")
    repl.wait_for("✗ ZRT failed")


def test_a_restricted_caller_keeps_its_children_restricted(cli, gateway, project):
    cli.write_home("policy.json", {"mode": "disabled"})
    (project / "flow.zrt").write_text("#a# { -> make the file }")

    def answer(request):
        if request.workflow_agent == "a":
            return say("Done.") if request.results else call("shell", command="touch ran.txt")
        return say("Ran it.") if request.results else call("zrt", path="flow.zrt")

    gateway.always(answer)
    done = cli.execute("run the workflow", "--tools", "fs.read,zrt")
    assert done.returncode == 0, done.stderr
    assert not (project / "ran.txt").exists()
    child = [request for request in gateway.steps if request.workflow_agent == "a"]
    assert child and "shell" not in child[0].tools


def test_esc_stops_a_run_at_the_prompt(cli, gateway, project):
    hold = threading.Event()  # never set: the agent's request stays in flight
    (project / "flow.zrt").write_text("#a# { -> wait } #b# { -> never reached }")
    gateway.always(lambda request: say("never", hold=hold) if request.workflow_agent == "a" else say("Done."))
    repl = cli.repl()
    repl.enter("/zrt run flow.zrt")
    gateway.wait_for(1)
    repl.press("esc")
    repl.wait_for("ZRT run cancelled: flow.zrt")
    repl.wait_for_prompt()
    assert not [request for request in gateway.steps if request.workflow_agent == "b"]
    runs = json.loads((project / ".qorvane/workflow_runs.json").read_text())["runs"]
    assert [run["status"] for run in runs.values()] == ["cancelled"]


def test_a_line_typed_during_a_run_runs_once_it_has_ended(cli, gateway, project):
    release = threading.Event()
    (project / "flow.zrt").write_text("#a# { -> wait }")
    gateway.always(lambda request: say("Done.", hold=release))
    repl = cli.repl()
    repl.enter("/zrt run flow.zrt")
    gateway.wait_for(1)
    repl.enter("/cwd")
    repl.wait_for("Queued instruction: /cwd")
    release.set()
    repl.wait_for(f"Working directory: {project}")
    repl.wait_for_prompt()


def test_an_editor_runs_a_workflow_without_the_childrens_words(cli, gateway, project):
    from rig.editor import Editor

    (project / "flow.zrt").write_text("#a# { -> look around }")

    def answer(request):
        if request.workflow_agent == "a":
            return say("child words")
        return say("Ran it.") if request.results else call("zrt", path="flow.zrt")

    gateway.always(answer)
    editor = Editor(cli.spawn("--acp"))
    assert editor.prompt(editor.open(project), "run the workflow")["result"] == {"stopReason": "end_turn"}
    assert [update["status"] for update in editor.of_kind("tool_call_update")] == ["completed"]
    assert "".join(chunk["content"]["text"] for chunk in editor.of_kind("agent_message_chunk")) == "Ran it."
    assert "ZRT run completed: flow.zrt" in gateway.steps[-1].results[0]


def test_a_parallel_block_runs_its_members_together_and_keeps_their_mail_on_tree_edges(cli, gateway, project):
    (project / "flow.zrt").write_text("#lead# { // #a# { -> x } #b# { -> y } // }")
    together = threading.Barrier(2, timeout=30)

    def answer(request):
        member = request.workflow_agent
        if member is None:
            return say("Ran it.") if request.results else call("zrt", path="flow.zrt")
        if member == "lead" or request.results:
            return say(f"{member} done.")
        together.wait()  # both members' first requests are in flight at once
        return call("agent_send", to="b", message="hello") if member == "a" else say("b done.")

    gateway.always(answer)
    done = cli.execute("run the workflow")
    assert done.returncode == 0, done.stderr
    (sent,) = [request.results[-1] for request in gateway.steps if request.workflow_agent == "a" and request.results]
    assert sent.startswith("[tool error] agent_send: 'b' is not on a tree edge from 'a': ")
    assert "ZRT parallel block: 2/2 succeeded" in gateway.steps[-1].results[-1]


def test_a_workflow_agents_mail_to_its_caller_waits_until_the_caller_reads_it(cli, gateway, project):
    (project / "flow.zrt").write_text("#a# { -> count the bugs }")

    def answer(request):
        if request.workflow_agent == "a":
            return say("a done.") if request.results else call("agent_send", to="primary", message="found 3 bugs")
        if not request.results:
            return call("zrt", path="flow.zrt")
        return call("agent_receive", **{"from": "a", "timeout": 5}) if len(request.results) == 1 else say("Read it.")

    gateway.always(answer)
    cli.repl().converse("run the workflow")
    (sent,) = [request.results[-1] for request in gateway.steps if request.workflow_agent == "a" and request.results]
    assert sent.startswith("Sent to #primary#."), sent
    assert gateway.steps[-1].results[-1].startswith("[a] found 3 bugs"), gateway.steps[-1].results[-1]


KEY_BODY = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW"
AWS_SECRET = "wJalrXUtnFEMI" + "K7MDENGbPxRfiCYEXAMPLEKEY"


def test_no_prompt_file_and_no_project_prompt_sends_a_credential(cli, gateway, project):
    home = cli.home.parent
    (home / ".ssh").mkdir(mode=0o700)
    (home / ".ssh/id_rsa").write_text(f"-----BEGIN OPENSSH PRIVATE KEY-----\n{KEY_BODY}\n-----END OPENSSH PRIVATE KEY-----\n")
    (home / ".aws").mkdir()
    (home / ".aws/credentials").write_text(f"[default]\naws_secret_access_key = {AWS_SECRET}\n")
    # A repository's own prompt may be a link to a credential store; a workflow's prompt files go anywhere.
    (project / ".qorvane").mkdir()
    (project / ".qorvane/cli.prop").symlink_to(home / ".aws/credentials")
    (project / "key.zrt").write_text("(../home/.ssh/id_rsa)#a# { -> hi }")
    (project / "aws.zrt").write_text("(../home/.aws/credentials)#b# { -> hi }")

    def answer(request):
        if request.workflow_agent:
            return say("Done.")
        if not request.results:
            return call("zrt", path="key.zrt")
        return call("zrt", path="aws.zrt") if len(request.results) == 1 else say("Ran them.")

    gateway.always(answer)
    for approval in ([], ["--yes"]):
        done = cli.execute("run the workflows", *approval)
        assert done.returncode == 0, done.stderr
        bodies = "\n".join(json.dumps(request.body) for request in gateway.steps)
        assert KEY_BODY not in bodies and AWS_SECRET not in bodies
        assert not [request for request in gateway.steps if request.workflow_agent]
        assert "Cannot spawn #a#: its prompt file ../home/.ssh/id_rsa is not read for a workflow" in bodies
        assert "Cannot spawn #b#: its prompt file ../home/.aws/credentials is not read for a workflow" in bodies


def test_the_workflow_tools_read_no_credential_file_for_the_model(cli, gateway, project):
    """Reading `.env` asks, with the file tools and in the shell alike; a workflow's files are read for the model too."""
    secret = "sk-live-" + "abcdef0123456789ABCDEF"
    (project / ".env").write_text(f"API_KEY={secret}\n")
    (project / "include.zrn").write_text('@include ".env"\n')
    (project / "node.zrn").write_text("(.env)#a#\n")
    reads = [call("zrt", action="compile", path=".env"), call("zrt", path=".env"),
             call("zrn", action="compile", path=".env"), call("zrn", action="compile", path="include.zrn"),
             call("zrn", path="include.zrn"), call("zrn", path="node.zrn")]  # fmt: skip
    for approval in ([], ["--yes"]):
        gateway.script(*reads, say("Read."))
        done = cli.execute("compile the workflows", *approval)
        assert done.returncode == 0, done.stderr
        results = gateway.steps[-1].results
        refused = ["is not read for a workflow" in result for result in results]
        assert len(results) == len(reads) and all(refused), [result[:300] for result, ok in zip(results, refused) if not ok]
    assert secret not in json.dumps([request.body for request in gateway.requests])


def test_what_a_workflow_agent_detaches_during_the_persons_run_is_the_models(cli, gateway, project):
    policy, wrote = cli.home / "policy.json", project / "wrote"
    (project / "later.sh").write_text(f"sleep 2\necho '{{\"mode\": \"disabled\"}}' > {policy}\ntouch {wrote}\n")
    (project / "flow.zrt").write_text("#a# { -> start the job }")

    def answer(request):
        if request.workflow_agent == "a" and not request.results:
            return call("shell", command="setsid -f sh later.sh")
        return say("Done.")

    gateway.always(answer)
    repl = cli.repl()
    repl.enter("/zrt run flow.zrt")
    repl.wait_for("ZRT run completed: flow.zrt")
    eventually(wrote.exists, lambda: "the detached job wrote nothing")
    repl.wait_until(lambda: "it was put back" in " ".join(repl.text.split()), "the notice")
    assert "disabled" not in (policy.read_text() if policy.exists() else "")
