"""The browser tools against pages served on this machine, as the model drives them."""

import threading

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


class Pages(Handler):
    pages = {
        "/sockets": ("text/html", SOCKETS),
        "/dialogs": ("text/html", b"""<title>Dialogs</title><p id="out">unasked</p>
            <button id="b" onclick="alert('hi'); out.textContent = 'confirmed ' + confirm('sure?')">Go</button>"""),
        "/greeting": ("text/html", b"<title>Greeting</title><script>alert('welcome')</script><p>Hello</p>"),
        "/probe.js": ("text/javascript", PROBE),
        "/worker.js": ("text/javascript", b"importScripts('/probe.js'); probe('worker', () => postMessage('done'));"),
        "/shared.js": ("text/javascript",
                       b"importScripts('/probe.js'); onconnect = (e) => probe('shared', () => e.ports[0].postMessage('done'));"),
    }  # fmt: skip
    upgrades = []

    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            Pages.upgrades.append(self.path)
            return self.send(b"", 403)  # refused: the page's socket closes
        kind, body = self.pages.get(self.path, ("text/plain", b"missing"))
        self.send(body, 200 if self.path in self.pages else 404, {"Content-Type": kind})


@pytest.fixture
def pages():
    Pages.upgrades = []
    served = Loopback(Pages)
    yield served.url
    served.close()


def test_the_pages_sockets_reach_only_what_the_address_rule_allows(cli, gateway, pages):
    cli.config["web_local_access"] = "true"
    gateway.script(
        call("browser_open", url=f"{pages}/sockets", name="s"),
        call("browser_wait_for", selector="#done", state="attached", timeout=30),
        say("Waited."),
    )
    assert cli.execute("open the page").returncode == 0
    assert gateway.steps[2].results[-1].startswith("#done is attached"), gateway.steps[2].results
    # Local access lets each of them reach its own server, and nothing else.
    assert sorted(Pages.upgrades) == ["/own-page", "/own-shared", "/own-worker"]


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
    assert clicked.startswith(
        "Clicked #b (button).\nThe page showed an alert 'hi', which was accepted.\n"
        "The page showed a confirm dialog 'sure?', which was dismissed."
    ), clicked
    assert "confirmed false" in snapshot, snapshot
    assert navigated.startswith("Greeting (")
    assert "The page showed an alert 'welcome', which was accepted." in navigated, navigated
