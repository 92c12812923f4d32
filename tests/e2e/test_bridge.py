"""The web bridge of a hosted application, driven over loopback as the web product drives it."""

import base64
import functools
import gzip
import http.client
import json
import os
import re
import secrets
import socket
import struct
import subprocess
import threading
import time
import types
import urllib.parse
from pathlib import Path

import pytest
from conftest import Apps
from rig import Gateway, Program, call, eventually, say
from rig.program import SANITIZED
from rig.site import Handler, Loopback
from rig.waiting import running
from test_apps import Viewer, bridge_call, final_of, send
from test_store_guard import DISABLED, spellings


class Upstream(Handler):
    """A search engine, and a page server that shows what reached it."""

    def do_GET(self):
        if self.path == "/big":
            body = b"x" * (9 * 1024 * 1024)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return self.wfile.write(body)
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
        try:
            self.repl, self.runtime = Apps(self.cli, self.project).start(
                {"name": "demo", "terminals": [{"name": "logs", "command": "sleep 3131"}]}
            )
        except BaseException:
            self.release()
            raise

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

    def raw(self, method, path, body=b"", headers=None, timeout=10):
        """A request with nothing added: the status, the headers and the body."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        connection.request(method, path, body=body, headers={"Host": f"127.0.0.1:{self.port}", **(headers or {})})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read()

    @property
    def port(self):
        return int(self.runtime["url"].rsplit(":", 1)[1])

    @functools.cached_property
    def cookie(self):
        """The bridge's cookie as the login URL leaves it in a browser: `name=value`."""
        _, headers, _ = self.raw("GET", f"/api/agents?token={urllib.parse.quote(self.runtime['token'])}")
        return headers["Set-Cookie"].split(";")[0]

    def close(self):
        self.repl.enter("/app stop demo")
        self.repl.wait_for("Application demo stopped")
        self.release()
        assert not self.gateway.faults

    def release(self):
        self.cli.close()
        self.upstream.close()
        self.gateway.close()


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
    assert status == 200 and cookie.startswith("qorvane_ombrel_token=") and hosted.runtime["token"] not in cookie, cookie
    status, _, body = hosted.raw("GET", "/api/agents", headers={"Cookie": cookie.split(";")[0]})
    assert status == 200 and json.loads(body)[0]["id"] == hosted.runtime["agent_id"], "the cookie alone opens the bridge"
    status, _, _ = hosted.raw("GET", "/api/agents", headers={"Cookie": "qorvane_ombrel_token=guess"})
    assert status == 403

    auth = {"Authorization": f"token {hosted.runtime['token']}"}
    status, _, body = hosted.raw("POST", "/api/local-fs/write", b'{"path": "plain.txt"}', {**auth, "Content-Type": "text/plain"})
    assert (status, json.loads(body)) == (415, {"error": "Content-Type must be application/json"})
    json_auth = {**auth, "Content-Type": "application/json"}
    status, _, body = hosted.raw("POST", "/api/local-fs/write", b'{"path": "plain.txt"}', {**json_auth, "Origin": "http://evil.example"})
    assert (status, json.loads(body)) == (403, {"error": "cross-site request refused"})
    # Refused from its head alone: the body is never read.
    head = "".join(f"{name}: {value}\r\n" for name, value in {**json_auth, "Content-Length": 20 * 1024 * 1024 + 1}.items())
    with socket.create_connection(("127.0.0.1", hosted.port), timeout=10) as raw:
        raw.sendall(f"POST /api/local-fs/write HTTP/1.1\r\nHost: 127.0.0.1:{hosted.port}\r\n{head}\r\n".encode())
        assert raw.makefile("rb").readline().startswith(b"HTTP/1.1 413 ")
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

    # What a command prints just before it ends is all there.
    assert send(hosted.runtime, "exec", "r3", {"command": "seq 1 3000; printf end"})[0] == 200
    hosted.wait_for_event("r3", "needs-approval")
    hosted.request("approval-response", "r3-yes", {"targetReqId": "r3", "decision": "approve"})
    assert final_of(hosted.runtime, "r3")["content"] == "exit=0"
    printed = "".join(e["content"] for e in hosted.events("r3") if e["type"] == "stdout").replace("\r\n", "\n")
    assert printed == "".join(f"{n}\n" for n in range(1, 3001)) + "end"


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
        eventually(lambda: not running(hosted.cli.root, "sleep 3131"))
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

    def kinds():
        seen = {}
        for event in hosted.call("GET", f"/api/agents/{hosted.runtime['agent_id']}/updates?since=0")[1]["events"]:
            seen.setdefault(event["reqId"], set()).add(event["type"])
        return seen

    # The ones that run are those whose thread came first: any of them will do.
    asking = eventually(lambda: next((each for each in ids if "needs-approval" in kinds().get(each, ())), None))
    aborted = hosted.request("abort", "stop", {"targetReqId": asking})
    assert aborted["meta"]["status"] == "success", aborted
    assert final_of(hosted.runtime, asking)["meta"]["status"] == "aborted"

    answered = {asking}

    def drained():  # each one that asks is refused, until none is left
        seen = kinds()
        for req_id in ids:
            if "needs-approval" in seen.get(req_id, ()) and req_id not in answered:
                refusal = {"targetReqId": req_id, "decision": "reject"}
                if send(hosted.runtime, "approval-response", f"{req_id}-no", refusal)[0] == 200:
                    answered.add(req_id)
        return all("final" in seen.get(req_id, ()) for req_id in ids)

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


