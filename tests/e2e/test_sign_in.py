"""Signing in to the official service, which a loopback proxy and a test authority stand in for."""

import hashlib
import json
import stat

import pytest
from rig import fail

USER = {"id": "user-1", "name": "Ada", "email": "ada@example.com"}
COOKIE = "qorvane-v2.session_token"
PROFILE = f"accounts/{hashlib.sha256(b'user-1').hexdigest()}"


def offer_sign_in(official, *polls):
    start = {"deviceId": "d", "deviceSecret": "s", "verificationUri": "https://qorvane.example/device"}
    official.route("/api/auth/cli-device/start", {**start, "userCode": "AB12-CD34", "interval": 0})
    answers = list(polls)
    official.route("/api/auth/cli-device/poll", lambda _: answers.pop(0) if answers else {"status": "pending"})
    official.route("/api/auth/get-session", {"user": USER})


def approval(**changes):
    return {"status": "approved", "cookie": f"{COOKIE}=abc; Path=/", "token": "abc", "user": USER, **changes}


def test_device_sign_in_saves_a_private_session_that_only_a_401_removes(cli, official):
    offer_sign_in(official, fail(503), approval())
    terminal = cli.start()
    terminal.wait_for("Confirm the page shows code AB12-CD34 before approving.")
    terminal.wait_for("Logged in as ada@example.com")
    terminal.wait_for_prompt()
    terminal.close()
    session = cli.home / PROFILE / "session.json"
    assert stat.S_IMODE(session.stat().st_mode) == 0o600
    assert json.loads(session.read_text())["cookies"] == {COOKIE: "abc"}

    official.route("/api/auth/get-session", fail(503))
    assert "continuing with the saved one" in cli.execute("hi").stderr
    assert official.steps[0].headers["Cookie"] == f"{COOKIE}=abc"

    official.route("/api/auth/get-session", fail(401))
    assert "Session expired." in cli.execute("hi").stderr
    assert not session.exists()


@pytest.mark.parametrize(
    "poll, message",
    [
        (approval(user={"id": "somebody-else"}), "The new CLI session could not be verified."),
        (approval(cookie="bare; a=b"), "Browser login returned an incomplete session."),
        (fail(404), "Browser login expired or was cancelled."),
    ],
)
def test_failed_sign_in_saves_nothing(cli, official, poll, message):
    offer_sign_in(official, poll)
    terminal = cli.start()
    terminal.wait_for(message)
    terminal.wait_for("Continuing without login")
    assert not list(cli.home.glob("accounts/*/session.json"))


def test_ctrl_c_cancels_the_sign_in(cli, official):
    offer_sign_in(official)
    terminal = cli.start()
    terminal.wait_for("Waiting for approval (expires in 10 minutes)")
    terminal.press("ctrl+c")
    terminal.wait_for("Login cancelled.")


def test_execute_mode_never_starts_a_sign_in(cli, official):
    cli.execute("hi")
    assert not [request for request in official.requests if "cli-device" in request.path]


def test_a_piped_task_survives_the_restart_into_its_account(cli, official):
    offer_sign_in(official)
    cli.write_home("session.json", {"cookies": {COOKIE: "abc"}})
    done = cli.execute("-", stdin="count the sheep")
    assert done.returncode == 0, done.stderr
    assert "count the sheep" in official.steps[0].text and (cli.home / PROFILE).exists()


def test_training_consent_echoes_the_scope_that_was_read(cli, official):
    offer_sign_in(official, approval())
    cli.start().wait_for("Logged in as ada@example.com")
    consent = {"enabled": False, "scope": "cli", "notice_version": "3"}
    answers = [consent, {}, consent, fail(403, {"title": "Locked"}), {**consent, "collection_available": False}]
    official.route("/api/data-controls/training", lambda _: answers.pop(0))

    shown = cli.run("--account", USER["email"], stdin="/training on\n/training off\n/training on\n").stdout

    assert [request.body for request in official.requests if request.method == "PUT"] == [
        {"enabled": True, "notice_version": "3", "confirm_scope": "cli"},
        {"enabled": False, "notice_version": "3"},
    ]
    for line in ("Training-data sharing is on.", "Training-data control failed: Locked", "sharing was not enabled."):
        assert line in shown
