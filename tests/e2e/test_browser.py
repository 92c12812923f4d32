"""The browser tools against pages served on this machine, as the model drives them."""

import json
import re
import socket
import threading
import time
from pathlib import Path

import pytest

from rig import call, say
from rig.site import Handler, Loopback

PROBE = b"""
function probe(where, done) {
  const port = self.location.port;
  const attempts = [`ws://0.0.0.0:${port}/zero-${where}`, `ws://169.254.169.254/metadata-${where}`,
                    `ws://127.0.0.1:${port}/own-${where}`];
  const next = () => {
    if (!attempts.length) return done();
    const socket = new WebSocket(attempts.shift());
    socket.onclose = next;
  };
  next();
}
"""

SOCKETS = b"""<title>Sockets</title><script src="/probe.js"></script><script>
let left = 3;
const one = () => { if (--left === 0) document.body.insertAdjacentHTML('beforeend', '<p id="done">done</p>'); };
probe('page', one);
new Worker('/worker.js').onmessage = one;
const shared = new SharedWorker('/shared.js');
shared.port.onmessage = one;
shared.port.start();
</script>"""


def marked(text, words):
    """Whether the words stand inside a block of untrusted web content."""
    at = text.find(words)
    opened = text.rfind("[untrusted web content from ", 0, at)
    return at >= 0 and opened >= 0 and "[end of untrusted web content]" not in text[opened:at] and (
        "[end of untrusted web content]" in text[at:]
    )


class Pages(Handler):
    pages = {
        "/sockets": ("text/html", SOCKETS),
        "/dialogs": ("text/html", b"""<title>Dialogs</title><p id="out">unasked</p>
            <button id="b" onclick="alert('hi'); out.textContent = 'confirmed ' + confirm('sure?')">Go</button>"""),
        "/greeting": ("text/html", b"<title>Greeting</title><script>alert('welcome')</script><p>Hello</p>"),
        "/printing": ("text/html", b"""<title>Printing</title><p id="out">unprinted</p>
            <button id="p" onclick="print(); out.textContent = 'went on'">Print</button>"""),
        "/form": ("text/html", b"""<title>Sign in</title><form>
            <label>Email <input type=email id=email></label>
            <input type=checkbox id=cb><label for=cb>Remember me</label>
            <span id=word>Secret word</span><input type=password aria-labelledby=word placeholder=hidden>
            <button type=button id=go onclick="out.textContent = 'pressed'">Go</button></form><p id=out></p>"""),
        "/late": ("text/html", b"""<title>Late</title><p id=t>Loading...</p><script>
            setTimeout(() => fetch('/words').then(r => r.text()).then(t => { document.getElementById('t').textContent = t; }), 300);
            </script>"""),
        "/words": ("text/plain", b"The words came late."),
        "/stalled": ("text/html", b"<title>Stalled</title><p>Here before the picture</p><img src='/never.png'>"),
        "/restless": ("text/html", b"""<title>Restless</title><p>Always moving</p><p id=t>0</p><script>
            let n = 0; setInterval(() => { document.getElementById('t').textContent = 'tick ' + (++n); }, 100);
            </script>"""),
        "/spinning": ("text/html", b"""<title>Spinning</title><p id=t>calm</p><script>
            setTimeout(() => { for (;;) {} }, 300);
            </script>"""),
        "/probe.js": ("text/javascript", PROBE),
        "/worker.js": ("text/javascript", b"importScripts('/probe.js'); probe('worker', () => postMessage('done'));"),
        "/shared.js": ("text/javascript",
                       b"importScripts('/probe.js'); onconnect = (e) => probe('shared', () => e.ports[0].postMessage('done'));"),
    }  # fmt: skip
    upgrades = []
    released = threading.Event()

    def do_GET(self):
        if self.path == "/never.png":
            Pages.released.wait(60)  # the page's load never comes while a test looks
            return self.send(b"", 404)
        if self.path == "/refusing":
            return self.send(b"<title>No</title><p>Forbidden here, go away.</p>", 403, {"Content-Type": "text/html"})
        if self.headers.get("Upgrade", "").lower() == "websocket":
            Pages.upgrades.append(self.path)
            return self.send(b"", 403)  # refused: the page's socket closes
        kind, body = self.pages.get(self.path, ("text/plain", b"missing"))
        self.send(body, 200 if self.path in self.pages else 404, {"Content-Type": kind})


