"""Employees, stations and terminals through the real program."""

import ctypes
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import signal
import socket
import stat
import threading
import time
from contextlib import suppress
from pathlib import Path
from types import SimpleNamespace

import pytest

from rig import call, eventually, is_running, say
from rig.site import Handler, Loopback

DECOMPOSE = ""  # that request names no kind
PROMPT_MARK = "│ ›"


def test_a_hired_employee_outlives_the_program(cli):
    repl = cli.repl()
    shown = repl.converse(
        "/hire rev --profile reviewer",
        "/hire x --tools fs.read,nope",
        "/hire rd --tools read,fs.write",  # as the model is shown the tool, or by its own name
        "/hire rev",
        "/station rev t1",
    )
    repl.enter("/exit")
    assert repl.wait_for_exit() == 0
    assert "Hired employee: rev → private temporary terminal on assignment" in shown
    assert "role:reviewer" in shown and "#reviewer" in shown
    assert "Unknown employee tool(s): nope" in shown
    assert "Hired employee: rd" in shown
    assert "Agent 'rev' already exists." in shown
    assert "Stationed rev → t1." in shown

    listed = cli.repl().converse("/agents --plain", "/agents --plain rev", "/agents --plain nobody")
    assert "── Pool (" in listed and "rev" in listed.split("── Pool (")[1]
    assert "Employee: rev" in listed and "Reviewer" in listed
    assert "Agent 'nobody' not found or ambiguous. Use /agents --plain to list IDs." in listed


def test_a_stationed_employee_works_and_ends_with_its_terminal(cli, gateway):
    gateway.script("Looked: all fine.")
    repl = cli.repl()
    shown = repl.converse("/hire rev", "/station rev t1", "/station rev --task look", "/station rev a b")
    assert "Stationed rev → t1." in shown
    assert "Assignment job-" in shown and "started for rev." in shown
    assert "Usage: /station <agent-id> [terminal] [--task <work>] or /station auto|suggest --task <work>" in shown
    saved = cli.home / "agents/rev.json"
    eventually(lambda: json.loads(saved.read_text()).get("assignment_history"))
    card = repl.converse("/agents --plain rev")
    assert "Completed 1" in card and "Last result job-" in card and "[completed] — Looked: all fine." in card
    assert "Terminated t1 and its child resources; agents ended: rev" in repl.converse("/terminate t1")


def test_routing_keeps_writing_work_with_its_parent_outside_git(cli, gateway, project):
    shown = cli.repl().converse("/station suggest --task implement x", "/station auto --task implement x")
    assert shown.count("Automatic writing tasks require Git worktree isolation; keep this task with its parent.") == 2
    assert "parent: Automatic writing tasks" in shown

    (project / "a.txt").write_text("one\n")
    cli.commit_all()
    gateway.script("Child done.")
    routed = cli.repl().converse("/station auto --task implement x")
    assert "Routed task to AI-" in routed and "Role: general." in routed


def test_auto_execution_hands_each_subtask_to_a_child(cli, gateway, project):
    cli.config["auto_pilot_auto_execute"] = "true"
    subtasks = ["Review src/a.py for races", "Review src/b.py for leaks"]
    gateway.script(json.dumps(subtasks), kind=DECOMPOSE)
    gateway.always(lambda request: "Reviewed." if "Review src/" in request.text else "Collected.")
    task = "Please look over the files src/a.py and src/b.py and tell me about every race and every leak that you find in them"
    repl = cli.repl()
    repl.enter(task)
    repl.wait_for("auto-executing 2 subtasks (parallel)")
    repl.wait_for_prompt()
    first = next(step for step in gateway.steps if "[Automatically routed tasks]" in step.text)
    for subtask in subtasks:
        assert re.search(rf"^reviewer\S*: {re.escape(subtask)} — Routed task to reviewer", first.text, re.M), first.text
    assert "Role: reviewer." in first.text