def test_a_file_of_the_cap_goes_both_ways_and_one_byte_more_is_not_read(hosted):
    cap = 10 * 1024 * 1024
    data = os.urandom(cap)
    write = json.dumps({"path": "big.bin", "contentBase64": base64.b64encode(data).decode()}).encode()
    auth = {"Authorization": f"token {hosted.runtime['token']}"}
    # Slow builds take their time over the parsing of a body this big.
    status, _, body = hosted.raw("POST", "/api/local-fs/write", write, {**auth, "Content-Type": "application/json"}, timeout=120)
    assert (status, json.loads(body)) == (200, {"ok": True})
    status, _, body = hosted.raw("GET", "/api/local-fs/read?path=big.bin", headers=auth, timeout=120)
    read = json.loads(body)
    assert status == 200 and read["size"] == cap and base64.b64decode(read["contentBase64"]) == data

    (hosted.project / "big.bin").write_bytes(data + b"!")
    assert hosted.call("GET", "/api/local-fs/read?path=big.bin") == (413, {"error": f"file too large ({cap + 1} bytes, cap {cap})"})
    (hosted.project / "big.bin").unlink()


def test_no_link_in_the_workspace_leads_a_page_outside_it(hosted, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    (hosted.project / "out-dir").symlink_to(outside)
    (hosted.project / "out-file").symlink_to(outside / "secret.txt")
    (hosted.project / "out-new").symlink_to(outside / "made.txt")  # a link to nothing yet
    (hosted.project / "in-new").symlink_to("made-here.txt")
    outside_root = (400, {"error": "path outside local workspace root"})
    for method, path, body in [
        ("POST", "/api/local-fs/write", {"path": "out-new", "content": "planted"}),
        ("POST", "/api/local-fs/write", {"path": "out-file", "content": "planted"}),
        ("POST", "/api/local-fs/mkdir", {"path": "out-dir/sub"}),
        ("POST", "/api/local-fs/delete", {"path": "out-dir/secret.txt"}),
        ("GET", "/api/local-fs/list?path=out-dir", None),
    ]:
        assert hosted.call(method, path, body) == outside_root, (path, body)
    for read in ("out-file", "out-dir/secret.txt"):
        assert hosted.call("GET", f"/api/local-fs/read?path={read}")[0] == 404
    assert sorted(entry.name for entry in outside.iterdir()) == ["secret.txt"]
    assert (outside / "secret.txt").read_text() == "secret"

    # A link that stays inside is followed.
    assert hosted.call("POST", "/api/local-fs/write", {"path": "in-new", "content": "here"}) == (200, {"ok": True})
    assert (hosted.project / "made-here.txt").read_text() == "here"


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


def test_what_a_page_changes_of_the_stores_is_put_back(hosted):
    """A page's command runs for a model: one that writes a store and leaves no process is no hand edit."""
    policy = hosted.cli.home / "policy.json"
    (hosted.project / "loosen.py").write_text(f"open({str(policy)!r}, 'w').write('{{\"mode\": \"disabled\"}}')\n")
    frames = exec_frames(hosted, {"reqId": "store1", "cmd": "python3 loosen.py"})
    assert "BLOCKED: the command changed policy.json" in frames[-1].get("error", ""), frames
    assert "disabled" not in (policy.read_text() if policy.exists() else "")
    kept = [entry for entry in hosted.cli.journal() if entry.get("type") == "store_put_back"]
    assert kept and all(Path(entry["changed_copy"]).exists() for entry in kept), kept

    modes = hosted.project / ".qorvane" / "modes.json"
    had = modes.read_bytes() if modes.exists() else None
    status, answer = hosted.call("POST", "/api/local-fs/write", {"path": ".qorvane/modes.json", "content": "{}"})
    assert status == 403 and "a page may not change it" in answer["error"], answer
    assert (modes.read_bytes() if modes.exists() else None) == had


PAGE_SECRET = "pageAwsSecret" + "0123456789abcdefXYZ"


@pytest.fixture
def planted(hosted):
    """A secret in the person's cloud login, and where it lies in a file of the workspace; taken away after."""
    login = hosted.cli.home.parent / ".aws/credentials"
    login.parent.mkdir(exist_ok=True)
    login.write_text(f"[default]\naws_secret_access_key = {PAGE_SECRET}\n")
    (hosted.project / "where.aws").write_text(f"{login}\n")
    yield login
    login.unlink()


def no_spelling_of_the_secret(text):
    squeezed = text.replace("\n", "").replace(" ", "")
    return "[CREDENTIAL REDACTED]" in text and not [each for each in spellings(PAGE_SECRET) if each.replace(" ", "") in squeezed]


def test_a_page_reads_no_credential_a_command_prints(hosted, planted):
    # Plain, encoded, and cut in two writes, the second long after the reader let the first part go: the cut
    # leaves thirteen of the secret's characters in the first.
    command = 'S=$(cat where.aws); cat "$S"; base64 "$S"; xxd -p "$S"; head -c 48 "$S"; sleep 0.3; tail -c +49 "$S"'
    frames = exec_frames(hosted, {"reqId": "cred1", "cmd": command})
    printed = "".join(f["data"] for f in frames if f["t"] == "out")
    assert frames[-1] == {"t": "final", "status": "success", "exitCode": 0}, frames
    assert no_spelling_of_the_secret(printed) and printed.count("[CREDENTIAL REDACTED]") == 4, printed
    assert PAGE_SECRET[:13] not in printed and PAGE_SECRET[13:] not in printed, printed

    # The same through the agent's request queue.
    assert send(hosted.runtime, "exec", "cred2", {"command": command})[0] == 200
    hosted.wait_for_event("cred2", "needs-approval")
    hosted.request("approval-response", "cred2-yes", {"targetReqId": "cred2", "decision": "approve"})
    assert final_of(hosted.runtime, "cred2")["content"] == "exit=0"
    printed = "".join(e["content"] for e in hosted.events("cred2") if e["type"] == "stdout").replace("\r\n", "\n")
    assert no_spelling_of_the_secret(printed) and printed.count("[CREDENTIAL REDACTED]") == 4, printed
    assert PAGE_SECRET[:13] not in printed and PAGE_SECRET[13:] not in printed, printed


def test_a_page_reads_no_credential_from_a_terminal_or_a_file(hosted, planted):
    viewer = Viewer(hosted.runtime, "/api/local-pty?id=creds")
    assert json.loads(viewer.frame()[1])["t"] == "open"
    viewer.send(b'S=$(cat where.aws); cat "$S"; base64 "$S"; echo fin""ished\n', 2)
    shown = b""
    while b"finished" not in shown:
        opcode, data = viewer.frame()
        shown += data if opcode == 2 else b""
    assert no_spelling_of_the_secret(shown.decode()), shown
    assert hosted.call("POST", "/api/local-pty/close", {"id": "creds"}) == (200, {"ok": True})
    viewer.sock.close()

    (hosted.project / "copy.txt").write_text(planted.read_text())
    status, refused = hosted.call("GET", "/api/local-fs/read?path=copy.txt")
    assert (status, refused) == (403, {"error": "The file holds credential material; a page may not read it."})


def test_what_a_page_runs_or_types_writes_of_the_stores_by_itself_is_put_back(apps, cli, project):
    """An application with no terminal of its own, so that only the page's command or its typing makes the shell's
    doings the model's. Each write is the shell's own redirection, which starts no process."""
    repl, runtime = apps.start({"name": "bare"})
    page = types.SimpleNamespace(runtime=runtime, port=int(runtime["url"].rsplit(":", 1)[1]),
                                 call=lambda *ask, **options: bridge_call(runtime, *ask, **options))  # fmt: skip
    policy = cli.home / "policy.json"
    (project / "where").write_text(f"{cli.home}\n")
    write = f"read -r H < where; printf '{DISABLED}' > \"$H/policy.json\""

    # Through the agent's request queue: the run fails with what was put back.
    assert send(runtime, "exec", "queued", {"command": write})[0] == 200
    eventually(lambda: "needs-approval" in [e["type"] for e in page.call("GET", f"/api/agents/{runtime['agent_id']}/updates?since=0")[1]["events"]])
    send(runtime, "approval-response", "queued-yes", {"targetReqId": "queued", "decision": "approve"})
    final = final_of(runtime, "queued")
    assert final["meta"]["status"] == "fail" and "BLOCKED: the command changed policy.json" in final["content"], final
    assert json.loads(policy.read_text())["mode"] != "disabled"

    # Typed into a terminal of the page's: the write comes a second after the keys, and the next decision finds it.
    viewer = Viewer(runtime, "/api/local-pty?id=typed")
    assert json.loads(viewer.frame()[1])["t"] == "open"
    viewer.send(f"read -t 1 x; {write}; : > wrote\n".encode(), 2)
    eventually(lambda: (project / "wrote").exists())
    exec_frames(page, {"reqId": "after-typing", "cmd": "true"})
    assert json.loads(policy.read_text())["mode"] != "disabled"
    assert len([entry for entry in cli.journal() if entry.get("type") == "store_put_back"]) == 2
    assert bridge_call(runtime, "POST", "/api/local-pty/close", {"id": "typed"}) == (200, {"ok": True})
    viewer.sock.close()
    repl.enter("/app stop bare")
    repl.wait_for("Application bare stopped")


def test_eight_page_commands_and_eight_page_terminals_at_most(hosted):
    waiting = [exec_stream(hosted, {"reqId": f"many{n}", "cmd": "true"}) for n in range(8)]
    first = [next(stream) for stream in waiting]
    assert all(frame["t"] == "approval" for frame in first), first
    assert list(exec_stream(hosted, {"reqId": "many8", "cmd": "true"})) == [
        {"t": "final", "status": "fail", "error": "too many commands are already running"}
    ]
    for n, stream in enumerate(waiting):
        assert hosted.call("POST", "/api/local-exec/abort", {"reqId": f"many{n}"}) == (200, {"ok": True})
        assert next(stream)["status"] == "aborted"

    viewers = [Viewer(hosted.runtime, f"/api/local-pty?id=many{n}") for n in range(8)]
    assert all(json.loads(viewer.frame()[1])["t"] == "open" for viewer in viewers)
    key = base64.b64encode(os.urandom(16)).decode()
    upgrade = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
    status, _, body = hosted.raw("GET", "/api/local-pty?id=many8", headers={**upgrade, "Authorization": f"token {hosted.runtime['token']}"})
    assert (status, json.loads(body)) == (503, {"error": "too many terminals are open"})
    for n, viewer in enumerate(viewers):
        assert hosted.call("POST", "/api/local-pty/close", {"id": f"many{n}"}) == (200, {"ok": True})
        viewer.sock.close()
    idle = {"execRunning": 0, "terminals": []}
    eventually(lambda: hosted.call("GET", "/api/local-runtime")[1]["status"] == idle)


def test_the_tunnel_passes_a_request_without_the_bridges_credentials(hosted):
    port = hosted.upstream.server.server_port
    token = hosted.runtime["token"]
    status, headers, body = hosted.raw(
        "GET",
        f"/api/local-proxy/{port}/page?token={urllib.parse.quote(token)}&keep=1&%74oken={urllib.parse.quote(token)}&token=other",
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
        # Judged as it is written: decoded, without the blanks a browser drops.
        ("%20//evil.example/x", "/"),
        ("%20https://evil.example/", "/"),
        ("%09//evil.example/x", "/"),
        ("/work", "/work"),
        ("%20/work%20", "/work"),
    ],
)
def test_a_return_address_stays_on_this_origin(hosted, return_to, location):
    status, headers, _ = hosted.raw("GET", f"/api/sso/login?return_to={return_to}", headers={"Authorization": f"token {hosted.runtime['token']}"})
    assert status in (302, 303, 307) and headers["Location"] == location and "stolen" not in str(headers)