@pytest.fixture
def pages():
    Pages.upgrades = []
    Pages.released.clear()
    served = Loopback(Pages)
    yield served.url
    Pages.released.set()
    served.close()


def test_the_pages_sockets_reach_only_what_the_address_rule_allows(cli, gateway, pages):
    cli.config["web_local_access"] = "true"
    gateway.script(
        call("browser_open", url=f"{pages}/sockets", name="s"),
        call("browser_wait_for", selector="#done", state="attached", timeout=30),
        call("browser_get_errors"),
        say("Waited."),
    )
    assert cli.execute("open the page").returncode == 0
    _, waited, errors = gateway.steps[-1].results
    assert waited.startswith("#done is attached"), waited
    # Local access lets each of them reach its own server, and nothing else.
    assert sorted(Pages.upgrades) == ["/own-page", "/own-shared", "/own-worker"]
    port = pages.rsplit(":", 1)[1]
    assert f"request 0.0.0.0:{port}: refused by the address rule" in errors, errors
    assert "request 169.254.169.254:80: refused by the address rule" in errors, errors


# As the model reads it, under the name it calls the tool by.
NO_CHANNEL = "browser_evaluate needs approval (Evaluate JS: 1+1) (approval required but no approval channel available)"


def test_a_script_on_the_page_asks_in_audit_mode_and_runs_unasked_only_when_the_policy_is_off(cli, gateway):
    steps = [{"action": "evaluate", "script": "window['fe'+'tch'] && 2"}]
    gateway.script(
        call("browser_open", url="about:blank", name="s"),
        call("browser_evaluate", script="1+1"),
        call("browser_test_flow", steps=steps),
        say("Refused."),
    )
    done = cli.execute("run a script")
    _, evaluated, flow = gateway.steps[-1].results
    assert evaluated.startswith(f"[tool error] browser_evaluate: {NO_CHANNEL}"), evaluated
    assert "1. evaluate FAILED: browser.evaluate needs approval (Evaluate JS: window['fe'+'tch'] && 2)" in done.stdout

    repl = cli.repl()
    gateway.script(call("browser_open", url="about:blank", name="s"), call("browser_evaluate", script="6*7"), say("Asked."))
    repl.enter("run a script")
    repl.wait_for("Evaluate JS: 6*7")
    repl.answer("y")
    repl.wait_for("Asked.")
    repl.wait_for_prompt()
    assert gateway.steps[-1].results[-1].startswith("[untrusted web content from a script on about:blank"), gateway.steps[-1].results
    assert "42" in gateway.steps[-1].results[-1]
    repl.enter("/exit")
    repl.wait_for_exit()

    cli.write_home("policy.json", {"mode": "disabled"})
    gateway.script(call("browser_open", url="about:blank", name="s"), call("browser_evaluate", script="1+1"), say("Ran."))
    cli.execute("run a script")
    assert "\n2\n" in gateway.steps[-1].results[-1], gateway.steps[-1].results


