"""A hosted application drives the instance's browser: web tests and site analyses through its bridge."""

import pytest

from rig import eventually
from rig.site import Handler, Loopback
from test_apps import bridge_call, final_of

PAGE = b"""<!doctype html><title>Greeter</title>
<input id="who"><button id="go" onclick="out.textContent = 'Hello ' + who.value">Greet</button><p id="out"></p>"""


class Site(Handler):
    def do_GET(self):
        found = self.path == "/"
        self.send(PAGE if found else b"", 200 if found else 404, {"Content-Type": "text/html"})


@pytest.fixture
def site():
    served = Loopback(Site)
    yield served.url
    served.close()


def test_an_application_tests_a_local_page_but_may_not_analyse_one(apps, site):
    repl, runtime = apps.start({"name": "demo"})
    agent = runtime["agent_id"]

    def send(kind, req_id, payload):
        body = {"kind": kind, "reqId": req_id, "payload": payload}
        assert bridge_call(runtime, "POST", f"/api/agents/{agent}/send", body) == (200, {"ok": True, "reqId": req_id})

    def approve(req_id):
        def asked():
            _, answer = bridge_call(runtime, "GET", f"/api/agents/{agent}/updates?since=0")
            return next((e for e in answer["events"] if e["reqId"] == req_id and e["type"] == "needs-approval"), None)

        question = eventually(asked)
        send("approval-response", req_id + "-ok", {"targetReqId": req_id, "decision": "approve"})
        return question["meta"]["command"]

    steps = [
        {"action": "type", "selector": "#who", "text": "Ada"},
        {"action": "click", "selector": "#go"},
        {"action": "evaluate", "script": "document.title = out.textContent"},
        {"action": "expect", "title_contains": "Hello Ada"},
    ]
    send("webtest", "wt1", {"tests": [{"name": "greets", "target": site, "steps": steps}, {"name": "empty", "target": site}]})
    assert approve("wt1") == f"WEBTEST: 2 test(s) against {site}"
    final = final_of(runtime, "wt1")
    assert final["content"] == "webtest: 1/2 test(s) passed", final
    greets, empty = final["meta"]["report"]
    assert greets["passed"] and [step["pass"] for step in greets["steps"]] == [True] * 5, greets
    assert empty == {"name": "empty", "passed": False, "fatal": "test needs 'target' (url) and non-empty 'steps'"}

    send("analyze_site", "as1", {"url": site + "/"})
    assert approve("as1").startswith(f"ANALYZE SITE (reference only): {site}/\nrobots: robots.txt unreachable — treated as allowed\n")
    final = final_of(runtime, "as1")
    assert final["meta"]["status"] == "fail"
    assert final["content"].startswith("navigation failed: ") and "loopback" in final["content"], final
    repl.enter("/app stop demo")
    repl.wait_for("Application demo stopped")