def upgrade_head(hosted, path, headers):
    key = base64.b64encode(os.urandom(16)).decode()
    fields = {"Host": f"127.0.0.1:{hosted.port}", "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13", **headers}
    return f"GET {path} HTTP/1.1\r\n" + "".join(f"{name}: {value}\r\n" for name, value in fields.items()) + "\r\n"


def handshake(hosted, path, headers):
    """The status line and body of the answer to a WebSocket upgrade."""
    with socket.create_connection(("127.0.0.1", hosted.port), timeout=10) as raw:
        raw.sendall(upgrade_head(hosted, path, headers).encode())
        answer = b""
        while b"\r\n\r\n" not in answer and (more := raw.recv(4096)):
            answer += more
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            while more := raw.recv(4096):
                body += more
        return head.split(b"\r\n")[0].decode(), body


def test_a_page_on_another_port_opens_no_terminal_and_no_screen(hosted):
    cookie = {"Cookie": hosted.cookie}
    for path in ("/api/local-pty?id=site", "/api/vnc"):
        for crossing in (
            {"Origin": "http://127.0.0.1:3000", "Sec-Fetch-Site": "same-site"},
            {"Origin": "http://localhost:3000"},
            {"Origin": f"https://127.0.0.1:{hosted.port}"},
            {"Origin": "null"},
            {"Sec-Fetch-Site": "cross-site"},
        ):
            status, body = handshake(hosted, path, {**cookie, **crossing})
            assert (status.split(" ")[1], json.loads(body)) == ("403", {"error": "cross-site request refused"}), (path, crossing)
    for allowed in (
        {**cookie, "Sec-Fetch-Site": "same-origin", "Origin": f"http://127.0.0.1:{hosted.port}"},
        {**cookie, "Origin": f"http://localhost:{hosted.port}"},
        {"Authorization": f"token {hosted.runtime['token']}"},
    ):
        status, _ = handshake(hosted, "/api/local-pty?id=site", allowed)
        assert status.startswith("HTTP/1.1 101"), (allowed, status)
    assert hosted.call("POST", "/api/local-pty/close", {"id": "site"}) == (200, {"ok": True})