def test_a_dialog_is_answered_at_once_and_named_to_the_model(cli, gateway, pages):
    cli.config.update(web_local_access="true", browser_auto_snapshot="false")
    gateway.script(
        call("browser_open", url=f"{pages}/dialogs", name="d"),
        call("browser_click", selector="#b"),
        call("browser_snapshot"),
        call("browser_navigate", url=f"{pages}/greeting"),
        say("Clicked."),
    )
    assert cli.execute("click it").returncode == 0
    _, clicked, snapshot, navigated = gateway.steps[-1].results
    # What the page wrote, its dialogs' messages and its title, is marked as the page's words.
    assert clicked.startswith("Clicked #b (button).\n[untrusted web content from the page's dialogs"), clicked
    said = "The page showed an alert 'hi', which was accepted.\nThe page showed a confirm dialog 'sure?', which was dismissed."
    assert marked(clicked, said), clicked
    assert "confirmed false" in snapshot, snapshot
    assert navigated.startswith(f"Now at {pages}/greeting.\n"), navigated
    assert marked(navigated, "Title: Greeting") and marked(navigated, "The page showed an alert 'welcome'"), navigated

    gateway.script(
        call("browser_open", url=f"{pages}/greeting", name="g"),
        call("browser_get_title"),
        call("browser_expect", title_contains="Farewell"),
        call("browser_test_flow", steps=[{"action": "expect", "title_contains": "Farewell"}], screenshot_on_failure=False),
        say("Checked."),
    )
    assert cli.execute("check the title").returncode == 0
    _, title, expected, flow = [result.split("\n\n<harness_state>")[0] for result in gateway.steps[-1].results]
    assert marked(title, "Greeting"), title
    assert expected.startswith("fail:\n") and marked(expected, 'the title is "Greeting"'), expected
    assert flow.startswith("The flow FAILED.\n") and marked(flow, '1. expect FAILED: fail: the title is "Greeting"'), flow


def test_a_pages_print_never_holds_the_browser(cli, gateway, pages):
    cli.config.update(web_local_access="true", browser_auto_snapshot="false")
    gateway.script(
        call("browser_open", url=f"{pages}/printing", name="p"),
        call("browser_click", selector="#p"),
        call("browser_query", selector="#out"),
        say("Printed."),
    )
    assert cli.execute("print it").returncode == 0
    _, clicked, queried = gateway.steps[-1].results
    assert clicked.startswith("Clicked #p (button)."), clicked
    assert "went on" in queried, queried


def test_a_page_spinning_in_a_script_answers_again_after_a_tool_ran_out_of_time(cli, gateway, pages):
    cli.config.update(web_local_access="true", browser_auto_snapshot="false")
    came = {}

    def noted(name, reply):
        """The reply, once the time its request came is noted."""
        return lambda _: came.setdefault(name, time.monotonic()) and reply

    gateway.script(
        call("browser_open", url=f"{pages}/spinning", name="s"),
        call("browser_wait_for", selector="#never", state="attached", timeout=1),
        noted("asked", call("browser_query", selector="#t")),
        noted("answered", say("Looked.")),
    )
    assert cli.execute("look at it").returncode == 0
    _, waited, queried = [result.split("\n\n<harness_state>")[0] for result in gateway.steps[-1].results]
    assert waited.startswith("[tool error] browser_wait_for:"), waited
    assert "calm" in queried and "error" not in queried, queried
    # The query alone, from the step that asked for it to the one that read it: one that waited out the 30 s a
    # browser is given to answer would take them all.
    assert came["answered"] - came["asked"] < 20, came


def test_the_model_reads_what_the_records_promise(cli, gateway, pages):
    cli.config["web_local_access"] = "true"
    gateway.script(
        call("web_fetch", url=f"{pages}/form"),
        call("browser_open", url=f"{pages}/form", name="f"),
        call("browser_snapshot"),
        call("browser_click", selector="#go"),
        say("Read."),
    )
    assert cli.execute("read the form").returncode == 0
    fetched, opened, snapshot, clicked = [result.split("\n\n<harness_state>")[0] for result in gateway.steps[-1].results]
    assert fetched.startswith(f"Read by the plain request (plain).\n[untrusted web content from {pages}/form"), fetched
    assert "\nTitle: Sign in\n" in fetched, fetched
    assert re.match(r"Browser session 'f' is open: CDP endpoint http://127\.0\.0\.1:\d+, VNC port \d+, display :\d+\.\nPage: http", opened), opened
    assert marked(opened, "Title: Sign in"), opened
    # Named as the accessibility tree names them.
    assert '[1] input[email] "Email"' in snapshot, snapshot
    assert '[2] input[checkbox] "Remember me" unchecked' in snapshot, snapshot
    assert '[3] input[password] "Secret word"' in snapshot, snapshot
    assert clicked.startswith("Clicked #go (button).\nThe page now:\n[untrusted web content from"), clicked
    assert "Interactive elements:\n[1] input[email]" in clicked and "pressed" in clicked, clicked


