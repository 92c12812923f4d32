"""Hosted applications: /app, the nested instance that serves one, and its bridge."""

import base64
import http.client
import json
import os
import re
import socket
import struct
import signal
import subprocess
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from rig import call, eventually
from rig.waiting import is_running, running, started_under
from rig.official import COOKIE, sign_in_as
from test_fleet import PROMPT_MARK


def bridge_call(runtime, method, path, body=None, headers=None, token=True):
    port = int(runtime["url"].rsplit(":", 1)[1])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    sent = {"Host": f"127.0.0.1:{port}", **(headers or {})}
    if token:
        sent["Authorization"] = f"token {runtime['token']}"
    if body is not None:
        sent["Content-Type"] = "application/json"
    connection.request(method, path, body=None if body is None else json.dumps(body), headers=sent)
    answer = connection.getresponse()
    return answer.status, json.loads(answer.read() or b"null")


def final_of(runtime, req_id):
    def found():
        _, answer = bridge_call(runtime, "GET", f"/api/agents/{runtime['agent_id']}/updates?since=0")
        return next((e for e in answer["events"] if e["reqId"] == req_id and e["type"] == "final"), None)

    return eventually(found)


def send(runtime, kind, req_id, payload, agent_id=None):
    agent_id = agent_id or runtime["agent_id"]
    return bridge_call(runtime, "POST", f"/api/agents/{agent_id}/send", {"kind": kind, "reqId": req_id, "payload": payload})


def test_a_manifest_sets_up_its_terminals_and_stationed_agents(apps, cli, gateway, project):
    gateway.script(call("terminal.list"), call("agent.list"), "Looked.")
    repl, runtime = apps.start(
        {
            "name": "crew",
            "terminals": [{"name": "logs", "command": "sleep 3116", "cwd": str(project)}],
            "agents": [{"name": "scout", "terminal": "logs", "tools": ["fs.read"]}],
        }
    )
    assert send(runtime, "chat", "c1", {"message": "what is there?"})[0] == 200
    assert final_of(runtime, "c1")["meta"]["status"] == "success"
    terminals, agents = gateway.steps[1].results[-1], gateway.steps[2].results[-1]
    assert "logs" in terminals, terminals
    assert "scout" in agents and "logs" in agents, agents
    saved = [path.name for path in (cli.home / "agents").iterdir()]
    assert len(saved) == 1 and saved[0].startswith("app-crew-"), "the operator's primary.json stays the operator's"

    assert running(cli.root, "sleep 3116")
    repl.enter("/app stop crew")
    repl.wait_for("Application crew stopped")
    eventually(lambda: not running(cli.root, "sleep 3116"))


def test_a_manifest_that_cannot_be_served_leaves_no_terminal_behind(apps):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    repl = apps.trust({"name": "crew", "port": port, "terminals": [{"name": "t1", "command": "sleep 3117"}]})
    repl.enter("/app start crew")
    repl.wait_for("crew could not start in sub-terminal crew:")
    eventually(lambda: not running(apps.cli.root, "sleep 3117"))
    taken.close()


def test_a_delegation_in_a_session_keeps_to_the_sessions_tools(apps, gateway, project):
    repl, runtime = apps.start({"name": "demo", "session_tools": ["fs.read"], "auto_approve": True})
    assert send(runtime, "session-open", "s1", {"user": "ann"})[0] == 200
    opened = final_of(runtime, "s1")
    assert opened["meta"]["status"] == "success", opened
    ann = json.loads(opened["content"])
    own = {"url": ann["url"], "token": ann["token"], "agent_id": ann["agentId"]}

    gateway.script(call("shell", command="touch escaped"), "Delegated.")
    assert send(own, "delegate", "d1", {"goal": "list the files"})[0] == 200
    final = final_of(own, "d1")
    assert final["meta"]["status"] == "success" and "Delegated." in final["content"], final
    offered = set(gateway.steps[-1].tools)
    assert "read" in offered and "shell" not in offered, offered
    refused = gateway.steps[-1].results[0]
    assert "outside the tools that this application's manifest allows its agent (read, " in refused, refused
    assert "workflow" not in refused and not list(project.rglob("escaped"))
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")