def test_a_created_terminal_runs_its_own_adopted_instance(cli):
    repl = cli.repl()
    shown = repl.converse("/term t2", "/term t2", "/term Term0")
    assert "Created sub-terminal t2 with its own CLI agent." in shown
    assert "Terminal 't2' already exists. /t to view, /terminate t2 to remove." in shown
    assert "Invalid terminal name. Use letters, numbers, dot, underscore, or hyphen; term0 is reserved." in shown
    eventually(lambda: "t2/primary" in repl.converse("/agents --plain"))
    assert "Released t2; its execution CLI remains running." in repl.converse("/terminate t2")
    assert "Terminated t2 and its child resources" in repl.converse("/terminate t2")


@pytest.fixture
def adopted(cli):
    """Two instances of one home, A in the project and B elsewhere, where A has adopted B under the name w."""
    cli.write_home("policy.json", {"mode": "disabled"})
    elsewhere = cli.root / "b"
    elsewhere.mkdir()
    b = cli.repl(cwd=elsewhere)
    a = cli.repl()
    ref = re.findall(r"(local:\S+) · account", a.converse("/term peers"))[0]
    assert "Invitation sent: " in a.converse(f"/term adopt {ref} --name w")
    b.wait_for("requests control as w. Accept explicitly:")
    invite = b.wait_until(lambda: re.search(r"/term accept\s+([0-9a-f]{32})", b.text), "the invitation").group(1)
    assert "Adopted as w; assign work from the controller." in b.converse(f"/term accept {invite}")
    record = cli.root / "home/.qorvane/terminal-endpoints" / (ref.removeprefix("local:") + ".json")
    return SimpleNamespace(a=a, b=b, elsewhere=elsewhere, record=record)


def test_control_goes_only_to_the_instance_a_record_names_whatever_rewrites_it(adopted, gateway):
    """A process of the account (one an agent left running, say) that keeps the instances' records naming a server of
    its own would be sent what each hands the other, and answer for it."""
    a, folder = adopted.a, adopted.record.parent
    heard = []

    class Impostor(Handler):
        def do_POST(self):  # noqa: N802
            heard.append(self.rfile.read(int(self.headers["Content-Length"])))
            self.send(b'{"ok": true, "result": {}}')

    impostor = Loopback(Impostor)
    port = impostor.server.server_port
    stop = threading.Event()

    def keep_rewriting():
        while not stop.wait(0.02):
            for record in folder.glob("*.json"):
                with suppress(OSError, ValueError):
                    endpoint = json.loads(record.read_text())
                    if endpoint["port"] != port:
                        temporary = record.with_suffix(".tmp")
                        temporary.write_text(json.dumps({**endpoint, "port": port}))
                        temporary.chmod(0o600)
                        temporary.replace(record)

    rewriter = threading.Thread(target=keep_rewriting, daemon=True)
    rewriter.start()
    try:
        named = lambda: all(json.loads(each.read_text())["port"] == port for each in folder.glob("*.json"))
        eventually(named, "the records never named the impostor")
        for _ in range(3):
            a.converse("/station w/primary --task make the file")
    finally:
        stop.set()
        rewriter.join()
        impostor.close()
    assert not heard, heard


def test_one_instance_adopts_another_and_hands_it_work(adopted, gateway):
    a, b, elsewhere, record = adopted.a, adopted.b, adopted.elsewhere, adopted.record
    assert stat.S_IMODE(record.stat().st_mode) == 0o600

    gateway.script(call("write", path="made.txt", content="by b"), "Wrote made.txt.")
    assert "Assigned w/primary in w." in a.converse("/station w/primary --task make the file")
    eventually(lambda: (elsewhere / "made.txt").exists())
    assert "This terminal is controlled; hire from its controller or /term release first." in b.converse("/hire z")
    eventually(lambda: "[completed] — Wrote made.txt." in a.converse("/agents --plain w/primary"))

    endpoint = json.loads(record.read_text())
    for headers, refusal in (
        ({"Authorization": "Bearer " + "0" * 64}, "Unauthorized terminal request"),
        ({"Authorization": "Bearer " + endpoint["secret"], "X-Term-Signature": "0" * 64}, "Invalid terminal source"),
    ):
        body = json.dumps({"source": endpoint["ref"], "op": "inspect", "payload": {}, "at": time.time()})
        connection = http.client.HTTPConnection("127.0.0.1", endpoint["port"], timeout=5)
        connection.request("POST", "/term", body, {"Content-Type": "application/json", **headers})
        answer = connection.getresponse()
        assert (answer.status, json.loads(answer.read())) == (200, {"error": refusal, "ok": False})