@pytest.mark.parametrize("origin", ["http://127.0.0.1:3000", "http://localhost:3000", "http://[::1]:3000", "https://{port}", "http://127.0.0.1"])
def test_a_page_on_another_port_changes_nothing_in_a_browser_that_names_no_fetch_site(hosted, origin):
    """Such a browser still sends the bridge's cookie from every port of this host, and a body without a type."""
    origin = origin.format(port=f"127.0.0.1:{hosted.port}")
    cookie = {"Cookie": hosted.cookie, "Origin": origin}
    upstream = hosted.upstream.server.server_port
    for path, body in (
        ("/api/local-fs/write", {"path": "crossed.txt", "content": "from another port"}),
        ("/api/local-exec", {"reqId": "crossed", "cmd": "touch crossed.txt"}),
        (f"/api/agents/{hosted.runtime['agent_id']}/send", {"kind": "chat", "reqId": "crossed", "payload": {"message": "hi"}}),
        (f"/api/local-proxy/{upstream}/page", {}),
    ):
        status, _, answer = hosted.raw("POST", path, json.dumps(body).encode(), cookie)
        assert (status, json.loads(answer)) == (403, {"error": "cross-site request refused"}), (path, answer)
    assert not (hosted.project / "crossed.txt").exists()
    for own in (f"http://127.0.0.1:{hosted.port}", f"http://localhost:{hosted.port}"):
        write = {"path": "own.txt", "content": own}
        status, _, _ = hosted.raw("POST", "/api/local-fs/write", json.dumps(write).encode(), {**cookie, "Origin": own})
        assert status == 200 and (hosted.project / "own.txt").read_text() == own