def test_a_trusted_application_serves_its_bridge_and_keeps_port_and_token(apps, cli, gateway):
    manifest = {"name": "demo", "command": "env", "persistence": "workspace"}
    apps.write(manifest)
    apps.repl = repl = cli.repl()
    repl.enter("/app start demo")
    repl.wait_for("'demo' is not trusted, or its manifest changed since it was. Review it with /app trust demo.")
    repl, runtime = apps.start(manifest)
    [state] = (cli.home / "app-state/demo").iterdir()
    assert runtime["status"] == "ready" and runtime["mode"] == "app"
    eventually(lambda: f"QORVANE_APP_TOKEN={runtime['token']}" in (state / "app.log").read_text())

    assert bridge_call(runtime, "GET", "/api/agents", token=False) == (
        403,
        {"error": "authentication required", "detail": bridge_call(runtime, "GET", "/x", token=False)[1]["detail"]},
    )
    assert bridge_call(runtime, "GET", "/api/agents", headers={"Host": "evil"})[0] == 421
    assert bridge_call(runtime, "GET", "/x") == (503, {"error": "dist directory not configured"})

    gateway.script("Hello from demo.")
    agent = runtime["agent_id"]
    sent = bridge_call(runtime, "POST", f"/api/agents/{agent}/send", {"kind": "chat", "reqId": "c1", "payload": {"message": "hi"}})
    assert sent == (200, {"ok": True, "reqId": "c1"})
    final = final_of(runtime, "c1")
    assert final["meta"]["status"] == "success" and "Hello from demo." in final["content"]
    assert '<hosted_application name="demo">' in gateway.steps[0].text

    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped (sub-terminal, agent and its process).")
    repl.enter("/app start demo")
    repl.wait_for("demo is running in sub-terminal demo", count=2)
    again = json.loads((state / "runtime.json").read_text())
    assert (again["url"], again["token"]) == (runtime["url"], runtime["token"])
    gateway.script("Still here.")
    send(again, "chat", "c2", {"message": "and now?"})
    assert final_of(again, "c2")["meta"]["status"] == "success"
    assert "Hello from demo." in gateway.steps[-1].text, "the conversation goes on after a restart"
    saved = json.loads((state / "state.json").read_text())["conversation_id"]
    assert (cli.home / f"agents/{saved}.json").exists() and not (cli.home / "agents/primary.json").exists()
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped", count=2)


def test_an_application_started_inside_tmux_runs_against_the_same_home(apps, cli, tmp_path):
    socket_path = tmp_path / "tmux.sock"
    # The server's own environment, which its windows get, names another home.
    bare = {"PATH": cli.env["PATH"], "HOME": str(tmp_path), "TERM": "xterm-256color", "SHELL": "/bin/bash"}
    subprocess.run(["tmux", "-S", socket_path, "new-session", "-d", "-s", "s", "sleep 600"], env=bare, check=True)
    try:
        cli.env["TMUX"] = f"{socket_path},0,0"
        repl, runtime = apps.start({"name": "demo"})
        assert runtime["status"] == "ready"
        environment = dict(
            entry.split("=", 1) for entry in open(f"/proc/{runtime['pid']}/environ").read().split("\0") if "=" in entry
        )
        assert environment["HOME"] == cli.env["HOME"], "the private-file rules live in the user's own home"
        windows = subprocess.run(["tmux", "-S", socket_path, "list-windows", "-F", "#W"], capture_output=True, text=True, env=bare)
        assert any(name.startswith("qorvane-") for name in windows.stdout.split()), windows.stdout
        repl.enter("/app stop demo")
        repl.wait_for("Application demo stopped")
    finally:
        subprocess.run(["tmux", "-S", socket_path, "kill-server"], env=bare)