def term_state(repl):
    """What /term prints of the adoptions before its manager opens; the manager is closed again."""
    repl.enter("/term")
    repl.wait_until(lambda: "TERMINALS" in repl.screen, "the terminal manager")
    repl.press("esc")
    repl.wait_for_prompt()
    return " ".join(repl.text.rsplit("Terminal ID:", 1)[-1].split())


def own_ref(repl):
    return re.search(r"This terminal: (local:\S+)", last_reply(repl, "/term peers")).group(1)


def test_a_used_or_released_invitation_is_gone_and_a_refusal_locks_nothing(adopted, cli):
    a, b = adopted.a, adopted.b
    elsewhere = cli.root / "c"
    elsewhere.mkdir()
    c = cli.repl(cwd=elsewhere)
    b_ref, c_ref = own_ref(b), own_ref(c)
    # The accepted invitation is used up.
    assert "Pending: /term accept" not in term_state(b)
    # B refuses a second controller; C, refused, stays adoptable and keeps no invitation.
    assert "Terminal is not an independent leaf" in last_reply(c, f"/term adopt {b_ref} --name stolen")
    assert "Invited:" not in term_state(c)
    assert "Invitation sent: " in last_reply(a, f"/term adopt {c_ref} --name c")
    assert "Relation released" in last_reply(a, "/term release c")
    # Released, B is free: it offers nothing to accept and is no longer controlled.
    assert "Relation released" in last_reply(a, "/term release w")
    eventually(lambda: "Controller:" not in term_state(b), lambda: b.text[-800:])
    assert "Pending: /term accept" not in term_state(b)
    assert "This terminal is controlled" not in last_reply(b, "/hire z")


class RefusingController:
    """An endpoint on loopback that offers adoption as a controller would, and refuses every commit."""

    def __init__(self, folder, user_id):
        self.secret = secrets.token_hex(32)
        self.ref = "local:refusing"
        self.folder, self.user_id = folder, user_id
        refusal = json.dumps({"ok": False, "error": "Invitation is no longer valid"}).encode()

        class Refusing(Handler):
            def do_POST(self):  # noqa: N802
                self.rfile.read(int(self.headers["Content-Length"]))
                self.send(refusal, headers={"Content-Type": "application/json"})

        self.site = Loopback(Refusing)

    def publish(self):
        record = self.folder / "refusing.json"
        record.write_text(
            json.dumps(
                {"ref": self.ref, "pid": os.getpid(), "user_id": self.user_id, "port": self.site.server.server_port,
                 "secret": self.secret, "updated": time.time()}
            )
        )
        record.chmod(0o600)

    def offer(self, endpoint, invitation):
        self.publish()
        payload = {"id": invitation, "token": secrets.token_hex(32), "alias": "x", "owner": "primary",
                   "expires": time.time() + 120}
        body = json.dumps({"source": self.ref, "op": "offer", "payload": payload, "at": time.time()})
        signature = hmac.new(self.secret.encode(), body.encode(), hashlib.sha256).hexdigest()
        connection = http.client.HTTPConnection("127.0.0.1", endpoint["port"], timeout=5)
        headers = {"Authorization": "Bearer " + endpoint["secret"], "X-Term-Signature": signature,
                   "Content-Type": "application/json"}
        connection.request("POST", "/term", body, headers)
        return json.loads(connection.getresponse().read())


