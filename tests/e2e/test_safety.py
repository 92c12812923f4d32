import hashlib
import time

from rig import call


def test_trust_approves_only_what_was_shown(repl, project):
    commands = project / ".qorvane/commands.py"
    commands.write_text("# reviewed\n")
    repl.enter("/trust allow")
    repl.wait_for(hashlib.sha256(b"# reviewed\n").hexdigest())
    repl.wait_for("y approve")
    commands.write_text("# swapped\n")
    time.sleep(0.3)  # a new dialog ignores keys for a quarter of a second
    repl.press("y")
    repl.wait_for("Trusted executable customization")
    repl.enter("/trust")
    repl.wait_for("changed since approval")
    repl.enter("/trust revoke")
    repl.wait_for("Workspace trust revoked.")


def test_a_hidden_file_reaches_the_model_by_no_road(repl, gateway, project):
    (project / "diary.txt").write_text("dear diary")
    (project / "link.txt").symlink_to("diary.txt")
    repl.enter("/private set diary.txt hidden")
    repl.wait_for("Private rule saved.")
    gateway.script(call("read", path="link.txt"), call("shell", command="cat diary.txt"), "Nothing to see.")
    repl.enter("what is in it")
    repl.wait_for("Nothing to see.")
    sent = gateway.steps[-1].text
    assert "Access denied by private file permissions." in sent
    assert "Private files are enabled." in sent
    assert "dear diary" not in sent


def test_an_obfuscated_delete_is_blocked_and_audited(cli, gateway):
    gateway.script(call("shell", command=r"echo a; \rm -rf /nonexistent"), "Blocked.")
    cli.execute("clean up", "--yes")
    assert "resolved from obfuscated form as: rm -rf /nonexistent" in gateway.steps[-1].text
    assert "resolved from obfuscated form" in (cli.home / "audit.log").read_text()


def test_a_password_is_not_sent(repl, gateway):
    gateway.script("Good to hear.")
    repl.enter("my password: hunter22")
    repl.wait_for("Message not sent")
    repl.enter("my password is secure")
    repl.wait_for("Good to hear.")
    assert not any("hunter22" in step.text for step in gateway.steps)
