"""/login, /account, /usage and the announcements, against a stand-in for the official service."""

import json
import shutil

import pytest
from rig import call, fail, program
from rig.official import COOKIE, sign_in_as


def run(repl, line, expected):
    repl.enter(line)
    repl.wait_for(expected)
    repl.wait_for_prompt()


@pytest.fixture
def ada(cli, official):
    """Starts a session in which Ada is signed in."""
    sign_in_as(official, "ada")
    return cli.repl


def test_a_switch_restarts_in_the_other_account_and_the_task_waits(ada, official):
    repl = ada()
    official.script("Noted.", "Hello Bob.", "Welcome back.")
    run(repl, "remember the blue key", "Noted.")
    sign_in_as(official, "bob")
    run(repl, "/account add work", "Added account work.")
    run(repl, "/account switch nobody", "Unknown account 'nobody'; use /account list")
    assert "failed" not in repl.text and "still running" not in repl.text
    repl.enter("/account switch work")
    repl.wait_for_prompt()
    run(repl, "/account", "* work  id-bob")
    run(repl, "hello there", "Hello Bob.")
    repl.enter("/account switch ada@example.com")
    repl.wait_for_prompt()
    run(repl, "which key was it", "Welcome back.")

    assert repl.process.poll() is None
    seen = [(step.headers["Cookie"], "blue key" in step.text, "hello there" in step.text) for step in official.steps]
    assert seen[1:] == [(f"{COOKIE}=bob", False, True), (f"{COOKIE}=ada", True, False)]


@pytest.fixture
def executable(cli, monkeypatch):
    """The program runs from this copy, which a test may spoil."""
    copy = cli.root / "installed/bin/qorvane-cli"
    copy.parent.mkdir(parents=True)
    shutil.copy(program.BIN / copy.name, copy)
    (copy.parent.parent / "share").symlink_to(program.BIN.parent / "share")
    monkeypatch.setattr(program, "BIN", copy.parent)
    yield copy
    copy.unlink(missing_ok=True)


def test_a_switch_that_cannot_restart_changes_nothing(ada, official, executable):
    repl = ada()
    executable.unlink()
    sign_in_as(official, "bob")
    run(repl, "/login", "Account switch cancelled: restart executable does not exist")
    run(repl, "hello there", "Done.")
    assert official.steps[0].headers["Cookie"] == f"{COOKIE}=ada"


def test_a_restart_that_fails_late_puts_the_selection_back(cli, ada, official, executable):
    repl = ada()
    intact = executable.rename(executable.with_name("intact"))
    executable.touch(mode=0o755)
    sign_in_as(official, "bob")
    repl.enter("/login")
    assert repl.wait_for_exit() == 1
    assert "Account restart failed (OSError)." in repl.text
    intact.rename(executable)
    cli.execute("hi")
    assert official.steps[0].headers["Cookie"] == f"{COOKIE}=ada"


def wait_for_message(repl, title):
    """Announcements arrive in the background."""

    def is_listed():
        repl.enter("/messages list")
        repl.wait_for_prompt()
        return title in repl.text

    repl.wait_until(is_listed, title)


def test_announcements_are_cached_and_stay_read(ada, official):
    news = {"slug": "news", "title": "Big news", "body": "Read all about it.", "actionUrl": "/news/1", "digest": "1"}
    official.route("/api/messages", {"messages": [news, {"title": "No slug"}]})
    repl = ada()
    wait_for_message(repl, "• Big news")
    assert "qorvane.example/news/1" in repl.text and "No slug" not in repl.text
    repl.enter("/messages read official:news")
    repl.wait_for_prompt()
    repl.close()

    official.route("/api/messages", fail(302, Location="/elsewhere"))
    repl = ada()
    wait_for_message(repl, "Big news")
    assert "• Big news" not in repl.text


def test_usage_joins_the_ledger_and_the_account(ada, official):
    official.route("/api/usage", {"overview": {"total_spent_cents": 123456, "balance_calls": 3}})
    official.route("/api/balance", {"balanceFormatted": "$9.00", "storage": {"used_bytes": 86016, "limit_bytes": 2**30}})
    official.route("/api/subscription", {"byProduct": [{"productId": "cli", "monthly": {"used": 90, "limit": 100}}]})
    repl = ada()
    run(repl, "hello there", "Done.")
    run(repl, "/usage 7D", "CLI calls nearly used up - /usage buy calls")
    for figure in ("~ estimated", "$1,234.56", f"{'━' * 14}╌╌  90 / 100 calls", "84 KB / 1.0 GB", "all products · 7d"):
        assert figure in repl.text

    official.route("/api/usage", fail(503))
    run(repl, "/usage", "backend usage unavailable (HTTP 503)")


def test_the_usage_tool_reports_what_the_service_answers(cli, official):
    sign_in_as(official, "ada")
    official.route("/api/usage", lambda request: {"asked": request.path})
    official.route("/api/balance", fail(500))
    official.script(call("account_usage", days=365))
    cli.repl().converse("what is my account usage and balance")
    report, _ = json.JSONDecoder().raw_decode(official.steps[1].results[0])
    usage = {"asked": "/api/usage?range=90d"}
    assert report["account"] == {"usage": usage, "balance": None, "subscription": None, "errors": ["HTTP 500"]}