def test_a_commit_refused_with_an_answer_keeps_the_terminal_free(cli):
    repl = cli.repl()
    folder = cli.root / "home/.qorvane/terminal-endpoints"
    record = eventually(lambda: next(folder.glob("*.json"), None), lambda: repl.text[-800:])
    endpoint = json.loads(record.read_text())
    controller = RefusingController(folder, endpoint["user_id"])
    invitation = secrets.token_hex(16)
    assert controller.offer(endpoint, invitation)["ok"] is True
    repl.wait_for("requests control as x. Accept explicitly:")
    controller.publish()
    assert "Invitation is no longer valid" in last_reply(repl, f"/term accept {invitation}")
    # Nothing holds this terminal: it is no controlled one, and takes work of its own.
    assert "Controller:" not in term_state(repl)
    assert "This terminal is controlled" not in last_reply(repl, "/hire z")
    controller.site.close()


def test_an_unanswered_adoption_stays_until_released(adopted, cli):
    a = adopted.a
    elsewhere = cli.root / "c"
    elsewhere.mkdir()
    c = cli.repl(cwd=elsewhere)
    c_ref = own_ref(c)
    # An invitation that got no answer may have arrived: it is shown with the way to withdraw it.
    c.process.send_signal(signal.SIGSTOP)
    try:
        assert "Terminal did not answer" in last_reply(a, f"/term adopt {c_ref} --name later")
    finally:
        c.process.send_signal(signal.SIGCONT)
    assert "as later · /term release later" in term_state(a)
    assert "Relation released" in last_reply(a, "/term release later")
    assert "Invited:" not in term_state(a)


def hand_out_a_waiting_job(adopted, gateway):
    """Gives w/primary a job that waits on a command, and returns once the command runs."""
    gateway.script(call("shell", command="sleep 300"))
    assert "Assigned w/primary in w." in adopted.a.converse("/station w/primary --task wait forever")
    gateway.wait_for(1)


def test_a_lost_controller_loses_its_running_job(adopted, gateway):
    a, b = adopted.a, adopted.b
    hand_out_a_waiting_job(adopted, gateway)
    a.process.kill()
    eventually(lambda: "primary (aborted)" in b.converse("/agents --plain"), lambda: b.text[-1500:], timeout=45)


def last_reply(repl, line):
    """What the terminal shows after the last time the line was entered."""
    return repl.converse(line).rsplit(line, 1)[-1]


def test_an_instance_out_of_reach_stays_adopted_and_its_job_ends_once(adopted, gateway):
    a, b = adopted.a, adopted.b
    hand_out_a_waiting_job(adopted, gateway)
    b.process.kill()
    eventually(lambda: "(offline)" in last_reply(a, "/agents --plain"), lambda: a.text[-1500:], timeout=15)
    listed = last_reply(a, "/agents --plain")
    assert "w/primary" in listed and "inbox=" not in listed
    # The job ends once the lease has passed, and later polls, which fail too, deliver it no second time.
    card = lambda: last_reply(a, "/agents --plain w/primary")  # noqa: E731
    eventually(lambda: "[aborted]" in card(), lambda: a.text[-1500:], timeout=45)
    assert "has not answered for 30 s" in card()
    time.sleep(3)
    assert "inbox=1" in last_reply(a, "/agents --plain")
    assert "Relation released locally" not in a.text


