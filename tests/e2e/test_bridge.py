"""The web bridge of a hosted application, driven over loopback as the web product drives it."""

import base64
import gzip
import http.client
import json
import os
import urllib.parse

import pytest
from conftest import Apps
from rig import Gateway, Program, call, eventually
from rig.site import Handler, Loopback
from test_apps import Viewer, bridge_call, final_of, running, send


class Upstream(Handler):
    """A search engine, and a page server that shows what reached it."""

    def do_GET(self):
        if self.path.startswith("/search"):
            found = {"results": [{"title": "Guide", "url": "https://example.com/guide", "snippet": "How to"}]}
            return self.send(json.dumps(found), headers={"Content-Type": "application/json"})
        seen = {"path": self.path, "cookie": self.headers.get("Cookie"), "authorization": self.headers.get("Authorization")}
        body = gzip.compress(json.dumps(seen).encode())
        self.send_response(200)
        for name, value in [("Content-Encoding", "gzip"), ("Set-Cookie", "page=1"), ("Set-Cookie", "tab=2"), ("Content-Length", str(len(body)))]:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Hosted:
    """One application started for the whole module, its bridge and what stands behind it."""

    def __init__(self, root):
        self.gateway = Gateway()
        self.upstream = Loopback(Upstream)
        self.cli = Program(root, self.gateway.url)
        self.project = self.cli.project
        self.cli.write_home(
            "search_engines.json", {"chain": ["here"], "engines": {"here": {"kind": "json", "url": self.upstream.url + "/search?q={query}"}}}
        )
        self.repl, self.runtime = Apps(self.cli, self.project).start(
            {"name": "demo", "terminals": [{"name": "logs", "command": "sleep 3131"}]}
        )

    def call(self, method, path, body=None, **options):
        return bridge_call(self.runtime, method, path, body, **options)

    def events(self, req_id):
        _, answer = self.call("GET", f"/api/agents/{self.runtime['agent_id']}/updates?since=0")
        return [event for event in answer["events"] if event["reqId"] == req_id]

    def wait_for_event(self, req_id, kind):
        return eventually(lambda: next((e for e in self.events(req_id) if e["type"] == kind), None))

    def request(self, kind, req_id, payload):
        """Sends a request and returns its final event."""
        assert send(self.runtime, kind, req_id, payload) == (200, {"ok": True, "reqId": req_id})
        return final_of(self.runtime, req_id)

    def raw(self, method, path, body=b"", headers=None):
        """A request with nothing added: the status, the headers and the body."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request(method, path, body=body, headers={"Host": f"127.0.0.1:{self.port}", **(headers or {})})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()

    @property
    def port(self):
        return int(self.runtime["url"].rsplit(":", 1)[1])

    def close(self):
        self.repl.enter("/app stop demo")
        self.repl.wait_for("Application demo stopped")
        self.cli.close()
        self.upstream.close()
        self.gateway.close()
        assert not self.gateway.faults


# The tests of this module share one application: on workers of their own they would each start one.
pytestmark = pytest.mark.xdist_group("bridge")


@pytest.fixture(scope="module")
def hosted(tmp_path_factory):
    served = Hosted(tmp_path_factory.mktemp("bridge").resolve())
    yield served
    served.close()


def test_the_bridge_checks_who_asks_and_how(hosted):
    token = urllib.parse.quote(hosted.runtime["token"])
    status, headers, _ = hosted.raw("GET", f"/api/agents?token={token}")
    cookie = headers["Set-Cookie"]
    assert status == 200 and cookie.startswith(f"qorvane_ombrel_token={hosted.runtime['token']};"), cookie
    status, _, body = hosted.raw("GET", "/api/agents", headers={"Cookie": cookie.split(";")[0]})
    assert status == 200 and json.loads(body)[0]["id"] == hosted.runtime["agent_id"], "the cookie alone opens the bridge"
    status, _, _ = hosted.raw("GET", "/api/agents", headers={"Cookie": "qorvane_ombrel_token=guess"})
    assert status == 403

    auth = {"Authorization": f"token {hosted.runtime['token']}"}
    status, _, body = hosted.raw("POST", "/api/local-fs/write", b'{"path": "plain.txt"}', {**auth, "Content-Type": "text/plain"})
    assert (status, json.loads(body)) == (415, {"error": "Content-Type must be application/json"})
    assert not (hosted.project / "plain.txt").exists()


def test_a_remote_command_waits_for_approval_and_reports_its_run(hosted):
    assert hosted.request("query", "q0", {"what": "cwd"})["meta"]["data"] == str(hosted.project)

    assert send(hosted.runtime, "exec", "r1", {"command": "echo a; exit 3"})[0] == 200
    asked = hosted.wait_for_event("r1", "needs-approval")
    assert asked["meta"]["command"] == "echo a; exit 3" and asked["meta"]["targetReqId"] == "r1", asked
    answered = hosted.request("approval-response", "r1-yes", {"targetReqId": "r1", "decision": "approve"})
    assert answered["meta"]["status"] == "success", answered
    final = final_of(hosted.runtime, "r1")
    assert (final["meta"]["status"], final["content"]) == ("fail", "exit=3"), final
    events = hosted.events("r1")
    assert [e["type"] for e in events] == ["needs-approval", "cmd-start", "stdout", "cmd-end", "final"], events
    assert events[2]["content"].strip() == "a" and events[3]["meta"]["exitCode"] == 3, events

    assert send(hosted.runtime, "exec", "r2", {"command": "echo a; exit 3"})[0] == 200
    hosted.wait_for_event("r2", "needs-approval")
    hosted.request("approval-response", "r2-mod", {"targetReqId": "r2", "decision": "modify"})
    final = final_of(hosted.runtime, "r2")
    assert (final["meta"]["status"], final["content"]) == ("aborted", "User modify: echo a; exit 3"), final
    assert "cmd-start" not in [e["type"] for e in hosted.events("r2")]


def test_updates_are_read_from_a_sequence_number_and_ids_are_made_distinct(hosted):
    updates = f"/api/agents/{hosted.runtime['agent_id']}/updates"
    seq = hosted.call("GET", f"{updates}?since=0")[1]["seq"]
    sent = [hosted.call("POST", f"/api/agents/{hosted.runtime['agent_id']}/send", {"kind": "query", "payload": {"what": "cwd"}}) for _ in range(5)]
    ids = [answer["reqId"] for status, answer in sent if status == 200]
    assert len(set(ids)) == 5 and all(each.startswith("local-") for each in ids), ids

    def newer():
        events = hosted.call("GET", f"{updates}?since={seq}")[1]["events"]
        return events if len(events) >= 5 else None

    assert sorted(event["reqId"] for event in eventually(newer)) == sorted(ids), "only what came after"
    assert hosted.call("GET", f"{updates}?since=later") == (400, {"error": "'since' must be a whole number"})
    assert hosted.call("GET", "/api/agents/someone-else/updates?since=0") == (404, {"error": "unknown agent"})


@pytest.mark.parametrize(
    "name, status, content",
    [
        ("TERM0", "fail", "term0 (primary) cannot be closed remotely"),
        ("nothing", "fail", "no sub-terminal named 'nothing'"),
        ("logs", "success", "logs"),
    ],
)
def test_a_remote_request_closes_a_named_sub_terminal_only(hosted, name, status, content):
    final = hosted.request("term-close", f"close-{name}", {"name": name})
    assert (final["meta"]["status"], final["content"]) == (status, content)
    if name == "logs":
        eventually(lambda: not running("sleep 3131"))
    assert hosted.call("GET", "/api/agents")[0] == 200, "the instance goes on serving"


def test_no_remote_request_opens_a_shell_or_a_new_terminal(hosted):
    opened = hosted.request("term-open", "t1", {"command": "bash"})
    assert (opened["meta"]["status"], opened["content"]) == ("fail", "Remote terminal relay is unavailable in local companion mode")
    made = hosted.request("term-new", "t2", {"name": "extra"})
    assert (made["meta"]["status"], made["content"]) == ("fail", "term-new must target the primary CLI (depth 0)")


def test_a_full_queue_refuses_the_next_task_but_takes_an_abort(hosted):
    ids = [f"busy{n}" for n in range(24)]
    for req_id in ids:
        assert send(hosted.runtime, "exec", req_id, {"command": "true"})[0] == 200
    assert send(hosted.runtime, "exec", "busy24", {"command": "true"}) == (429, {"error": "local runtime is busy"})

    hosted.wait_for_event("busy0", "needs-approval")
    aborted = hosted.request("abort", "stop0", {"targetReqId": "busy0"})
    assert aborted["meta"]["status"] == "success", aborted
    assert final_of(hosted.runtime, "busy0")["meta"]["status"] == "aborted"

    def drained():  # each one that asks is refused, until none is left
        for req_id in ids:
            kinds = [e["type"] for e in hosted.events(req_id)]
            if "needs-approval" in kinds and "final" not in kinds:
                send(hosted.runtime, "approval-response", f"{req_id}-no", {"targetReqId": req_id, "decision": "reject"})
        return all(any(e["type"] == "final" for e in hosted.events(req_id)) for req_id in ids)

    eventually(drained)
    assert send(hosted.runtime, "query", "after", {"what": "cwd"})[0] == 200, "the slots are free again"


def test_the_workspace_files_are_read_and_written_within_the_root(hosted):
    content = base64.b64encode("héllo\n".encode()).decode()
    assert hosted.call("POST", "/api/local-fs/write", {"path": "doc.txt", "contentBase64": content}) == (200, {"ok": True})
    status, read = hosted.call("GET", "/api/local-fs/read?path=doc.txt")
    assert status == 200 and base64.b64decode(read["contentBase64"]) == "héllo\n".encode()
    listed = hosted.call("GET", "/api/local-fs/list?path=")[1]["entries"]
    assert "doc.txt" in [e["name"] for e in listed]

    (hosted.project / "doc.txt").write_text("changed by hand\n")
    status, refused = hosted.call("POST", "/api/local-fs/write", {"path": "doc.txt", "content": "stale"})
    assert status == 409 and refused["error"].startswith("Blocked by cross-writer coordination: "), refused
    assert (hosted.project / "doc.txt").read_text() == "changed by hand\n"

    for asked in ("../outside.txt", str(hosted.project.parent / "outside.txt")):
        assert hosted.call("POST", "/api/local-fs/write", {"path": asked, "content": "x"}) == (
            400,
            {"error": "path outside local workspace root"},
        )
    assert not (hosted.project.parent / "outside.txt").exists()


def exec_stream(hosted, body):
    """Starts a command through the page's exec stream; yields its frames as they come."""
    connection = http.client.HTTPConnection("127.0.0.1", hosted.port, timeout=30)
    headers = {"Host": f"127.0.0.1:{hosted.port}", "Authorization": f"token {hosted.runtime['token']}", "Content-Type": "application/json"}
    connection.request("POST", "/api/local-exec", body=json.dumps(body), headers=headers)
    answer = connection.getresponse()
    assert answer.status == 200 and answer.headers["Content-Type"].startswith("text/event-stream")
    while line := answer.readline():
        if line.startswith(b"data: "):
            yield json.loads(line[6:])