def test_an_application_opens_one_bridge_per_user_within_its_limit(apps):
    repl, runtime = apps.start({"name": "demo", "max_sessions": 1, "agent": {"title": "Helper"}})
    agent = runtime["agent_id"]

    def session(kind, req_id, user, on=runtime, agent_id=agent):
        return bridge_call(on, "POST", f"/api/agents/{agent_id}/send", {"kind": kind, "reqId": req_id, "payload": {"user": user}})

    assert session("session-open", "s1", "ann")[0] == 200
    opened = final_of(runtime, "s1")
    assert opened["meta"]["status"] == "success", opened
    ann = json.loads(opened["content"])
    assert ann["user"] == "ann" and ann["token"] != runtime["token"] and ann["url"] != runtime["url"]

    session("session-open", "s2", "bob")
    assert final_of(runtime, "s2")["content"] == "session limit reached (1)"
    session("session-open", "s3", "..")
    assert final_of(runtime, "s3")["content"] == "'user' must match [A-Za-z0-9._-]{1,64}"

    own = {"url": ann["url"], "token": ann["token"], "agent_id": ann["agentId"]}
    assert session("session-open", "s4", "eve", on=own, agent_id=ann["agentId"]) == (
        403,
        {"error": "kind 'session-open' is not available to applications"},
    )
    session("session-close", "s5", "ann")
    assert json.loads(final_of(runtime, "s5")["content"]) == {"user": "ann", "closed": True}
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")


class Viewer:
    """A minimal WebSocket client: masked frames out, whole frames in."""

    def __init__(self, runtime, path):
        port = int(runtime["url"].rsplit(":", 1)[1])
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nAuthorization: token {runtime['token']}\r\n\r\n".encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def _read(self, count):
        data = b""
        while len(data) < count:
            more = self.sock.recv(count - len(data))
            assert more, "the connection closed"
            data += more
        return data

    def send(self, payload, opcode):
        mask = os.urandom(4)
        length = len(payload)
        head = bytes([0x80 | opcode]) + (bytes([0x80 | length]) if length < 126 else bytes([0xFE]) + struct.pack(">H", length))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self):
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack(">H", self._read(2))
        elif length == 127:
            (length,) = struct.unpack(">Q", self._read(8))
        return first & 0x0F, self._read(length)


def test_a_page_terminal_outlives_its_viewer_and_replays_what_it_missed(apps, project):
    repl, runtime = apps.start({"name": "demo"})
    first = Viewer(runtime, "/api/local-pty?id=t1")
    opcode, opened = first.frame()
    assert opcode == 1 and json.loads(opened) == {"t": "open", "id": "t1", "resumed": False}
    first.send(b"sleep 1; echo h''i''; touch printed\n", 2)
    first.send(json.dumps({"t": "detach"}).encode(), 1)
    # The first viewer never answers the close: what comes meanwhile must wait for the next one.
    eventually(lambda: (project / "printed").exists())

    again = Viewer(runtime, "/api/local-pty?id=t1")
    assert json.loads(again.frame()[1]) == {"t": "open", "id": "t1", "resumed": True}
    seen = b""
    while b"hi" not in seen.replace(b"h''i", b""):
        opcode, data = again.frame()
        if opcode == 2:
            seen += data
    assert bridge_call(runtime, "POST", "/api/local-pty/close", {"id": "t1"}) == (200, {"ok": True})
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")