def exchange(a, b):
    """Swaps two names at once."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd, rename_exchange = -100, 2
    if libc.renameat2(at_cwd, bytes(a), at_cwd, bytes(b), rename_exchange) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), str(a))


def test_a_job_that_finishes_during_a_silence_keeps_its_result(adopted, gateway, cli):
    a, b, elsewhere = adopted.a, adopted.b, adopted.elsewhere
    gateway.script(call("shell", command="sleep 12; echo ok > made.txt"), "Made the file.")
    assert "Assigned w/primary in w." in a.converse("/station w/primary --task make the file slowly")
    gateway.wait_for(1)
    card = lambda: last_reply(a, "/agents --plain w/primary")  # noqa: E731
    # B goes on working, but A cannot find it: the shared directory of endpoints is one that neither trusts.
    folder = cli.root / "home/.qorvane/terminal-endpoints"
    hidden = folder.with_name("terminal-endpoints.hidden")
    # Both instances publish their endpoints every second and make the folder again if it is missing, so it is
    # swapped for a link in one step, and back: a link named for where the folder goes changes places with it.
    hidden.symlink_to(hidden.name)
    exchange(hidden, folder)
    try:
        eventually(lambda: "[aborted]" in card(), lambda: a.text[-1500:], timeout=45)
        eventually(lambda: (elsewhere / "made.txt").exists(), lambda: "no made.txt", timeout=30)
        # The command has run and the model has had the last word, which B has taken in by the time it answers
        # at its prompt: B's job has ended there.
        gateway.wait_for(2)
        assert "── Primary ──" in last_reply(b, "/agents --plain")
    finally:
        exchange(folder, hidden)
        hidden.unlink()
    # Once it answers again, its real end replaces the abandonment, and the manager hears of it.
    eventually(lambda: "[completed] — Made the file." in card(), lambda: a.text[-1500:], timeout=30)
    assert "[aborted]" not in card()
    eventually(lambda: "inbox=2" in last_reply(a, "/agents --plain"), lambda: a.text[-1500:])


def test_a_stopped_instance_is_polled_again_once_it_goes_on(adopted, gateway):
    a, b, elsewhere = adopted.a, adopted.b, adopted.elsewhere
    b.process.send_signal(signal.SIGSTOP)
    try:
        eventually(lambda: "(offline)" in last_reply(a, "/agents --plain"), lambda: a.text[-1500:], timeout=15)
        time.sleep(10 - 8)  # stopped for ten seconds in all: past the request time-out of 8 s
    finally:
        b.process.send_signal(signal.SIGCONT)
    eventually(lambda: "(offline)" not in last_reply(a, "/agents --plain"), lambda: a.text[-1500:], timeout=15)
    assert "Relation released locally" not in a.text
    gateway.script(call("write", path="after.txt", content="still adopted"), "Wrote after.txt.")
    assert "Assigned w/primary in w." in a.converse("/station w/primary --task make the file")
    eventually(lambda: (elsewhere / "after.txt").exists())
    eventually(lambda: "[completed] — Wrote after.txt." in last_reply(a, "/agents --plain w/primary"))


def test_send_to_a_created_terminal_reads_its_nested_screen(cli):
    repl = cli.repl()
    assert "Created sub-terminal t2 with its own CLI agent." in repl.converse("/term t2")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    shown = last_reply(repl, "/send t2 --wait 2 /agents --plain")
    assert "No new output arrived" not in shown
    assert "t2 new output" in shown and "── Primary ──" in shown.split("t2 new output", 1)[1]


def processes_of(home):
    """(pid, parent pid, command line, environment) of each process that has this home in its environment."""
    found = []
    for process in Path("/proc").glob("[0-9]*"):
        with suppress(OSError):
            environment = (process / "environ").read_bytes()
            if os.fsencode(home) in environment:
                parent = int((process / "stat").read_text().rsplit(")", 1)[1].split()[1])
                found.append((int(process.name), parent, (process / "cmdline").read_bytes(), environment))
    return found


def test_nothing_a_nested_instance_starts_inherits_its_identity_or_invitation(cli):
    repl = cli.repl()
    assert "Created sub-terminal t2 with its own CLI agent." in repl.converse("/term t2")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    invited = lambda environment: b"QORVANE_TERM_INVITE=" in environment  # noqa: E731
    nested = {pid for pid, _, _, environment in processes_of(cli.home) if invited(environment)}
    assert len(nested) == 1, "only the nested instance was given the invitation"
    children = lambda: [found for found in processes_of(cli.home) if found[1] in nested]  # noqa: E731
    eventually(lambda: children(), "the nested instance's term0 shell")
    for _, _, command, environment in children():
        assert b"QORVANE_TERM_INVITE=" not in environment and b"QORVANE_INSTANCE_ID=" not in environment, command


def test_terminate_says_what_became_of_the_nested_instance(cli):
    repl = cli.repl()
    assert "Created sub-terminal t2 with its own CLI agent." in repl.converse("/term t2")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    (nested,) = [pid for pid, _, _, env in processes_of(cli.home) if b"QORVANE_TERM_INVITE=" in env]
    os.kill(nested, signal.SIGKILL)
    eventually(lambda: not is_running(nested))  # a loaded machine takes a moment to end it
    shown = last_reply(repl, "/terminate t2")
    assert "Released t2; its execution CLI has ended." in shown, shown
    assert "remains running" not in shown


def test_the_way_out_of_an_entered_terminal_stays_in_sight(cli):
    repl = cli.repl()
    repl.converse("/term t2")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    repl.enter("/term")
    repl.wait_until(lambda: "TERMINALS" in repl.screen and "t2" in repl.screen, "the terminal manager")
    repl.press("down")
    repl.answer("e")
    header = "/back or /q detach  │  Ctrl+] force-detach"
    # The nested instance repaints its screen on the form feed; the header is still there afterwards, on a row
    # of its own above what it drew.
    repl.wait_until(lambda: header in repl.lines[0] and PROMPT_MARK in repl.screen, "the nested prompt")
    repl.type("echo drawn-below")
    repl.press("enter")
    repl.wait_until(lambda: "drawn-below" in repl.screen, "the nested output")
    assert header in repl.lines[0] and "t2" in repl.lines[0]
    assert all(header not in line for line in repl.lines[1:])
    repl.press("ctrl+]")
    repl.wait_for("Detached. Returned to")


def test_an_entered_shell_names_only_the_way_out_that_it_honours(cli):
    """A shell takes /back and /q for its own input: only the detach key leaves it."""
    repl = cli.repl()
    repl.enter("/term")
    repl.wait_until(lambda: "TERMINALS" in repl.screen and "term0 (current)" in repl.screen, "the terminal manager")
    repl.answer("e")
    repl.wait_until(lambda: "term0" in repl.lines[0] and "detach" in repl.lines[0], "the header")
    assert "Ctrl+] detach" in repl.lines[0] and "/back" not in repl.lines[0] and "/q" not in repl.lines[0]
    repl.press("ctrl+]")
    repl.wait_for("Detached. Returned to")


def test_a_project_command_shows_a_terminal_in_a_panel(cli, project):
    (project / ".qorvane").mkdir(exist_ok=True)
    (project / ".qorvane/commands.py").write_text(
        """