def exec_frames(hosted, body, approve=True):
    """Runs a command through the page's exec stream, answering its approval; returns its frames."""
    frames = []
    for frame in exec_stream(hosted, body):
        frames.append(frame)
        if frame["t"] == "approval":
            decision = {"reqId": body["reqId"], "decision": "approve" if approve else "reject"}
            assert hosted.call("POST", "/api/local-exec/approval", decision) == (200, {"ok": True})
        if frame["t"] == "final":
            break
    return frames


def test_the_page_exec_stream_caps_what_a_command_prints(hosted):
    frames = exec_frames(hosted, {"reqId": "x1", "cmd": "head -c 300000 /dev/zero | tr '\\0' x; exit 2"})
    assert [f["t"] for f in frames[:2]] == ["approval", "start"], frames[:2]
    printed = "".join(f["data"] for f in frames if f["t"] == "out")
    mark = "\n…[output truncated]…\n"
    assert printed.count(mark) == 1 and printed.endswith(mark)
    assert printed[: -len(mark)] == "x" * 262144
    assert frames[-1] == {"t": "final", "status": "fail", "exitCode": 2}

    refused = exec_frames(hosted, {"reqId": "x2", "cmd": "touch refused"}, approve=False)
    assert refused[-1] == {"t": "final", "status": "aborted", "error": "User denied: touch refused"}
    assert "start" not in [f["t"] for f in refused] and not (hosted.project / "refused").exists()