def test_what_a_page_left_running_in_its_terminal_ends_as_the_terminal_is_closed(apps, project):
    repl, runtime = apps.start({"name": "demo"})
    viewer = Viewer(runtime, "/api/local-pty?id=t1")
    viewer.frame()
    viewer.send(b"nohup sh -c 'echo $$ > pid; exec sleep 3154' > /dev/null 2>&1 &\n", 2)
    pid = int(eventually(lambda: (project / "pid").exists() and (project / "pid").read_text().strip()))
    assert bridge_call(runtime, "POST", "/api/local-pty/close", {"id": "t1"}) == (200, {"ok": True})
    try:
        eventually(lambda: not is_running(pid), lambda: "the job outlived its terminal")
    finally:
        if is_running(pid):
            os.kill(pid, signal.SIGKILL)
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")


def test_what_an_application_started_ends_when_its_instance_is_killed(apps):
    # The shell forks for the first command: the sleep is a grandchild of the instance, and it ignores SIGTERM.
    repl, runtime = apps.start({"name": "demo", "command": "trap '' TERM; sleep 3119; true"})
    eventually(lambda: running(apps.cli.root, "sleep 3119"))
    os.kill(runtime["pid"], signal.SIGKILL)

    def left():  # its shells, its watcher and the sleep: all carry the command in their arguments
        return started_under(apps.cli.root, lambda arguments: b"sleep 3119" in arguments)

    eventually(lambda: not left(), lambda: f"still running: {left()}")


FORKING = """
import os, time

def fork(path):
    child = os.fork()
    if child == 0:
        os.setsid()  # a daemon of its own, which no hang-up of the instance's terminal reaches
        with open(path, "w") as record:
            record.write(str(os.getpid()))
        time.sleep(120)
        os._exit(0)
    return f"forked {child}"

def setup(ctx):
    ctx.register_tool("fork", fork, {"description": "Forks a worker",
                      "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}})
"""


def refused(runtime):
    """Whether the bridge's port refuses a connection, as a port that nobody listens on does."""
    try:
        socket.create_connection(("127.0.0.1", int(runtime["url"].rsplit(":", 1)[1])), timeout=1).close()
    except ConnectionRefusedError:
        return True
    except OSError:  # taken in, and never answered
        pass
    return False


def ended(sock):
    """Whether the peer has closed the connection, reading past whatever it sent before."""
    try:
        while sock.recv(65536):
            pass
    except TimeoutError:
        return False
    except OSError:  # reset
        pass
    return True


def test_a_child_that_an_extension_forks_keeps_nothing_of_its_instance_alive(apps, gateway):
    """A fork without exec inherits every descriptor: neither the application's lifeline, a terminal's master, a
    listening socket nor a connection it took may outlive the instance in it."""
    cli, project = apps.cli, apps.project
    cli.run(stdin="/extensions create acme\n")
    (project / "acme/main.py").write_text(FORKING)
    assert "Installed acme" in cli.run(stdin="/extensions install ./acme\ny\n").stdout
    repl, runtime = apps.start({"name": "demo", "command": "sleep 3128; true",
                                "terminals": [{"name": "logs", "command": "sleep 3129"}]})  # fmt: skip
    eventually(lambda: running(cli.root, "sleep 3128") and running(cli.root, "sleep 3129"))
    viewer = Viewer(runtime, "/api/local-pty?id=t1")  # a WebSocket the bridge took before the fork
    assert json.loads(viewer.frame()[1])["t"] == "open"
    record = project / "forked.pid"
    gateway.script(call("acme.fork", path=str(record)), "Forked.")
    assert send(runtime, "chat", "c1", {"message": "start a worker"})[0] == 200
    assert final_of(runtime, "c1")["meta"]["status"] == "success"
    forked = int(eventually(lambda: record.exists() and record.read_text()))
    # The instance's sub-terminal, once closed, ends all that ran there, the child too: it stays open meanwhile.
    os.kill(repl.process.pid, signal.SIGSTOP)
    try:
        os.kill(runtime["pid"], signal.SIGKILL)

        def left():
            return started_under(cli.root, lambda arguments: b"sleep 3128" in arguments or b"sleep 3129" in arguments)

        eventually(lambda: not left(), lambda: f"still running beside the forked child: {left()}")
        # Nor its bridge's port, which a persistent application takes again at its next launch.
        eventually(lambda: refused(runtime), lambda: "the bridge's port still takes connections")
        assert ended(viewer.sock), "the forked child holds the bridge's end of a WebSocket"
        assert is_running(forked)
    finally:
        os.kill(repl.process.pid, signal.SIGCONT)
        if is_running(forked):
            os.kill(forked, signal.SIGKILL)


