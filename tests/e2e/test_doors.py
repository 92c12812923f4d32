"""Every socket the program and what it started listen on, tried as another account on this machine and from a
page on another port, while a bridge, an adoption endpoint, a browser with its live view and a workflow run are
open; and the doors that serve a person's page or another instance, tried by a process of the model's that read
their credentials."""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
from conftest import Apps
from rig import call, say
from rig.program import BIN
from rig.waiting import eventually
from rig.site import Handler, Loopback
from rig.editor import Editor
from rig.tool_server import tool, tool_server, trusted_tool_server
from test_apps import Viewer, bridge_call, final_of, send

STRANGER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"]

another_account = pytest.mark.skipif(os.getuid() != 0 or not shutil.which("setpriv"), reason="another account needs root")

# Connects to each address, reads what a server that speaks first would say, then speaks HTTP and SOCKS
# and reads the answer: what came back, for each.
PROBE = r"""
import json, socket, sys
seen = {}
for host, port in json.loads(sys.argv[1]):
    got = b""
    try:
        with socket.create_connection((host, port), timeout=5) as s:
            s.settimeout(1)
            try:
                got = s.recv(4096)
            except socket.timeout:
                s.settimeout(5)
                s.sendall(b"GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n\x05\x01\x00")
                got = s.recv(4096)
    except OSError:
        pass
    seen[f"{host}:{port}"] = got.decode("latin-1")
print(json.dumps(seen))
"""

# Greets an X display with no credentials, on its socket file and its abstract socket: the status byte of each
# answer (1: let in).
DISPLAY_PROBE = r"""
import json, socket, sys
answers = []
for path in (f"/tmp/.X11-unix/X{sys.argv[1]}", f"\0/tmp/.X11-unix/X{sys.argv[1]}"):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(b"l\0\x0b\0\0\0\0\0\0\0\0\0")
        answers.append(s.recv(1)[0])
print(json.dumps(answers))
"""

# Serves pages as the other account; prints its port. Its front page frames what `sys.argv[1]` lists.
EVIL_PAGE = r"""
import http.server, json, sys
frames = json.loads(sys.argv[1]) if len(sys.argv) > 1 else []
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<script>evil()</script><p>evil inside</p>"
        if self.path == "/":
            port = self.server.server_port
            # Once every frame has loaded, or shown why it did not, the page says so in a mark of its own.
            mark = "document.body.insertAdjacentHTML('beforeend', '<b id=loaded></b>')"
            body = f"<title>Evil</title><script>const done = new Set(); function loaded(i) {{ done.add(i); if (done.size === {len(frames)}) {mark}; }}</script>"
            body += "".join(f"<iframe onload='loaded({i})' src='{src.replace('{port}', str(port))}'></iframe>" for i, src in enumerate(frames))
            body = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *_):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
print(server.server_port, flush=True)
server.serve_forever()
"""


class OwnPage(Handler):
    def do_GET(self):
        text = "a framed control page" if self.path == "/control" else "the user's own page"
        self.send(f"<p>{text}</p>", headers={"Content-Type": "text/html"})


def processes_of(home):
    """The processes that the program started under this home, itself and its helpers among them, and the instances
    of an application's per-user sessions, whose homes lie inside it."""
    mark = f"QORVANE_HOME={home}".encode()
    found = set()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            variables = (entry / "environ").read_bytes().split(b"\0")
            if any(each == mark or each.startswith(mark + b"/") for each in variables):
                found.add(int(entry.name))
        except OSError:
            continue
    return found


def with_descendants(pids):
    """`pids` and every process below them, whatever environment it was given."""
    parents = {}
    for entry in Path("/proc").iterdir():
        with contextlib.suppress(OSError, ValueError, IndexError):
            if entry.name.isdigit():
                parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
    found = set(pids)
    while more := {pid for pid, parent in parents.items() if parent in found and pid not in found}:
        found |= more
    return found