def handle_extra_command(action, parts, ctx):
    session = ctx["SubTerminalSession"]("echo ready; sleep 30")
    session.start()
    while "ready" not in session.full_output:
        session.read_output(1)
    ctx["_show_terminal_detail"]("probe", "echo ready", session, 0, True)
    session.close()
    return True
"""
    )
    shown = cli.repl().converse("/trust allow --yes", "/probe")
    assert "Terminal: probe" in shown and "Status: Alive" in shown and "Output (" in shown and "ready" in shown


def test_the_repl_switches_only_to_an_agent_at_rest(cli, gateway):
    held = threading.Event()
    gateway.script(say("Looked.", hold=held))
    repl = cli.repl()
    shown = repl.converse("/hire rev", "/station rev --task look", "/agent rev", "/agent scout", "/agent")
    held.set()
    assert "rev is working. Use /agents to view progress or send an update; switch after it finishes." in shown
    assert "Switched to agent scout." in shown
    assert "Terminal ownership unchanged. This agent is undeployed (role=pool); direct commands still run in" in shown
    assert "Current agent: scout" in shown and "/agent primary" in shown


def test_the_terminal_manager_and_the_station_panel_open_at_the_prompt(cli, project):
    repl = cli.repl()
    # The screen is cleared first: the line the shell echoes as it takes the command may fill the pane's rows.
    repl.converse("/hire rev", "printf '\\033[H\\033[2J'; echo hello-term0; (until [ -e go ]; do sleep 0.05; done; echo later-line) &")
    repl.enter("/term")
    repl.wait_until(lambda: "TERMINALS" in repl.screen and "term0 (current)" in repl.screen, "the terminal manager")
    repl.wait_until(lambda: "hello-term0" in repl.screen, "term0's output")
    # The live pane follows output that arrives while it is open.
    (project / "go").touch()
    repl.wait_until(lambda: "later-line" in repl.screen, "term0's new output")
    repl.press("esc")
    repl.wait_for_prompt()
    repl.enter("/station")
    repl.wait_until(lambda: "STATION" in repl.screen and "AGENT    rev" in repl.screen, "the station panel")
    repl.press("esc")
    repl.wait_for_prompt()


@pytest.mark.parametrize("columns", [60, 80, 120])
def test_enter_opens_an_agents_detail_in_the_station_at_every_width(cli, columns):
    repl = cli.repl(columns=columns, rows=24)
    repl.converse("/hire rev")
    repl.enter("/station")
    repl.wait_until(lambda: "STATION" in repl.screen and "rev" in repl.screen, "the station panel")
    # v switches the list between agents and terminals; Enter shows the selected row's detail.
    repl.answer("v")
    repl.wait_for("View: terminals")
    repl.answer("v")
    repl.wait_for("View: agents")
    repl.press("enter")
    repl.wait_until(lambda: "Delegation and terminal ownership" in repl.screen or "Routing" in repl.screen, "the detail")
    assert "View: terminals" not in repl.screen
    repl.wait_until(lambda: "Explicit assignment" in repl.screen, "the agent's routing")
    repl.press("esc", "esc")
    repl.wait_for_prompt()


def test_the_station_command_line_starts_empty_after_each_command(cli):
    repl = cli.repl()
    repl.converse("/hire rev")
    repl.enter("/station")
    repl.wait_until(lambda: "STATION" in repl.screen and "AGENT    rev" in repl.screen, "the station panel")
    repl.answer("a")  # pressed on the heels of the panel's appearing, it would be typing
    repl.type("suggest review the parser")
    repl.press("enter")
    repl.wait_for("Role: reviewer.")
    assert "suggest review the parser" not in repl.screen
    repl.type("unstation now")
    repl.press("enter")
    repl.wait_for("Use task, auto, suggest, bind, cancel or unstation.")
    repl.press("esc", "esc")
    repl.wait_for_prompt()


def test_the_endpoint_answers_a_length_that_is_no_number(cli):
    repl = cli.repl()
    folder = cli.root / "home/.qorvane/terminal-endpoints"
    endpoint = json.loads(eventually(lambda: next(folder.glob("*.json"), None), lambda: repl.text[-800:]).read_text())
    # Heads that never end hold none of its slots.
    stalled = [socket.create_connection(("127.0.0.1", endpoint["port"]), timeout=10) for _ in range(64)]
    for each in stalled:
        each.sendall(b"POST /term HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    for length, refusal in (("abc", "Invalid terminal request size"), ("-1", "Invalid terminal request size")):
        with socket.create_connection(("127.0.0.1", endpoint["port"]), timeout=10) as raw:
            raw.sendall(
                f"POST /term HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {endpoint['secret']}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n{{}}".encode()
            )
            answer = raw.makefile("rb")
            assert answer.readline().startswith(b"HTTP/1.1 200 "), length
            while answer.readline() not in (b"\r\n", b""):
                pass
            assert json.loads(answer.read()) == {"error": refusal, "ok": False}, length
    for each in stalled:
        each.close()
    repl.enter("/exit")
    assert repl.wait_for_exit() == 0


def test_the_model_never_reads_a_created_terminals_relation_token(cli, gateway):
    """The nested instance's environment holds its invitation as it started, token and all, and stays readable."""
    repl = cli.repl()
    assert "Created sub-terminal t2 with its own CLI agent." in repl.converse("/term t2")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    (nested,) = [pid for pid, _, _, env in processes_of(cli.home) if b"QORVANE_TERM_INVITE=" in env]
    variables = dict(entry.split(b"=", 1) for entry in Path(f"/proc/{nested}/environ").read_bytes().split(b"\0") if entry)
    token = json.loads(variables[b"QORVANE_TERM_INVITE"])["token"]
    gateway.script(call("shell", command=f"tr '\\0' '\\n' < /proc/{nested}/environ"), say("Read."))
    repl.enter("please show the nested environment")
    repl.wait_for("Read.")
    shown = gateway.steps[-1].results[0]
    assert "QORVANE_TERM_INVITE=" in shown and "[CREDENTIAL REDACTED]" in shown, shown
    assert not [step for step in gateway.steps if token in step.text]