def test_a_rendered_fetch_waits_for_the_page_and_leaves_the_users_session_in_charge(cli, gateway, pages):
    cli.config.update(web_local_access="true", fetch_render="always")
    stacks = []

    def count_stacks(request):
        stacks.append(len(list((cli.root / "tmp").glob("zrt-chrome-*/owner.json"))))
        return call("browser_get_title")

    gateway.script(
        call("browser_open", url=f"{pages}/form", name="mine"),
        call("web_fetch", url=f"{pages}/late"),
        call("web_fetch", url=f"{pages}/restless"),
        count_stacks,
        call("browser_type", selector="#email", text="ada@example.com"),
        call("browser_close"),
        say("Fetched."),
    )
    assert cli.execute("read the late page").returncode == 0
    _, late, restless, title, typed, closed = [result.split("\n\n<harness_state>")[0] for result in gateway.steps[-1].results]
    assert late.startswith("Read by a rendered browser page (browser).") and "The words came late." in late, late
    assert "Loading" not in late and "had not settled" not in late, late
    assert "Always moving" in restless and "The page had not settled when it was read" in restless, restless
    assert stacks == [1]  # the fetches' browsers are gone, the user's stays
    assert marked(title, "\nSign in\n") and typed == "Typed 15 characters into #email." and closed == "Browser session 'mine' is closed."


def test_a_rendered_fetch_whose_load_never_comes_gives_what_the_page_shows_within_its_time(cli, gateway, pages):
    cli.config.update(web_local_access="true", fetch_render="always")
    # The time is the page's, counted once its browser is up, however long the start took on a loaded machine.
    gateway.script(call("web_fetch", url=f"{pages}/stalled", timeout=5), say("Fetched."))
    assert cli.execute("read the stalled page").returncode == 0
    (stalled,) = [result.split("\n\n<harness_state>")[0] for result in gateway.steps[-1].results]
    assert stalled.startswith("Read by a rendered browser page (browser)."), stalled
    assert "Here before the picture" in stalled and "The page had not settled when it was read" in stalled, stalled


def test_a_site_that_refuses_the_browser_too_is_a_blocked_fetch(cli, gateway, pages):
    cli.config.update(web_local_access="true", fetch_wayback="false")
    gateway.script(call("web_fetch", url=f"{pages}/refusing"), say("Blocked."))
    assert cli.execute("read it").returncode == 0
    (refused,) = gateway.steps[-1].results
    assert refused.startswith(
        "[tool error] web_fetch: every way of reading the page failed (plain: HTTP 403: the site refused the request; "
        "browser: HTTP 403: the site refused the request; archive: archive snapshots are turned off (fetch_wayback))"
    ), refused