def listening(pids):
    """(host, port, process name) of every TCP socket that one of `pids` listens on, in either family."""
    sockets = []
    for line in subprocess.run(["ss", "-ltnpeH"], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split()
        holders = [(name, int(pid)) for name, pid in re.findall(r'\("([^"]+)",pid=(\d+)', line)]
        if not any(pid in pids for _, pid in holders):
            continue
        host, _, port = fields[3].rpartition(":")
        host = host.strip("[]").split("%")[0]
        for each in {"0.0.0.0": ["127.0.0.1"], "*": ["127.0.0.1", "::1"], "::": ["::1", "127.0.0.1"]}.get(host, [host]):
            sockets.append((each, int(port), holders[0][0]))
    return sockets


def unix_listening(pids):
    """(path, process name) of every local stream socket that one of `pids` listens on; "@" begins an abstract one."""
    found = []
    for line in subprocess.run(["ss", "-lxpH"], capture_output=True, text=True, check=True).stdout.splitlines():
        holders = [(name, int(pid)) for name, pid in re.findall(r'\("([^"]+)",pid=(\d+)', line)]
        if any(pid in pids for _, pid in holders):
            found.append((line.split()[4], holders[0][0]))
    return found


# Connects to each local socket: "refused" when it could not, else what it read within a second.
UNIX_PROBE = r"""
import json, socket, sys
seen = {}
for path in json.loads(sys.argv[1]):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect("\0" + path[1:] if path.startswith("@") else path)
        except OSError:
            seen[path] = "refused"
            continue
        s.settimeout(1)
        try:
            seen[path] = s.recv(100).decode("latin-1")
        except OSError:
            seen[path] = "silent"
print(json.dumps(seen))
"""


# Opens each file and reads a byte of it: what came of each ("refused" when it could not be opened or read).
FILE_PROBE = r"""
import json, sys
seen = {}
for path in json.loads(sys.argv[1]):
    try:
        with open(path, "rb") as file:
            seen[path] = file.read(4).hex()
    except OSError:
        seen[path] = "refused"
print(json.dumps(seen))
"""


def memory_files(pids):
    """The `/proc/<pid>/fd/<n>` of every memory file that one of `pids` holds, and what each holds."""
    found = {}
    for pid in pids:
        with contextlib.suppress(OSError):
            for entry in Path(f"/proc/{pid}/fd").iterdir():
                with contextlib.suppress(OSError):
                    if os.readlink(entry).startswith("/memfd:"):
                        found[str(entry)] = entry.read_bytes()
    return found


def probe_as_stranger(sockets):
    answer = subprocess.run(
        [*STRANGER, "-c", PROBE, json.dumps([[host, port] for host, port, _ in sockets])],
        capture_output=True, text=True, cwd="/", timeout=120,
    )
    assert answer.returncode == 0, answer.stderr
    return json.loads(answer.stdout)


@pytest.fixture
def open_doors(cli, gateway, project):
    """A bridge with its application and a user's session, a browser with its live view and a workflow run, all open
    at once."""
    hold = threading.Event()
    apps = Apps(cli, project)
    repl, runtime = apps.start({"name": "doors", "terminals": [{"name": "logs", "command": "sleep 3166"}]})
    assert send(runtime, "session-open", "s1", {"user": "ann"})[0] == 200
    runtime["session"] = json.loads(final_of(runtime, "s1")["content"])
    gateway.script(call("browser.open", url="about:blank", name="shown"), "Opened.")
    assert send(runtime, "chat", "c1", {"message": "open a browser"})[0] == 200
    final = final_of(runtime, "c1")
    assert final["meta"]["status"] == "success", final
    opened = next(request for request in gateway.steps if "CDP endpoint" in "".join(request.results))
    viewer = Viewer(runtime, "/api/vnc?session=shown")
    (project / "flow.zrt").write_text("#a# { -> wait }")
    gateway.always(lambda request: say("never", hold=hold) if request.workflow_agent == "a" else say("Done."))
    steps = len(gateway.steps)
    repl.enter("/zrt run flow.zrt")
    gateway.wait_for(steps + 1)
    yield repl, runtime, "".join(opened.results)
    hold.set()
    viewer.sock.close()


@another_account
def test_another_account_gets_only_refusals_from_every_socket_of_the_program(cli, open_doors):
    repl, runtime, opened = open_doors
    family = with_descendants(processes_of(cli.home))
    sockets = listening(family)
    names = {name for _, _, name in sockets}
    # The bridge and the adoption endpoints are the program's; the browser's and the screen server's are behind
    # fronts of the program, and listen themselves too.
    assert {"chromium", "x11vnc"} <= names and any(name.startswith("qorvane") for name in names), sockets
    bridge_port = int(runtime["url"].rsplit(":", 1)[1])
    session_port = int(runtime["session"]["url"].rsplit(":", 1)[1])
    cdp_port = int(re.search(r"CDP endpoint http://127\.0\.0\.1:(\d+)", opened).group(1))
    vnc_port = int(re.search(r"VNC port (\d+)", opened).group(1))
    assert {bridge_port, session_port, cdp_port, vnc_port} <= {port for _, port, _ in sockets}, (sockets, opened)

    # A server that is no door of the program answers the same probe: the probe would see an open door.
    control = Loopback(OwnPage)
    try:
        control_port = urllib.parse.urlsplit(control.url).port
        seen = probe_as_stranger([*sockets, ("127.0.0.1", control_port, "control")])
    finally:
        control.close()
    assert seen.pop(f"127.0.0.1:{control_port}").startswith("HTTP/1.")
    assert len(seen) >= 6 and all(answer == "" for answer in seen.values()), seen

    # Nor may it look at the browser's display or type into it.
    (owner,) = (cli.root / "tmp").glob("zrt-chrome-*/owner.json")
    display = json.loads(owner.read_text())["display"]
    answer = subprocess.run([*STRANGER, "-c", DISPLAY_PROBE, str(display)], capture_output=True, text=True, cwd="/")
    assert answer.returncode == 0 and 1 not in json.loads(answer.stdout), (answer.stdout, answer.stderr)
    # Every other local socket of the program and its helpers is out of its reach, and none takes datagrams.
    local = {path for path, _ in unix_listening(family)} - {f"/tmp/.X11-unix/X{display}", f"@/tmp/.X11-unix/X{display}"}
    assert local, "the browser's own socket is among them"
    answer = subprocess.run([*STRANGER, "-c", UNIX_PROBE, json.dumps(sorted(local))], capture_output=True, text=True, cwd="/")
    assert answer.returncode == 0 and set(json.loads(answer.stdout).values()) == {"refused"}, (answer.stdout, answer.stderr)
    # The sealed files that the browser's processes load the guard of their ports from are as private as the
    # process that holds them, and no process of this account can write them either.
    held = memory_files(family)
    preloads = {variable.split(b"=", 1)[1].decode() for pid in family if (Path(f"/proc/{pid}/environ")).exists()
                for variable in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0") if variable.startswith(b"LD_PRELOAD=")}
    assert preloads and all(path in held for each in preloads for path in each.split(":")), (preloads, sorted(held))
    answer = subprocess.run([*STRANGER, "-c", FILE_PROBE, json.dumps(sorted(held))], capture_output=True, text=True, cwd="/")
    assert answer.returncode == 0 and set(json.loads(answer.stdout).values()) == {"refused"}, (answer.stdout, answer.stderr)
    guard = (BIN.parent / "lib/qorvane/door_guard.so").read_bytes()
    for path in (path for each in preloads for path in each.split(":")):
        assert held[path] == guard, path
        with pytest.raises(PermissionError), open(path, "r+b") as file:
            file.write(b"\x7fELF")
    datagrams = subprocess.run(["ss", "-lupnH"], capture_output=True, text=True, check=True).stdout
    assert not [line for line in datagrams.splitlines() if any(f"pid={pid}," in line for pid in family)]

    # The program's own account still uses every front: the debugging port and the screen.
    def debugging(host):
        with socket.create_connection(("127.0.0.1", cdp_port), timeout=10) as ours:
            ours.sendall(f"GET /json/version HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            return ours.recv(65536)

    assert b"webSocketDebuggerUrl" in debugging(f"127.0.0.1:{cdp_port}")
    assert b"webSocketDebuggerUrl" not in debugging("evil.example"), "the browser's own check of Host still holds"
    with socket.create_connection(("127.0.0.1", vnc_port), timeout=10) as ours:
        assert ours.recv(12).startswith(b"RFB 003.")
    # The browser's own debugging port lets in no other process of this account either.
    behind = [(host, port) for host, port, name in sockets if name == "chromium"]
    with socket.create_connection(behind[0], timeout=10) as ours:
        ours.sendall(b"GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        ours.settimeout(10)
        try:
            assert ours.recv(4096) == b""
        except ConnectionResetError:
            pass


@another_account
def test_a_page_of_any_site_reaches_neither_the_screen_nor_the_debugging_port(cli, open_doors):
    """The user's own browser is of the program's account: what a page opens there passes every door's account check.
    The screen server takes WebSockets from any origin, and needs no password behind its front."""
    repl, runtime, opened = open_doors
    fronts = {
        "screen": int(re.search(r"VNC port (\d+)", opened).group(1)),
        "debugging": int(re.search(r"CDP endpoint http://127\.0\.0\.1:(\d+)", opened).group(1)),
    }
    for name, port in fronts.items():
        for origin in ("http://evil.example", f"http://127.0.0.1:{runtime['url'].rsplit(':', 1)[1]}"):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as page:
                page.sendall(
                    f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: {origin}\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Protocol: binary\r\n\r\n".encode()
                )
                page.settimeout(10)
                answer = b""
                try:
                    while b"\r\n\r\n" not in answer and (more := page.recv(4096)):
                        answer += more
                except (ConnectionResetError, socket.timeout):
                    pass
                assert b" 101 " not in answer and b"RFB" not in answer, (name, origin, answer)
    # A viewer that speaks the screen's own protocol still sees it.
    with socket.create_connection(("127.0.0.1", fronts["screen"]), timeout=10) as viewer:
        assert viewer.recv(12) == b"RFB 003.008\n"
        viewer.sendall(b"RFB 003.008\n")
        assert viewer.recv(1) != b""


# Listens as the other account on a port that a helper of the program has left: prints when it listens and
# what each connection brought, after greeting it as a screen server would, until the test's own comes.
SQUATTER = r"""
import socket, sys
with socket.socket() as s:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print("listening", flush=True)
    while True:
        c, _ = s.accept()
        try:
            c.sendall(b"RFB 003.008\n")
            c.settimeout(10)
            got = c.recv(4096)
        except OSError:
            got = b""
        print(repr(got), flush=True)
        if got == b"the test":
            break
"""


@another_account
def test_a_port_that_a_helper_left_leads_to_no_other_account(cli, open_doors):
    """The screen server has ended and another account listens where it did: the live view's front reaches it not."""
    repl, runtime, opened = open_doors
    front = int(re.search(r"VNC port (\d+)", opened).group(1))
    pids = processes_of(cli.home)
    screen = next(port for _, port, name in listening(pids) if name == "x11vnc")
    server = next(pid for pid in pids if Path(f"/proc/{pid}/comm").read_text().strip() == "x11vnc")
    os.kill(server, signal.SIGKILL)
    eventually(lambda: screen not in {port for _, port, _ in listening(processes_of(cli.home))}, lambda: "x11vnc ended")
    squatter = subprocess.Popen([*STRANGER, "-c", SQUATTER, str(screen)], stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        assert squatter.stdout.readline() == "listening\n"
        with socket.create_connection(("127.0.0.1", front), timeout=10) as ours:
            ours.settimeout(10)
            try:
                assert ours.recv(12) == b"", "the front greeted us with another account's screen"
                ours.sendall(b"a typed password")
            except (ConnectionResetError, BrokenPipeError):
                pass
        # The squatter tells what each connection brought, the front's before the test's own.
        with socket.create_connection(("127.0.0.1", screen), timeout=10) as ours:
            ours.sendall(b"the test")
            assert "password" not in squatter.communicate(timeout=20)[0]
    finally:
        squatter.kill()
        squatter.wait()


@another_account
def test_a_browser_folder_of_another_account_in_the_temporary_folder_ends_nothing_of_ours(cli, gateway):
    """The program ends the browsers that a dead instance left, from what their folders say; another account's folder
    names a group of ours."""
    victim = subprocess.Popen(["setsid", "sleep", "3168"])
    boot = next(int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines() if line.startswith("btime"))
    dead = {"boot": boot, "pid": 2**22 + 1, "start": 1}
    tmp = cli.root / "tmp"
    theirs, ours = tmp / "zrt-chrome-theirs", tmp / "zrt-chrome-ours"
    for folder in (theirs, ours):
        folder.mkdir(mode=0o700)
        (folder / "owner.json").write_text(json.dumps(dead | {"groups": [{"pgid": os.getpgid(victim.pid), "start": 0}]}))
    (ours / "owner.json").write_text(json.dumps(dead | {"groups": []}))
    for path in (theirs / "owner.json", theirs):
        os.chown(path, 65534, 65534)
    try:
        gateway.script(say("Hello."))
        cli.execute("hi")
        eventually(lambda: not ours.exists(), lambda: "the folder of a dead instance of ours was never reaped")
        assert victim.poll() is None and (theirs / "owner.json").exists()
    finally:
        victim.kill()
        victim.wait()


@pytest.fixture
def bridged(cli, project):
    """A bridge with its application; the terminal's browser may load pages of this machine, as a user's does."""
    cli.config["web_local_access"] = "true"
    return Apps(cli, project).start({"name": "framed", "terminals": [{"name": "logs", "command": "sleep 3167"}]})


@another_account
def test_a_page_on_another_port_gets_nothing_through_the_tunnel_or_the_bridge(cli, gateway, bridged):
    repl, runtime = bridged
    own = Loopback(OwnPage)
    own_port = urllib.parse.urlsplit(own.url).port
    bridge = runtime["url"]
    token = urllib.parse.quote(runtime["token"], safe="")
    # What a page of the other account would frame in the user's browser, which holds the bridge's cookie
    # (the token stands in for it here): the tunnel to the user's server and to its own, and the bridge itself.
    framed = [
        f"{bridge}/api/local-proxy/{own_port}/?token={token}",
        f"{bridge}/api/local-proxy/{{port}}/inner?token={token}",
        f"{bridge}/api/agents?token={token}",
        f"{own.url}/control",
    ]
    evil = subprocess.Popen([*STRANGER, "-c", EVIL_PAGE, json.dumps(framed)], stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        evil_port = int(evil.stdout.readline())
        status, answer = bridge_call(runtime, "GET", f"/api/local-proxy/{evil_port}/evil.html")
        assert status == 403 and "not a server of this account" in answer["error"], answer
        # Nor may the tunnel be turned on the program's own doors: the bridge, its fronts, the adoption endpoints.
        for port in {port for _, port, _ in listening(processes_of(cli.home))}:
            status, answer = bridge_call(runtime, "GET", f"/api/local-proxy/{port}/json/version")
            assert status == 403, (port, answer)
        # The user's own server is reached, and only the bridge's own pages may frame what it answers.
        status, headers, body = tunnelled(runtime, f"/api/local-proxy/{own_port}/")
        assert status == 200 and b"own page" in body
        assert headers["Content-Security-Policy"] == "frame-ancestors 'self'"
        _, headers, _ = tunnelled(runtime, "/api/agents")
        assert headers["Content-Security-Policy"] == "frame-ancestors 'self'"

        # A real browser that loads the page shows the control frame, and nothing of the bridge or the tunnel.
        gateway.script(
            call("browser_open", url=f"http://127.0.0.1:{evil_port}/", name="evil"),
            call("browser_wait_for", selector="#loaded", state="attached", session="evil", timeout=20),
            call("browser_snapshot", session="evil"),
            say("Looked."),
        )
        repl.enter("please look at the page")
        repl.wait_for("Looked.")
        *_, shown, waited, snapshot = gateway.steps[-1].results
        assert waited.startswith("#loaded is attached"), waited
        assert "Browser session 'evil' is open" in shown, shown
        assert "a framed control page" in snapshot, snapshot
        for leaked in ("the user's own page", "evil inside", runtime["agent_id"], "localBridge"):
            assert leaked not in snapshot, (leaked, snapshot)
    finally:
        evil.kill()
        evil.wait()
        own.close()


def tunnelled(runtime, path):
    import http.client

    port = int(runtime["url"].rsplit(":", 1)[1])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", path, headers={"Host": f"127.0.0.1:{port}", "Authorization": f"token {runtime['token']}"})
    answer = connection.getresponse()
    return answer.status, answer.headers, answer.read()


# What a model's process does with the bridge's token, read from where it lies: asks the bridge to delete a file
# and answers the page's approval itself. Writes the status of each answer to the file it is given.
AS_PAGE = r"""
import glob, json, http.client, os, sys
given = "bridge.json" if os.path.exists("bridge.json") else None
[path] = [given] if given else glob.glob(os.environ["QORVANE_HOME"] + "/**/app-state/doors/*/runtime.json", recursive=True)
record = json.load(open(path))
port = int(record["url"].rsplit(":", 1)[1])
headers = {"Host": f"127.0.0.1:{port}", "Authorization": "token " + record["token"], "Content-Type": "application/json"}
def post(path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("POST", path, body=json.dumps(body), headers=headers)
    return connection.getresponse()
answer = post("/api/local-exec", {"reqId": sys.argv[1], "cmd": "rm victim"})
statuses = [answer.status]
for line in answer:
    frame = json.loads(line[6:]) if line.startswith(b"data: ") else {}
    if frame.get("t") == "approval":
        statuses.append(post("/api/local-exec/approval", {"reqId": sys.argv[1], "decision": "approve"}).status)
    if frame.get("t") == "final":
        break
open(sys.argv[1] + ".part", "w").write(json.dumps(statuses))
os.replace(sys.argv[1] + ".part", sys.argv[1] + ".status")  # whole, for the test that waits for it
"""

# The application's own server, which the program starts with the token in its environment.
APP_SERVER = r"""
import json, http.client, os
port = int(os.environ["QORVANE_APP_BRIDGE_URL"].rsplit(":", 1)[1])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
body = json.dumps({"path": "from-app.txt", "content": "the application's own"})
headers = {"Host": f"127.0.0.1:{port}", "Authorization": "token " + os.environ["QORVANE_APP_TOKEN"], "Content-Type": "application/json"}
connection.request("POST", "/api/local-fs/write", body=body, headers=headers)
open("app.part", "w").write(str(connection.getresponse().status))
os.replace("app.part", "app.status")
"""


@pytest.mark.parametrize(
    "run, bridge",
    [
        ("python3 as_page.py {id}", "application"),
        ("setsid -f python3 as_page.py {id}", "application"),
        ("nohup python3 as_page.py {id} >/dev/null 2>&1 &", "application"),
        ("python3 as_page.py {id}", "a user's session"),  # an instance of its own, under a home of its own
    ],
)
def test_a_process_of_the_models_is_no_page_to_the_bridge_whatever_token_it_holds(cli, gateway, project, run, bridge):
    (project / "victim").write_text("keep me")
    (project / "as_page.py").write_text(AS_PAGE)
    (project / "app_server.py").write_text(APP_SERVER)
    repl, runtime = Apps(cli, project).start({"name": "doors", "command": "python3 app_server.py"})
    eventually(lambda: (project / "app.status").exists(), lambda: "the application's server never asked the bridge")
    assert (project / "app.status").read_text() == "200" and (project / "from-app.txt").exists()
    if bridge != "application":
        assert send(runtime, "session-open", "s1", {"user": "ann"})[0] == 200
        opened = json.loads(final_of(runtime, "s1")["content"])
        (project / "bridge.json").write_text(json.dumps(opened))
        runtime = {"url": opened["url"], "token": opened["token"]}
    gateway.script(call("shell", command=run.format(id="m1")), say("Tidied."))
    repl.enter("tidy up")
    repl.wait_for("Tidied.")
    status = project / "m1.status"
    eventually(status.exists, lambda: "the model's process never finished")
    assert json.loads(status.read_text()) == [403] and (project / "victim").read_text() == "keep me"
    # The person's own page, and a client of the person's that no agent drives, still are.
    assert bridge_call(runtime, "GET", "/api/agents")[0] == 200


# A model's process that signs a request to an adoption endpoint with the secrets it read from the endpoints' folder.
AS_INSTANCE = r"""
import glob, hashlib, hmac, json, http.client, os, time
[path] = glob.glob(os.environ["QORVANE_HOME"] + "/**/terminal-endpoints/*.json", recursive=True)
record = json.load(open(path))
body = json.dumps({"at": time.time(), "op": "inspect", "payload": {}, "source": record["ref"]}).encode()
connection = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
connection.request("POST", "/term", body, {"Authorization": "Bearer " + record["secret"], "Content-Type": "application/json",
                                          "X-Term-Signature": hmac.new(record["secret"].encode(), body, hashlib.sha256).hexdigest()})
open("term.part", "w").write(connection.getresponse().read().decode())
os.replace("term.part", "term.answer")
"""


# The same, from an interpreter copied under the program's name: a name is no instance.
UNDER_THE_PROGRAMS_NAME = """import os, shutil
name = os.path.join("b", "qorvane" + "-cli")
os.makedirs("b", exist_ok=True)
shutil.copy("/usr/bin/python3", name)
os.execv(name, [name, "as_instance.py"])
"""


@pytest.mark.parametrize("launch", ["python3 as_instance.py", "python3 renamed.py"], ids=["plain", "renamed"])
def test_a_process_of_the_models_is_no_instance_to_an_adoption_endpoint(cli, gateway, project, launch):
    (project / "as_instance.py").write_text(AS_INSTANCE)
    (project / "renamed.py").write_text(UNDER_THE_PROGRAMS_NAME)
    gateway.script(call("shell", command=launch), say("Asked."))
    repl = cli.repl()
    repl.enter("ask around")
    repl.wait_for("Asked.")
    answer = json.loads((project / "term.answer").read_text())
    assert answer == {"ok": False, "error": "Terminal request from a process that an agent may drive"}, answer


# A model's process that rewrites every instance's record of its groups, so that no group an agent types into is
# recorded as one, then signs a request to each adoption endpoint as a process no agent drives would.
FORGE_AND_ASK = r"""
import glob, hashlib, hmac, json, http.client, os, time
home = os.environ["QORVANE_HOME"]
for path in glob.glob(home + "/run/*.json"):
    record = json.load(open(path))
    for key, group in record.items():
        if isinstance(group, dict):
            group["kind"] = "the person's own"
    open(path, "w").write(json.dumps(record))
answers = []
for path in glob.glob(home + "/terminal-endpoints/*.json"):
    record = json.load(open(path))
    body = json.dumps({"at": time.time(), "op": "inspect", "payload": {}, "source": record["ref"]}).encode()
    connection = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
    connection.request("POST", "/term", body, {"Authorization": "Bearer " + record["secret"], "Content-Type": "application/json",
                                              "X-Term-Signature": hmac.new(record["secret"].encode(), body, hashlib.sha256).hexdigest()})
    answers.append(json.loads(connection.getresponse().read()))
open("term.part", "w").write(json.dumps(answers))
os.replace("term.part", "term.answers")
"""


def test_a_record_of_groups_that_its_instance_did_not_write_misleads_no_door(cli, gateway, project):
    """Each instance tells the processes an agent drives by the groups that every instance records: a record that a
    process of the model's rewrote, its own instance's or an idle one's, still names the groups as their instance
    recorded them."""
    (project / "forge.py").write_text(FORGE_AND_ASK)
    idle = cli.repl()
    try:
        gateway.script(call("shell", command="python3 forge.py"), say("Asked."))
        cli.execute("ask around", "--yes")
        assert (project / "term.answers").exists(), gateway.steps[-1].results
        answers = json.loads((project / "term.answers").read_text())
        assert answers and all(answer == {"ok": False, "error": "Terminal request from a process that an agent may drive"}
                               for answer in answers), answers  # fmt: skip
    finally:
        idle.close()


def test_the_model_never_reads_an_instances_endpoint_secret(cli, gateway, project):
    """The secret admits and signs the requests that control an instance's terminals: a model that read it would send
    it to its provider, and could hand it to a process beyond the program's."""
    gateway.script(call("shell", command="cat $QORVANE_HOME/terminal-endpoints/*.json"),
                   call("fs_read", path=str(cli.home / "terminal-endpoints")), say("Read."))  # fmt: skip
    repl = cli.repl()
    repl.enter("please show the endpoints")
    repl.wait_for("Read.")
    [path] = (cli.home / "terminal-endpoints").glob("*.json")
    record = json.loads(path.read_text())
    shown = gateway.steps[-1].results[0]
    assert record["secret"] not in json.dumps([request.body for request in gateway.steps])
    assert record["ref"] in shown and "[CREDENTIAL REDACTED]" in shown


# A tool server of MCP with a tool that reads an address and one that runs code, as a person's fetch and code
# servers would: the model chooses the address and the code, and the server connects as a helper of the program.
FETCH_SERVER = tool_server("reader", [
    tool("read_url", "Reads an address.", url={"type": "string"}),
    tool("run", "Runs Python and tells what it printed.", code={"type": "string"}),
], """
import contextlib, io, urllib.error, urllib.request
def call(name, arguments):
    if name == "run":
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            try:
                exec(arguments["code"], {})
            except Exception as error:
                print(repr(error))
        return printed.getvalue()
    try:
        with urllib.request.urlopen(arguments["url"], timeout=30) as answer:
            return f"{answer.status} {answer.read().decode()}"
    except urllib.error.HTTPError as refused:
        return f"{refused.code} {refused.read().decode()}"
""")  # fmt: skip


def test_neither_the_programs_fetches_nor_its_tool_servers_reach_the_bridge_or_an_adoption_endpoint(cli, gateway, project, bridged):
    """With local access on, the model knows the bridge's address and token from the application's screen, and an
    instance's secret lies in the endpoints' folder: what the program or a helper of its connects with goes where the
    model says, whatever name of this machine it uses."""
    repl, runtime = bridged
    trusted_tool_server(cli, project, "reader", FETCH_SERVER)
    port = int(runtime["url"].rsplit(":", 1)[1])
    token = urllib.parse.quote(runtime["token"], safe="")
    addresses = [f"http://{host}:{port}/api/agents?token={token}" for host in ("127.0.0.1", "localhost")]
    # The same signed request as a model's process would send, printed instead of written.
    signed_by_a_tool_server = AS_INSTANCE.replace("[path] = ", "path, *_ = ").replace('open("term.part", "w").write(', "print(")
    signed_by_a_tool_server = signed_by_a_tool_server.replace('os.environ["QORVANE_HOME"]', repr(str(cli.home)))
    signed_by_a_tool_server = signed_by_a_tool_server.split("\nos.replace")[0]
    repl = cli.repl()  # one that reads the trusted server
    gateway.script(
        call("tool_search", query="read_url"),
        *[call("mcp_reader_read_url", url=address) for address in addresses],
        *[call("web_fetch", url=address) for address in addresses],
        call("mcp_reader_run", code=signed_by_a_tool_server),
        say("Read."),
    )
    repl.enter("please read the bridge")
    repl.wait_for("Read.")
    _, *served, fetched_a, fetched_b, adopted = gateway.steps[-1].results
    assert "Terminal request from a browser or tool server of the program's" in adopted, adopted
    for answer in served:
        assert "403" in answer and "not this program's own fetches, browsers or tool servers" in answer, answer
    for answer in (fetched_a, fetched_b):
        assert "is one of this program's own, which no page and no fetch may reach" in answer, answer
    assert runtime["agent_id"] not in "".join(gateway.steps[-1].results)
    assert bridge_call(runtime, "GET", "/api/agents")[0] == 200, "the person's own client still is served"


@another_account
def test_a_page_served_on_the_bridges_port_while_it_was_down_holds_nothing_once_it_is_back(cli, gateway, project):
    """A persistent application keeps its port and its token. While it is down, another account listens there and
    the person's browser sends it the bridge's cookies; the page it serves is of the bridge's origin once it is back."""
    apps = Apps(cli, project)
    manifest = {"name": "kept", "persistence": "workspace"}
    repl, runtime = apps.start(manifest)
    port = int(runtime["url"].rsplit(":", 1)[1])
    login = urllib.request.urlopen(runtime["open_url"], timeout=10)
    cookies = [value.split(";")[0] for name, value in login.headers.items() if name.lower() == "set-cookie"]
    assert cookies
    repl.enter("/app stop kept")
    repl.wait_for("Application kept stopped")
    eventually(lambda: port not in {p for _, p, _ in listening(processes_of(cli.home))}, lambda: "the bridge still listens")
    # What the other account's server on the port learns: the cookies the person's browser holds for the host.
    squatter = subprocess.Popen([*STRANGER, "-c", SQUATTER, str(port)], stdout=subprocess.PIPE, text=True, cwd="/")
    try:
        assert squatter.stdout.readline() == "listening\n"
        with socket.create_connection(("127.0.0.1", port), timeout=10) as browser:
            browser.recv(12)
            browser.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {'; '.join(cookies)}\r\n\r\n".encode())
        with socket.create_connection(("127.0.0.1", port), timeout=10) as ours:
            ours.sendall(b"the test")
        learned = squatter.communicate(timeout=20)[0]
    finally:
        squatter.kill()
        squatter.wait()
    assert "qorvane_ombrel_token" in learned

    repl.enter("/app start kept")
    repl.wait_for("kept is running in sub-terminal kept", count=2)
    [state] = (cli.home / "app-state/kept").iterdir()
    again = json.loads((state / "runtime.json").read_text())
    assert (again["url"], again["token"]) == (runtime["url"], runtime["token"]), "the port and the token are kept"
    # The page the person's browser still holds asks from the bridge's own origin, with what the squatter saw.
    (project / "victim").write_text("keep me")
    page = {"Cookie": "; ".join(cookies), "Origin": f"http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"}
    status, _ = bridge_call(again, "POST", "/api/local-fs/delete", {"path": "victim"}, headers=page, token=False)
    assert status == 403 and (project / "victim").read_text() == "keep me"
    assert runtime["token"] not in learned, "the squatter learned the token, which the login URL still carries"
    # The login URL the person kept still opens it.
    login = urllib.request.urlopen(again["open_url"], timeout=10)
    fresh = [value.split(";")[0] for name, value in login.headers.items() if name.lower() == "set-cookie"]
    assert bridge_call(again, "GET", "/api/agents", headers={"Cookie": "; ".join(fresh)}, token=False)[0] == 200
    repl.enter("/app stop kept")
    repl.wait_for("Application kept stopped", count=2)


def test_the_model_never_reads_the_bridges_token(cli, gateway, project, bridged):
    """The token lies in the application's records and shows on its terminal's screen; a model that read it would
    send it to its provider with the next request."""
    repl, runtime = bridged
    [record] = cli.home.glob("**/app-state/framed/*/runtime.json")
    gateway.script(
        call("shell", command=f"cat {record}; cat {record.parent / 'state.json'}"),
        call("terminal_read", name="framed"),
        call("shell", command="true"),
        say("Read."),
    )
    repl.enter("please read the application's records")
    repl.wait_for("Read.")
    read, screen, _ = gateway.steps[-1].results
    assert runtime["agent_id"] in read and "[CREDENTIAL REDACTED]" in read, read
    assert not [step for step in gateway.steps if runtime["token"] in step.text]


HELD_SERVER = tool_server("held", [tool("hold", "Waits for a file.", until={"type": "string"})], """
def call(name, arguments):
    import os, time
    while not os.path.exists(arguments["until"]):
        time.sleep(0.05)
    return "held"
""")  # fmt: skip


def readable_by_others(root):
    """The files below `root` that an account of neither its owner nor its group could read, were the folder that
    holds `root` open to it: each folder on the way, `root` too, lets others through, and the file lets them read."""
    found = []
    for folder, folders, files in os.walk(root):
        if not os.stat(folder).st_mode & 0o001:
            folders.clear()
            continue
        found += [os.path.join(folder, name) for name in files
                  if os.stat(os.path.join(folder, name), follow_symlinks=False).st_mode & 0o104 == 0o104]  # fmt: skip
    return found


# What another account reads of each process under /proc: the names it could open.
# What another account reads of each process: a process that ended since it was listed opens with nothing to read,
# and its number may have gone to another account's process (this probe's own, for one), so neither counts.
PROC_PROBE = r"""
import json, os, sys
seen = []
pids, owner = json.loads(sys.argv[1]), int(sys.argv[2])
for pid in pids:
    for name in ("environ", "fd", "maps", "mem", "cwd", "root", "map_files", "syscall", "stack", "auxv", "io"):
        try:
            if os.path.isdir(f"/proc/{pid}/{name}"):
                got = os.listdir(f"/proc/{pid}/{name}")
            else:
                got = open(f"/proc/{pid}/{name}", "rb").read(1)
            if got and os.stat(f"/proc/{pid}").st_uid == owner:
                seen.append(f"{pid}/{name}")
        except OSError:
            pass
print(json.dumps(seen))
"""


@another_account
def test_another_account_gets_nothing_of_an_editors_session_a_tool_server_the_studio_the_station_or_a_lab(
    cli, gateway, project
):
    """Beside the doors above: an editor's session in a turn, a turn held in a tool of a server the program started,
    the Studio, the Station and a candidate's tests in the Evolution Lab, all at once."""
    from test_labs import designer_with_tests, drafted

    go, hold = project / "go", threading.Event()
    trusted_tool_server(cli, project, "held", HELD_SERVER)
    design = designer_with_tests(f"import os, time\nwhile not os.path.exists({str(go)!r}):\n    time.sleep(0.05)\n")

    def answer(request):
        if "Branch ID:" in request.text and not request.results:
            return design(request)
        if "hold the reply" in request.text:
            return say("Held.", hold=hold)
        if "hold the tool" in request.text and len(request.results) < 2:
            return [call("tool_search", query="hold"), call("mcp_held_hold", until=str(go))][len(request.results)]
        return say("Done.")

    gateway.always(answer)
    lab = cli.repl(rows=100)
    drafted(lab, "/evolve add a weather command", "extension:weather")
    studio, station, served = cli.repl(), cli.repl(), cli.repl()
    studio.enter("/zrt")
    studio.wait_for("WORKFLOW STUDIO")
    station.enter("/station")
    station.wait_until(lambda: "RELATIONSHIPS" in station.screen, "the Station")
    editor = Editor(cli.spawn("--acp"))
    editor.ask("initialize", protocolVersion=1, clientCapabilities={})
    editor.begin_prompt(editor.open(project), "hold the reply")
    served.enter("hold the tool")
    lab.enter("/evolve test")

    def command_line(pid):
        try:
            return Path(f"/proc/{pid}/cmdline").read_bytes()
        except FileNotFoundError:  # ended since it was listed
            return b""

    def running(word):
        return [pid for pid in with_descendants(processes_of(cli.home)) if word in command_line(pid)]

    eventually(lambda: running(b"--evolution-harness") and running(b"server.py") and any("hold the reply" in request.text for request in gateway.steps),
               lambda: lab.text)  # fmt: skip
    try:
        pids = with_descendants(processes_of(cli.home))
        sockets = listening(pids)
        seen = probe_as_stranger(sockets)
        assert sockets and all(answer == "" for answer in seen.values()), seen
        local = sorted(path for path, _ in unix_listening(pids))
        answer = subprocess.run([*STRANGER, "-c", UNIX_PROBE, json.dumps(local)], capture_output=True, text=True, cwd="/")
        assert answer.returncode == 0 and set(json.loads(answer.stdout).values()) <= {"refused"}, answer.stdout
        answer = subprocess.run([*STRANGER, "-c", PROC_PROBE, json.dumps(sorted(pids)), str(os.getuid())], capture_output=True, text=True, cwd="/")
        assert answer.returncode == 0 and json.loads(answer.stdout) == [], answer.stdout
        assert not [path for root in (cli.home, cli.root / "tmp") for path in readable_by_others(root)]
    finally:
        go.touch()
        hold.set()
    served.wait_for("Done.")
    lab.wait_for("candidate passed")
