"""The web bridge of a hosted application, driven over loopback as the web product drives it."""

import base64
import http.client
import json
import os
import urllib.parse

import pytest
from conftest import Apps
from rig import Gateway, Program, call, eventually
from rig.site import Handler, Loopback
from test_apps import bridge_call, final_of, running, send


class Upstream(Handler):
    """A search engine, and a page server that shows what reached it."""

    def do_GET(self):
        if self.path.startswith("/search"):
            found = {"results": [{"title": "Guide", "url": "https://example.com/guide", "snippet": "How to"}]}
            return self.send(json.dumps(found), headers={"Content-Type": "application/json"})
        seen = {"path": self.path, "cookie": self.headers.get("Cookie"), "authorization": self.headers.get("Authorization")}
        self.send(json.dumps(seen), headers={"Content-Type": "application/json", "Set-Cookie": "page=1"})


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


def exec_frames(hosted, body, approve=True):
    """Runs a command through the page's exec stream, approving it when asked; returns its frames."""
    connection = http.client.HTTPConnection("127.0.0.1", hosted.port, timeout=30)
    headers = {"Host": f"127.0.0.1:{hosted.port}", "Authorization": f"token {hosted.runtime['token']}", "Content-Type": "application/json"}
    connection.request("POST", "/api/local-exec", body=json.dumps(body), headers=headers)
    answer = connection.getresponse()
    assert answer.status == 200 and answer.headers["Content-Type"].startswith("text/event-stream")
    frames = []
    while line := answer.readline():
        if not line.startswith(b"data: "):
            continue
        frames.append(json.loads(line[6:]))
        if frames[-1]["t"] == "approval":
            decision = {"reqId": body["reqId"], "decision": "approve" if approve else "reject"}
            assert hosted.call("POST", "/api/local-exec/approval", decision) == (200, {"ok": True})
        if frames[-1]["t"] == "final":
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
    assert refused[-1]["status"] == "aborted" and not (hosted.project / "refused").exists()


def test_the_tunnel_passes_a_request_without_the_bridges_credentials(hosted):
    port = hosted.upstream.server.server_port
    token = hosted.runtime["token"]
    status, headers, body = hosted.raw(
        "GET",
        f"/api/local-proxy/{port}/page?token={urllib.parse.quote(token)}&keep=1&token=other",
        headers={"Authorization": f"token {token}", "Cookie": f"qorvane_ombrel_token={token}; theme=dark"},
    )
    seen = json.loads(body)
    assert status == 200 and seen == {"path": "/page?keep=1&token=other", "cookie": "theme=dark", "authorization": None}, seen
    assert headers["Set-Cookie"] == "page=1"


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

    status, found = hosted.call("POST", "/api/search", {"query": "install guide"})
    assert status == 200 and found["results"][0]["url"] == "https://example.com/guide", found
    assert found["results"][0]["domain"] == "example.com"
    status, local = hosted.call("GET", "/api/local-runtime")
    assert status == 200 and local["root"] == str(hosted.project) and local["agentId"] == hosted.runtime["agent_id"]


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