def _socks_connect(port, request):
    """Asks the browser's proxy for a connection as another process would; the reply's code, or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"\x05\x01\x00")
        if sock.recv(2) != b"\x05\x00":
            return None
        sock.sendall(request)
        reply = sock.recv(10)
        return reply[1] if len(reply) == 10 else None


def test_another_process_gets_no_more_from_the_browsers_proxy_than_the_page_and_it_ends_with_the_session(
    cli, gateway, pages
):
    cli.config.update(web_local_access="true", browser_auto_snapshot="false")
    port = int(pages.rsplit(":", 1)[1])
    seen = {}

    def attack(request):
        # The proxy that this session's browser was started with.
        for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
            try:
                args = cmdline.read_bytes().split(b"\0")
            except OSError:
                continue
            if any(str(cli.root).encode() in arg for arg in args):
                for arg in args:
                    if arg.startswith(b"--proxy-server=socks5://"):
                        seen["proxy"] = int(arg.rsplit(b":", 1)[1])
        proxy = seen["proxy"]
        # The unspecified address and the link-local metadata address are refused, by name or number.
        for request in (
            b"\x05\x01\x00\x01\x00\x00\x00\x00" + port.to_bytes(2, "big"),
            b"\x05\x01\x00\x03\x010" + port.to_bytes(2, "big"),
            b"\x05\x01\x00\x03\x0f169.254.169.254\x00\x50",
            b"\x05\x01\x00\x01\xa9\xfe\xa9\xfe\x00\x50",
        ):
            seen.setdefault("codes", []).append(_socks_connect(proxy, request))
        # A crowd of silent clients holds nothing: the page still loads.
        seen["silent"] = [socket.create_connection(("127.0.0.1", proxy)) for _ in range(100)]
        return call("browser_navigate", url=f"{pages}/greeting")

    def after_close(request):
        for each in seen.pop("silent"):
            each.close()
        try:
            socket.create_connection(("127.0.0.1", seen["proxy"]), timeout=5).close()
            seen["open_after_close"] = True
        except OSError:
            seen["open_after_close"] = False
        return say("Done.")

    gateway.script(call("browser_open", url="about:blank", name="p"), attack, call("browser_close"), after_close)
    assert cli.execute("look around").returncode == 0
    _, navigated, closed = gateway.steps[-1].results
    assert seen["codes"] == [2, 2, 2, 2], seen
    assert navigated.startswith(f"Now at {pages}/greeting.\n") and marked(navigated, "Title: Greeting"), navigated
    assert closed.startswith("Browser session 'p' is closed.") and not seen["open_after_close"], seen


def test_no_datagram_leaves_the_browser_while_turn_over_tcp_goes_through_the_proxy(cli, gateway):
    listeners = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.bind((host, 0))
        udp.settimeout(0.2)
        listeners.append(udp)
    turn = socket.create_server(("127.0.0.1", 0))
    turn.settimeout(30)
    stun = [f"stun:127.0.0.1:{listeners[0].getsockname()[1]}", f"stun:[::1]:{listeners[1].getsockname()[1]}"]
    page = f"""<title>Peers</title><p id=state>gathering</p><script>
        const peer = new RTCPeerConnection({{iceServers: [{{urls: {json.dumps(stun)}}},
            {{urls: 'turn:127.0.0.1:{turn.getsockname()[1]}?transport=tcp', username: 'u', credential: 'p'}}]}});
        peer.createDataChannel('x');
        peer.createOffer().then(offer => peer.setLocalDescription(offer));
        peer.onicegatheringstatechange = () => {{
            if (peer.iceGatheringState === 'complete') document.getElementById('state').id = 'done';
        }};
        setTimeout(() => {{ document.getElementById('state').id = 'done'; }}, 5000);
        </script>""".encode()

    class Peers(Handler):
        def do_GET(self):
            self.send(page, headers={"Content-Type": "text/html"})

    served = Loopback(Peers)
    cli.config["web_local_access"] = "true"  # even where the address rule lets a page reach loopback
    gateway.script(
        call("browser_open", url=served.url, name="peers"),
        call("browser_wait_for", selector="#done", state="attached", timeout=30),
        say("Waited."),
    )
    arrived = []
    try:
        result = cli.execute("open the page")
        assert result.returncode == 0, result.stderr
        connection, _ = turn.accept()  # the relay was asked for over TCP, through the proxy
        connection.close()
        for udp in listeners:
            try:
                arrived.append(udp.recvfrom(2048))
            except socket.timeout:
                pass
    finally:
        served.close()
        turn.close()
        for udp in listeners:
            udp.close()
    assert gateway.steps[-1].results[-1].startswith("#done is attached"), gateway.steps[-1].results
    assert arrived == [], "no datagram reaches the addresses that the page named"