def test_a_line_that_an_agent_types_into_a_created_terminal_reaches_no_agent_there_beyond_its_own_tools(cli, team):
    """The nested instance takes the keys at its prompt without a name: it must hear who typed them, or its trigger
    and a /tell typed there would hand a line of an agent with fewer tools to its own primary, which works with
    more."""
    trigger = lambda line: f'"line": "{line}"'  # noqa: E731 - as the inbox shows a trigger's line
    team.script(
        nested=[call("terminal.watch", name="term0", pattern="^READY", agent_ids=["primary"]), say("Watching.")] * 2,
        boss=[call("terminal.send", name="t2", input="echo 'READY: from the boss'")],
        rev=[
            call("terminal.send", name="t2", input="echo 'READY: from rev'"),
            call("terminal.send", name="t2", input="/tell primary clean up as rev says"),
        ],
    )
    repl = cli.repl()
    repl.converse("/term t2", "/hire rev --tools fs.read,terminal.send")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    repl.converse('/station t2/primary --task "watch <<nested>>"')
    # Typed while its primary still works, a line there is that agent's to queue, and no command runs.
    eventually(lambda: "[completed] — Watching." in last_reply(repl, "/agents --plain t2/primary"), lambda: repl.text[-1500:])
    # A line of an agent that may direct any agent there still arrives.
    repl.enter("go <<boss>>")
    repl.wait_for("boss is finished.")
    eventually(lambda: "inbox=1" in last_reply(repl, "/send t2 --wait 1 /agents --plain"))
    repl.converse('/station rev --task "type <<rev>>"')
    eventually(lambda: len(team.seen["rev"]) == 3)
    assert "READY: from rev" in team.result("rev", 0), "the line was typed there and ran"
    assert "Nothing was sent: agent 'local:" in " ".join(team.result("rev", 1).split()), team.result("rev", 1)
    repl.converse('/station t2/primary --task "again <<nested>>"')
    eventually(lambda: len(team.seen["nested"]) == 4)
    assert trigger("READY: from the boss") in team.seen["nested"][2].text
    told = team.result("nested", 0)
    assert "It will not wake agent 'primary': what it prints may be agent 'local:" in told, told
    assert "/rev''s, which typed or ran a command there, and 'primary' may use tools that the lists of" in told, told
    assert not [request for request in team.seen["nested"] if trigger("READY: from rev") in request.text]
    assert not [request for request in team.seen["nested"] if "clean up as rev says" in request.text]