@pytest.mark.parametrize(
    "command, printed, final",
    [
        # A character cut between two reads arrives whole.
        ("printf 'caf\\303'; sleep 0.3; printf '\\251\\n'", "café\n", {"status": "success", "exitCode": 0}),
        # Its input is nothing: a command that reads does not wait on the application's terminal.
        ('read line; echo "got:$line"', "got:\n", {"status": "success", "exitCode": 0}),
        ("echo a; kill -TERM $$", "a\n", {"status": "fail", "exitCode": -15}),
    ],
)
def test_the_page_exec_stream_reports_what_a_command_printed_and_how_it_ended(hosted, command, printed, final):
    frames = exec_frames(hosted, {"reqId": f"x-{abs(hash(command))}", "cmd": command})
    assert "".join(f["data"] for f in frames if f["t"] == "out") == printed, frames
    assert frames[-1] == {"t": "final", **final}


def test_a_page_command_keeps_its_id_until_it_ends(hosted):
    waiting = exec_stream(hosted, {"reqId": "x3", "cmd": "touch never"})
    assert next(waiting)["t"] == "approval"
    again = list(exec_stream(hosted, {"reqId": "x3", "cmd": "true"}))
    assert again == [{"t": "final", "status": "fail", "error": "a command with that id is already running"}]
    assert hosted.call("POST", "/api/local-exec/abort", {"reqId": "x3"}) == (200, {"ok": True})
    assert next(waiting) == {"t": "final", "status": "aborted", "error": "User denied: touch never"}
    assert not (hosted.project / "never").exists()
    assert hosted.call("POST", "/api/local-exec/abort", {"reqId": "x3"}) == (404, {"error": "no such request"})