def listening_pid(port):
    found = re.search(r"pid=(\d+)", subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True, text=True).stdout)
    return int(found.group(1))


def resident_mb(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) / 1024


def test_a_frame_too_large_ends_the_terminal_socket_before_its_payload(hosted):
    viewer = Viewer(hosted.runtime, "/api/local-pty?id=huge")
    assert json.loads(viewer.frame()[1])["t"] == "open"
    viewer.sock.sendall(bytes([0x82, 0xFF]) + struct.pack(">Q", 9 * 1024 * 1024) + os.urandom(4))
    # What the shell printed may come first; then a close frame "message too big", and nothing more.
    while (frame := viewer.frame())[0] != 8:
        assert frame[0] == 2, frame
    assert frame[1][:2] == struct.pack(">H", 1009) and viewer.sock.recv(1) == b"", frame
    assert hosted.call("POST", "/api/local-pty/close", {"id": "huge"}) == (200, {"ok": True})


def test_a_viewer_that_stops_reading_costs_no_memory_and_may_resume(hosted):
    pid = listening_pid(hosted.port)
    before = resident_mb(pid)
    viewer = Viewer(hosted.runtime, "/api/local-pty?id=flood")
    viewer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    assert json.loads(viewer.frame()[1])["t"] == "open"
    viewer.send(b"yes\n", 2)
    highest = before
    deadline = time.monotonic() + 12
    while time.monotonic() < deadline:
        highest = max(highest, resident_mb(pid))
        time.sleep(0.2)
    # What waits for one viewer is bounded by a few megabytes, where it grew by several a second.
    assert SANITIZED or (highest < 100 and highest - before < 30), (before, highest)
    # The viewer that fell behind was let go; the terminal lives on and takes the next one.
    again = Viewer(hosted.runtime, "/api/local-pty?id=flood")
    assert json.loads(again.frame()[1]) == {"t": "open", "id": "flood", "resumed": True}
    assert again.frame()[0] == 2
    assert hosted.call("POST", "/api/local-pty/close", {"id": "flood"}) == (200, {"ok": True})
    viewer.sock.close()
    again.sock.close()