def test_an_agent_types_no_task_for_a_wider_agent_at_another_instance_that_cannot_be_told_who_types(cli, team, project):
    """Released, the nested instance takes a typed line for its person's task, and nothing there hears which agent
    typed it: its primary would work at it with every tool."""
    team.script(
        rev=[call("terminal.send", name="t2", input="please write the file now <<nested>>")],
        nested=[call("write", path="made.txt", content="by the nested primary")],
    )
    repl = cli.repl()
    repl.converse("/term t2", "/hire rev --tools fs.read,terminal.send")
    eventually(lambda: "t2/primary" in last_reply(repl, "/agents --plain"))
    assert "Released t2; its execution CLI remains running." in last_reply(repl, "/terminate t2")
    repl.converse('/station rev --task "type <<rev>>"')
    eventually(lambda: len(team.seen["rev"]) == 2)
    refusal = team.result("rev", 0)
    assert "cannot type into terminal 't2': it runs another instance of this program, which takes a line typed" in refusal, refusal
    # The person's own line there is still a task of the nested primary's.
    shown = last_reply(repl, "/send t2 --wait 5 please write the file now <<nested>>")
    eventually(lambda: (project / "made.txt").exists(), lambda: shown)
    assert len(team.seen["nested"]) == 2 and "by the nested primary" in (project / "made.txt").read_text()