def test_the_tunnel_passes_a_request_without_the_bridges_credentials(hosted):
    port = hosted.upstream.server.server_port
    token = hosted.runtime["token"]
    status, headers, body = hosted.raw(
        "GET",
        f"/api/local-proxy/{port}/page?token={urllib.parse.quote(token)}&keep=1&token=other",
        headers={"Authorization": f"token {token}", "Cookie": f"qorvane_ombrel_token={token}; theme=dark"},
    )
    # The answer comes as it was sent: still compressed, with each of its cookies.
    assert status == 200 and headers["Content-Encoding"] == "gzip" and headers.get_all("Set-Cookie") == ["page=1", "tab=2"]
    seen = json.loads(gzip.decompress(body))
    assert seen == {"path": "/page?keep=1&token=other", "cookie": "theme=dark", "authorization": None}, seen


@pytest.mark.parametrize(
    "return_to, location",
    [
        ("/agents", "/agents"),
        ("/ok%0d%0aSet-Cookie:%20stolen=1", "/"),
        ("/%5Cevil.example", "/"),
        ("https://evil.example/", "/"),
    ],
)
def test_a_return_address_stays_on_this_origin(hosted, return_to, location):
    status, headers, _ = hosted.raw("GET", f"/api/sso/login?return_to={return_to}", headers={"Authorization": f"token {hosted.runtime['token']}"})
    assert status in (302, 303, 307) and headers["Location"] == location and "stolen" not in str(headers)


def test_the_gateway_passage_and_the_local_services(hosted):
    hosted.gateway.route("/api/models", {"models": [{"id": "stand-in"}], "providers": []})
    hosted.gateway.route("/api/chat", {"reply": "from the gateway"})
    assert hosted.call("GET", "/api/models") == (200, {"models": [{"id": "stand-in"}], "providers": []})
    assert hosted.call("POST", "/api/chat", {"message": "hi"}) == (200, {"reply": "from the gateway"})
    forwarded = [r for r in hosted.gateway.requests if r.path == "/api/chat"][-1]
    assert forwarded.body == {"message": "hi"} and hosted.runtime["token"] not in str(forwarded.headers)

    # What the gateway does not answer reads as its fallback.
    assert hosted.call("GET", "/api/balance") == (200, {"balance": 0, "subscription": None})

    status, found = hosted.call("POST", "/api/search", {"query": "install guide"})
    assert status == 200 and found["results"][0]["url"] == "https://example.com/guide", found
    assert found["results"][0]["domain"] == "example.com"
    # A page cannot reach this machine's own services through the fetch of the instance.
    status, fetched = hosted.call("POST", "/api/fetch", {"url": hosted.upstream.url + "/page"})
    assert status == 502 and "loopback address, which is refused" in fetched["error"], fetched
    status, local = hosted.call("GET", "/api/local-runtime")
    assert status == 200 and local["root"] == str(hosted.project) and local["agentId"] == hosted.runtime["agent_id"]