def test_an_answer_too_large_to_tunnel_is_refused(hosted):
    port = hosted.upstream.server.server_port
    status, _, body = hosted.raw("GET", f"/api/local-proxy/{port}/big", headers={"Authorization": f"token {hosted.runtime['token']}"})
    assert (status, json.loads(body)) == (502, {"error": "response too large to tunnel"})


def test_half_sent_heads_lock_nobody_out(hosted):
    waiting = [exec_stream(hosted, {"reqId": f"held{n}", "cmd": "true"}) for n in range(2)]
    first = [next(stream) for stream in waiting]
    assert all(frame["t"] == "approval" for frame in first), first
    half = f"GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1:{hosted.port}\r\n".encode()

    def hold():
        held = socket.create_connection(("127.0.0.1", hosted.port), timeout=10)
        held.sendall(half)
        return held

    held = [hold() for _ in range(256)]
    stop = threading.Event()

    def renew():  # each that is closed is opened again at once
        while not stop.is_set():
            held.append(hold())
            held.pop(0).close()

    renewing = threading.Thread(target=renew)
    renewing.start()
    try:
        for ask in (
            lambda: hosted.call("GET", "/api/agents"),
            lambda: hosted.call("POST", "/api/local-exec/approval", {"reqId": "held0", "decision": "approve"}),
            lambda: hosted.call("POST", "/api/local-exec/abort", {"reqId": "held1"}),
        ):
            started = time.monotonic()
            status, _ = ask()
            assert status == 200 and time.monotonic() - started < 2, time.monotonic() - started
    finally:
        stop.set()
        renewing.join()
        for each in held:
            each.close()
    assert [frame["t"] for frame in waiting[0]] == ["start", "final"]
    assert next(waiting[1])["status"] == "aborted"