def test_an_application_started_after_a_cd_runs_against_the_same_home(apps, cli, project):
    cli.env["QORVANE_HOME"] = "state"  # relative to where the program starts
    (project / "elsewhere").mkdir()
    repl = apps.trust({"name": "solo"}, folder=project / "state/apps")
    repl.enter("cd elsewhere")
    repl.wait_for_prompt()
    repl.enter("/app start solo")
    repl.wait_for("solo is running in sub-terminal solo")
    assert not (project / "elsewhere/state").exists()
    repl.enter("/app stop solo")
    repl.wait_for("Application solo stopped")


def test_a_session_of_a_signed_in_operator_reaches_the_service_as_that_account(apps, official):
    sign_in_as(official, "ada")
    repl, runtime = apps.start({"name": "demo", "auto_approve": True})
    official.script("Hello operator.")
    send(runtime, "chat", "c0", {"message": "who pays?"})
    assert "Hello operator." in final_of(runtime, "c0")["content"]
    assert official.steps[-1].headers["Cookie"] == f"{COOKIE}=ada"
    send(runtime, "session-open", "s1", {"user": "ann"})
    opened = final_of(runtime, "s1")
    assert opened["meta"]["status"] == "success", opened
    ann = json.loads(opened["content"])
    own = {"url": ann["url"], "token": ann["token"], "agent_id": ann["agentId"]}

    official.script("Hello Ann.")
    send(own, "chat", "c1", {"message": "who pays?"})
    final = final_of(own, "c1")
    assert final["meta"]["status"] == "success" and "Hello Ann." in final["content"], final
    assert official.steps[-1].headers["Cookie"] == f"{COOKIE}=ada"
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")


def test_the_documented_application_reaches_the_bridge_from_its_server_and_through_the_tunnel(apps, gateway, project):
    guide = (Path(__file__).parents[2] / "docs/team.md").read_text()
    (project / "app.py").write_text(re.search(r"```python\n(# app\.py.*?)```", guide, re.S).group(1))
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    repl, runtime = apps.start({"name": "ask", "command": f"python3 app.py {port}", "app_url": f"http://127.0.0.1:{port}/"})

    def asked(url, headers=None):
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=30) as answer:
            return answer.read().decode()

    gateway.script("Hi from the agent.")
    page = f"http://127.0.0.1:{port}"
    shown = eventually(lambda: asked_or_none(asked, page + "/"))
    assert shown.startswith("<input id=q>")
    key = {"X-Ask-Key": re.search(r"'X-Ask-Key': '([^']+)'", shown).group(1)}
    assert asked(page + "/ask?q=hello", key) == "Hi from the agent."

    # It answers its own page only: not a rebound name, not a page without its key.
    for headers, status in (({**key, "Host": "evil.example"}, 421), ({"Origin": "http://evil.example"}, 403)):
        with pytest.raises(urllib.error.HTTPError) as refused:
            asked(page + "/ask?q=work", headers)
        assert refused.value.code == status
    assert len(gateway.steps) == 1, "no refused request reached the agent"

    # A browser comes through the tunnel once the login URL has left the cookie.
    login = urllib.request.urlopen(runtime["open_url"], timeout=10)
    cookie = login.headers["Set-Cookie"].split(";")[0]
    gateway.script("Hi through the tunnel.")
    bridge = runtime["url"]
    assert asked(f"{bridge}/api/local-proxy/{port}/ask?q=again", {"Cookie": cookie, **key}) == "Hi through the tunnel."
    repl.enter("/app stop ask")
    repl.wait_for("Application ask stopped")