def test_the_live_view_relays_the_screen_of_the_browser_the_agent_opened(hosted):
    status, _, body = hosted.raw("GET", "/api/vnc", headers={"Authorization": f"token {hosted.runtime['token']}"})
    assert (status, json.loads(body)) == (400, {"error": "expected a WebSocket upgrade"})
    hosted.gateway.script(call("browser.open", url="about:blank", name="shown"), "Opened.")
    assert send(hosted.runtime, "chat", "c1", {"message": "open a browser"})[0] == 200
    final = final_of(hosted.runtime, "c1")
    assert final["meta"]["status"] == "success" and "Opened." in final["content"], final

    viewer = Viewer(hosted.runtime, "/api/vnc?session=shown")
    opcode, greeting = viewer.frame()
    assert opcode == 2 and greeting.startswith(b"RFB 003."), greeting
    viewer.sock.close()


def test_a_disconnect_takes_the_instance_off_the_bridge(hosted):
    # Last in the module: the application takes no more requests afterwards.
    assert send(hosted.runtime, "disconnect", "bye", {})[0] == 200
    eventually(lambda: send(hosted.runtime, "query", "late", {"what": "cwd"}) == (503, {"error": "executor not ready"}))


def test_private_rules_hide_a_file_from_every_road_of_the_bridge(apps, cli, project):
    assert "Private rule saved." in cli.run(stdin="/private set .env hidden\n").stdout
    (project / ".env").write_text("API_KEY=hunter2\n")
    (project / "notes.txt").write_text("seen")
    (project / "gone").symlink_to("nowhere")
    repl, runtime = apps.start({"name": "demo"})

    send(runtime, "query", "q1", {"what": "files"})
    listed = final_of(runtime, "q1")["meta"]["data"]
    assert "notes.txt" in listed and ".env" not in listed, listed
    status, answer = bridge_call(runtime, "GET", "/api/local-fs/list?path=")
    names = [entry["name"] for entry in answer.get("entries", [])]
    assert status == 200 and "notes.txt" in names and "gone" in names and ".env" not in names, answer
    for asked in (".env", ".env%20", "%20.env", "sub/../.env", "./.env%20"):
        status, answer = bridge_call(runtime, "GET", f"/api/local-fs/read?path={asked}")
        assert status in (403, 404) and "contentBase64" not in answer, (asked, status, answer)
    status, _ = bridge_call(runtime, "POST", "/api/local-fs/write", {"path": ".env ", "content": "API_KEY=mine"})
    assert status in (403, 404) and (project / ".env").read_text() == "API_KEY=hunter2\n"
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")


def test_the_model_manages_applications_through_its_tools(cli, gateway, project):
    manifest = {"name": "demo", "command": "sleep 3133"}
    gateway.script(
        call("app.manifest.put", manifest=manifest),
        call("app.list"),
        call("app.manifest.get", name="demo"),
        call("app.trust.request", name="demo", note="Reviewed: it only sleeps."),
        call("app.start", name="demo"),
        call("app.stop", name="demo"),
        call("app.trust.revoke", name="demo"),
        call("app.start", name="demo"),
    )
    # Even a run that approves everything puts trust to the user, each time, with no standing answer.
    repl = cli.repl("--yes")
    repl.enter("set up the demo application")
    repl.wait_for("Reviewed: it only sleeps.")
    repl.wait_for("y approve")
    assert "a always" not in repl.text
    repl.answer("y")
    repl.wait_for("Allow it?  app.trust demo", count=2)
    repl.wait_for("y approve", count=2)
    assert "a always" not in repl.text
    repl.answer("n")
    repl.wait_for("user denied the trust request")
    # What the model reads of each: the whole record.
    results = [json.loads(step.results[-1].partition("\n\n<harness_state>")[0]) for step in gateway.steps[1:8]]
    written, listed, read, trusted, started, stopped, revoked = results
    assert json.loads((project / ".qorvane/apps/demo.json").read_text()) == manifest, written
    assert written["source"] == str(project / ".qorvane/apps/demo.json") and written["trusted"] is False, written
    assert [(a["name"], a["trusted"], a["running"]) for a in listed["apps"]] == [("demo", False, False)], listed
    assert read["manifest"] == manifest and read["scope"] == "project", read
    assert trusted["trusted"] == "demo" and started["status"] in ("ready", "running"), (trusted, started)
    assert stopped["stopped"] == "demo" and revoked["revoked"] is True, (stopped, revoked)
    eventually(lambda: not running("sleep 3133"))