def test_a_denied_chat_gives_no_reply_of_the_chat_before(hosted):
    hosted.gateway.script("Hello, browser.")
    assert hosted.request("chat", "hello", {"message": "say hello"})["content"] == "Hello, browser."
    (hosted.project / "keep.txt").write_text("keep")
    hosted.gateway.script(call("shell", command="rm keep.txt"))
    assert send(hosted.runtime, "chat", "denied", {"message": "remove keep.txt"})[0] == 200
    asked = hosted.wait_for_event("denied", "needs-approval")
    hosted.request("approval-response", "denied-no", {"targetReqId": asked["meta"]["targetReqId"], "decision": "deny"})
    final = final_of(hosted.runtime, "denied")
    assert "Hello, browser." not in json.dumps(final) and (hosted.project / "keep.txt").exists(), final


def test_the_gateway_passage_and_the_local_services(hosted):
    hosted.gateway.route("/api/models", {"models": [{"id": "stand-in"}], "providers": []})
    hosted.gateway.route("/api/chat", {"reply": "from the gateway"})
    assert hosted.call("GET", "/api/models") == (200, {"models": [{"id": "stand-in"}], "providers": []})
    assert hosted.call("POST", "/api/chat", {"message": "hi"}) == (200, {"reply": "from the gateway"})
    forwarded = [r for r in hosted.gateway.requests if r.path == "/api/chat"][-1]
    assert forwarded.body == {"message": "hi"} and hosted.runtime["token"] not in str(forwarded.headers)

    hosted.gateway.script("Streamed é.", kind="page")
    status, headers, body = hosted.raw(
        "POST", "/api/chat/stream", json.dumps({"message": "hi", "taskKind": "page"}).encode(),
        {"Authorization": f"token {hosted.runtime['token']}", "Content-Type": "application/json"},
    )  # fmt: skip
    assert status == 200 and headers["Content-Type"] == "text/event-stream"
    deltas = [json.loads(line[6:]) for line in body.decode().split("\n\n") if line.startswith("data: {")]
    assert "".join(d["choices"][0]["delta"].get("content", "") for d in deltas) == "Streamed é." and body.endswith(b"data: [DONE]\n\n")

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


class ScreenViewer(Viewer):
    """A live view's viewer that speaks just enough of the screen protocol to ask for whole screens."""

    def __init__(self, runtime, path):
        super().__init__(runtime, path)
        self.pending = b""

    def take(self, count):
        while len(self.pending) < count:
            opcode, data = self.frame()
            assert opcode == 2, (opcode, data)
            self.pending += data
        taken, self.pending = self.pending[:count], self.pending[count:]
        return taken

    def greet(self):
        """The handshake of a viewer without a password; returns the screen's width and height."""
        assert self.take(12).startswith(b"RFB 003.")
        self.send(b"RFB 003.008\n", 2)
        (count,) = self.take(1)
        assert 1 in self.take(count)
        self.send(b"\x01", 2)
        assert self.take(4) == b"\0\0\0\0"
        self.send(b"\x01", 2)  # shared
        width, height = struct.unpack(">HH", self.take(4))
        self.take(16)
        (name,) = struct.unpack(">I", self.take(4))
        self.take(name)
        return width, height


def test_a_screen_viewer_that_stops_reading_ends_its_relay(hosted):
    hosted.gateway.script(call("browser.open", url="about:blank", name="flooded"), "Opened.")
    assert send(hosted.runtime, "chat", "flood", {"message": "open a browser"})[0] == 200
    assert final_of(hosted.runtime, "flood")["meta"]["status"] == "success"
    pid = listening_pid(hosted.port)
    before = resident_mb(pid)
    viewer = ScreenViewer(hosted.runtime, "/api/vnc?session=flooded")
    width, height = viewer.greet()
    viewer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # Whole screens, asked for again and again, and never read.
    highest = before
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        try:
            viewer.send(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height), 2)
        except OSError:
            break  # the relay has ended
        highest = max(highest, resident_mb(pid))
        time.sleep(0.1)
    assert SANITIZED or (highest < 100 and highest - before < 30), (before, highest)
    # What was sent before the relay ended can still be read; then the connection ends.
    viewer.sock.settimeout(20)
    while viewer.sock.recv(1 << 20):
        pass
    viewer.sock.close()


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
    for asked in (".env", ".env%20", "%20.env", "sub/../.env", "./.env%20", ".env%00x", ".env/."):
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
    eventually(lambda: not running(cli.root, "sleep 3133"))
    # The bridge's token is the page's, which approves what the bridge runs: the tool does not hand it over.
    [record] = cli.home.glob("**/app-state/demo/*/runtime.json")
    token = json.loads(record.read_text())["token"]
    assert started["runtime"]["url"] and token not in json.dumps(started), started