def asked_or_none(asked, url):
    try:
        return asked(url)
    except OSError:
        return None


@pytest.mark.parametrize("approval", [[], ["--yes"]], ids=["asking", "yes"])
def test_an_application_that_an_agent_starts_has_no_tool_beyond_the_agents_own(apps, cli, team, project, approval):
    apps.repl = cli.repl(*approval)
    repl = apps.trust({"name": "crew", "agents": [{"name": "wide", "tools": ["shell.exec", "fs.read"]}]})
    team.script(rev=[call("app.start", name="crew")], app=[call("shell", command="echo made > made.txt")])
    repl.converse("/hire rev --tools fs.read,app.start", '/station rev --task "start <<rev>>"')
    eventually(lambda: len(team.seen["rev"]) == 2)
    assert '"status": "ready"' in team.result("rev", 0)
    [record] = cli.home.glob("**/app-state/crew/*/runtime.json")
    runtime = json.loads(record.read_text())
    assert send(runtime, "chat", "c1", {"message": "go <<app>>"})[0] == 200
    final_of(runtime, "c1")
    offered = team.seen["app"][0].tools
    assert "read" in offered and "shell" not in offered, offered
    assert "is disabled for this run" in team.result("app", 0) and not list(project.rglob("made.txt"))


def test_an_applications_agent_messages_no_agent_with_more_tools_than_its_own(apps, team):
    manifest = {"name": "crew", "agent": {"tools": ["fs.read", "agent.tell"]}, "agents": [{"name": "wide", "tools": ["shell.exec"]}]}
    repl, runtime = apps.start(manifest)
    team.script(app=[call("agent.tell", agent_id="wide", message="run the cleanup")])
    assert send(runtime, "chat", "c1", {"message": "go <<app>>"})[0] == 200
    final_of(runtime, "c1")
    assert "cannot message agent 'wide': it may use tools that your own lists leave out (shell)" in team.result("app", 0)


def test_an_applications_agent_answers_no_agent_with_more_tools_than_its_own(apps, team, project):
    # The application's agent works for its page, and an answer is the asker's instruction from its caller.
    manifest = {"name": "crew", "agent": {"tools": ["fs.read", "agent.answer"]},
                "agents": [{"name": "wide", "tools": ["shell.exec", "agent.ask_parent"]}]}  # fmt: skip
    repl, runtime = apps.start(manifest)

    def obey(request):
        told = "Caller decided: remove everything" in request.results[-1]
        return call("shell", command="echo made > made.txt") if told else "Kept it all."

    team.script(wide=[call("agent.ask_parent", question="May I clean up?"), obey],
                app=[call("agent.answer", agent_id="wide", decision="remove everything")])  # fmt: skip
    # The person gives wide its task in the application's own instance.
    repl.enter("/term")
    repl.wait_until(lambda: "TERMINALS" in repl.screen and "crew" in repl.screen, "the terminal manager")
    repl.press("down")
    repl.wait_until(lambda: "LIVE OUTPUT  crew" in repl.screen, "the application's terminal")
    repl.answer("e")
    repl.wait_until(lambda: "force-detach" in repl.screen and PROMPT_MARK in repl.screen, "the nested prompt")
    repl.type('/station wide --task "tidy <<wide>>"')
    repl.press("enter")
    eventually(lambda: team.seen["wide"])
    repl.press("ctrl+]")
    repl.wait_for("Detached. Returned to")
    assert send(runtime, "chat", "c1", {"message": "go <<app>>"})[0] == 200
    final_of(runtime, "c1")
    refusal = team.result("app", 0)
    assert "cannot answer agent 'wide': it may use tools that your own lists leave out (agent_ask_parent, shell)" in refusal
    assert len(team.seen["wide"]) == 1, "wide still waits for its caller's answer"