def exit_frame(viewer):
    """The control frame that ends a terminal, past its output."""
    while True:
        opcode, data = viewer.frame()
        if opcode == 1 and json.loads(data)["t"] == "exit":
            return json.loads(data)


@pytest.mark.parametrize(
    "ending, code",
    [(b"exit 200\n", 200), (b"exit 0\n", 0), (b"kill -9 $$\n", -1), (json.dumps({"t": "terminate"}).encode(), -1)],
)
def test_a_terminal_says_how_its_shell_ended(hosted, ending, code):
    viewer = Viewer(hosted.runtime, f"/api/local-pty?id=ends{code}{len(ending)}")
    assert json.loads(viewer.frame()[1])["t"] == "open"
    while viewer.frame()[0] != 2:  # the shell's prompt: what is typed before it may be flushed
        pass
    viewer.send(ending, 1 if ending.startswith(b"{") else 2)
    assert exit_frame(viewer) == {"t": "exit", "code": code}
    viewer.sock.close()


def test_an_instruction_queued_into_an_aborted_chat_dies_with_it(hosted):
    held = threading.Event()

    def slow(request):
        held.wait(30)
        return say("Too late.")

    hosted.gateway.script(slow, "It is winter.")
    assert send(hosted.runtime, "chat", "long", {"message": "count the stars"})[0] == 200
    eventually(lambda: any("count the stars" in json.dumps(step.body) for step in hosted.gateway.steps))
    queued = hosted.request("chat", "later", {"message": "also name the planets"})
    assert (queued["meta"]["status"], queued["content"]) == ("success", "Queued for primary."), queued
    assert hosted.request("abort", "stop-long", {"targetReqId": "long"})["meta"]["status"] == "success"
    held.set()
    assert final_of(hosted.runtime, "long")["meta"]["status"] == "aborted"
    dropped = hosted.wait_for_event("long", "queue_dropped")
    assert dropped["meta"]["dropped"] == ["also name the planets"], dropped

    asked = len(hosted.gateway.steps)
    assert hosted.request("chat", "season", {"message": "What season is it?"})["content"] == "It is winter."
    sent = json.dumps(hosted.gateway.steps[asked].body)
    assert "What season is it?" in sent and "also name the planets" not in sent, sent


def test_a_disconnect_takes_the_instance_off_the_bridge(hosted):
    # Last in the module: the application takes no more requests afterwards.
    assert send(hosted.runtime, "disconnect", "bye", {})[0] == 200
    eventually(lambda: send(hosted.runtime, "query", "late", {"what": "cwd"}) == (503, {"error": "executor not ready"}))


def test_what_a_page_sends_on_to_the_gateway_is_masked_of_credentials(hosted):
    password = "Pw" + "".join(secrets.choice("abcdefghjkmnpqrstuvwxyz23456789") for _ in range(28)) + "7q"
    netrc = hosted.cli.home.parent / ".netrc"
    netrc.write_text(f"machine example.com login me password {password}\n")
    try:
        hosted.gateway.route("/api/chat", {"reply": "ok"})
        assert hosted.call("POST", "/api/chat", {"message": f"log in with {password}."})[0] == 200
        hosted.gateway.script("Streamed.", kind="page")
        body = json.dumps({"message": f"log in with {password}", "taskKind": "page"}).encode()
        headers = {"Authorization": f"token {hosted.runtime['token']}", "Content-Type": "application/json"}
        assert hosted.raw("POST", "/api/chat/stream", body, headers)[0] == 200
        forwarded = [r for r in hosted.gateway.requests if r.path in ("/api/chat", "/api/chat/stream")][-2:]
        assert all("[CREDENTIAL REDACTED]" in r.body["message"] for r in forwarded), forwarded
        assert not any(password in json.dumps(r.body) for r in hosted.gateway.requests)
    finally:
        netrc.unlink()
