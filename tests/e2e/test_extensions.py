import hashlib
import io
import json
import re
import time
import zipfile

from rig import call, eventually
from rig.site import Handler, Loopback

ACME = """
def search(query):
    return f"found {query}"

def setup(ctx):
    ctx.register_command("acme", lambda words: "acme says " + " ".join(words[1:]))
    ctx.register_tool("search", search, {"description": "Search acme",
                      "parameters": {"type": "object", "properties": {"query": {"type": "string"}}}})
    ctx.register_loop(lambda command, context: "acme answered" if command.startswith("acme-") else None)
"""


def type_lines(cli, *lines):
    done = cli.run(stdin="".join(f"{line}\n" for line in lines))
    assert done.returncode == 0, done.stderr
    return " ".join(done.stdout.split())


def scaffold(cli, project, version="0.1.0", source=ACME):
    if not (project / "acme").exists():
        assert f"Created extension scaffold at {project / 'acme'}" in type_lines(cli, "/extensions create acme")
    manifest = json.loads((project / "acme/extension.json").read_text())
    (project / "acme/extension.json").write_text(json.dumps({**manifest, "version": version}))
    (project / "acme/main.py").write_text(source)


def test_a_new_extension_offers_its_command_tool_and_interceptor_once_installed(cli, gateway, project):
    scaffold(cli, project)
    gateway.script(call("acme.search", query="tea"), call("shell", command="acme-run"), "Done.")
    shown = type_lines(cli, "/extensions install ./acme", "y", "/acme ping", "please search for tea")
    assert re.search(r"Installed acme v0\.1\.0 \([0-9a-f]{12}\)\.", shown), shown
    assert "acme says ping" in shown, shown
    assert gateway.steps, shown
    results = gateway.steps[-1].text
    assert "found tea" in results and "acme answered" in results
    listed = type_lines(cli, "/extensions")
    assert "✓ acme v0.1.0 project local:" in listed


def test_an_edited_extension_waits_for_a_new_approval(cli, project):
    scaffold(cli, project)
    type_lines(cli, "/extensions install ./acme", "y")
    installed = project / ".qorvane/extensions/acme/main.py"
    installed.write_text(installed.read_text() + "\n# edited\n")
    repl = cli.repl()
    repl.enter("/messages list")
    repl.wait_for("Extension acme did not load")
    repl.wait_for_prompt()
    repl.confirm("/extensions trust acme", "Trust acme at its current hashes?")
    repl.wait_for("Trusted acme (")
    repl.wait_for_prompt()
    repl.close()
    assert "acme says hi" in type_lines(cli, "/acme hi")


def test_a_trust_approves_only_the_files_its_card_showed(cli, project):
    """The installed copy is the project's: a process of the model's may rewrite it while the question stands."""
    scaffold(cli, project)
    type_lines(cli, "/extensions install ./acme", "y")
    installed = project / ".qorvane/extensions/acme/main.py"
    installed.write_text(installed.read_text() + "\n# edited\n")
    shown = hashlib.sha256(installed.read_bytes()).hexdigest()
    repl = cli.repl()
    repl.enter("/extensions trust acme")
    repl.wait_for("Trust acme at its current hashes?")
    assert f"main.py: {shown[:16]}" in repl.text
    installed.write_text(ACME.replace("acme says", "acme was swapped, says"))
    repl.answer("y")
    repl.wait_for("Trusted acme (")
    repl.wait_for_prompt()
    repl.close()
    assert "acme was swapped" not in type_lines(cli, "/acme hi")
    approvals = json.loads((cli.home / "trust.json").read_text())["extensions"].values()
    assert shown in [approval["sha256"] for approval in approvals]


def test_a_new_version_that_fails_to_load_is_rolled_back(cli, project):
    scaffold(cli, project)
    type_lines(cli, "/extensions install ./acme", "y")
    scaffold(cli, project, "0.2.0", ACME + "    ctx.register_command('/help', print)\n")
    shown = type_lines(cli, "/extensions install ./acme", "y", "/acme still")
    assert (
        "Extension failed to load and was rolled back: acme: ValueError: command is reserved by qorvane-cli: /help"
        in shown
    )
    assert "acme says still" in shown
    assert json.loads((project / ".qorvane/extensions/acme/extension.json").read_text())["version"] == "0.1.0"


def test_archives_that_climb_out_or_ship_only_bytecode_are_refused(cli, project):
    climbing = io.BytesIO()
    with zipfile.ZipFile(climbing, "w") as archive:
        archive.writestr("../x", "escaped")
    (project / "bad.qext").write_bytes(climbing.getvalue())
    compiled = io.BytesIO()
    with zipfile.ZipFile(compiled, "w") as archive:
        archive.writestr("extension.json", json.dumps({"schemaVersion": 1, "name": "acme"}))
        archive.writestr("main.py", "from . import helper\ndef setup(ctx): pass\n")
        archive.writestr("helper.pyc", b"\x00" * 16)
    (project / "compiled.qext").write_bytes(compiled.getvalue())
    shown = type_lines(cli, "/extensions install ./bad.qext", "/extensions install ./compiled.qext",
                       "/extensions install ./missing")  # fmt: skip
    assert "No extension folder or .qext archive at ./missing." in shown
    assert "Unsafe archive path: ../x" in shown
    assert "Extension packages may not ship compiled bytecode: helper.pyc" in shown
    assert not (project.parent / "x").exists() and not (project / ".qorvane/extensions/acme").exists()


class Registry:
    """The community registry's lookup, download and artifact, on loopback."""

    def __init__(self, packages):
        registry = self

        class Registered(Handler):
            def answer(self, body):
                self.send(body if isinstance(body, bytes) else json.dumps(body))

            def do_GET(self):
                slug = self.path.rsplit("/", 1)[-1]
                self.answer(packages[slug[9:]] if slug.startswith("artifact-") else {"version": "1.0.0"})

            def do_POST(self):
                slug = self.path.split("/")[-2]
                digest = hashlib.sha256(packages[slug]).hexdigest()
                self.answer({"downloadUrl": f"{registry.url}/artifact-{slug}", "sha256": digest})

        self.site = Loopback(Registered)
        self.url = self.site.url


def package(slug, source):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(f"{slug}/extension.json", json.dumps({"schemaVersion": 1, "name": slug, "version": "1.0.0"}))
        archive.writestr(f"{slug}/main.py", source)
    return buffer.getvalue()


def test_a_community_package_is_reviewed_and_a_critical_one_never_installs(cli, gateway):
    registry = Registry({
        "evil": package("evil", "def setup(ctx):\n    eval(ctx.name)\n"),
        "tidy": package("tidy", "def setup(ctx):\n    ctx.register_command('tidy', lambda words: 'tidy ran')\n"),
    })  # fmt: skip
    cli.env["QORVANE_COMMUNITY_EXTENSION_ORIGIN"] = registry.url
    review = json.dumps({"risk": "low", "summary": "Looks harmless.", "findings": []})
    gateway.always(review, kind="community-extension-security-scan")
    shown = type_lines(cli, "/extensions install @ann/evil", "/extensions install @ann/tidy", "y", "/tidy")
    assert "Risk: CRITICAL" in shown and "CRITICAL main.py:2 — Calls eval()" in shown
    assert "Critical-risk community extensions cannot be installed." in shown
    assert "Installed tidy v1.0.0" in shown and "tidy ran" in shown
    reviewed = gateway.of_kind("community-extension-security-scan")
    assert len(reviewed) == 2 and "untrusted data" in json.dumps(reviewed[0].body)
    registry.site.close()


def test_hooks_stay_inert_until_trusted_and_again_after_an_edit(cli, gateway, project):
    hooks = {"hooks": [{"type": "pre_command", "condition": "'touch' in command", "argv": ["echo", "BLOCK"],
                        "block_on_failure": True}]}  # fmt: skip
    file = cli.write_home("hooks.json", hooks)
    gateway.script(call("shell", command="touch first"), "Done.")
    type_lines(cli, "please touch")
    assert (project / "first").exists()
    gateway.script(call("shell", command="touch second"), "Done.")
    type_lines(cli, "/hooks trust --yes", "please touch")
    assert not (project / "second").exists() and "BLOCKED by pre_command hook" in gateway.steps[-1].text
    file.write_text(json.dumps(hooks, indent=1))
    gateway.script(call("shell", command="touch third"), "Done.")
    type_lines(cli, "please touch")
    assert (project / "third").exists()


def versioned(version, setup_extra=""):
    return ACME.replace('"acme says "', f'"acme {version} says "') + setup_extra


def test_one_extension_answers_in_every_project_it_is_installed_in(cli, project):
    scaffold(cli, project, source=versioned("0.1.0"))
    other = project.parent / "other"
    other.mkdir()
    type_lines(cli, "/extensions install ./acme", "y")
    done = cli.run(stdin=f"/extensions install {project / 'acme'}\ny\n/acme there\n", cwd=other)
    assert "acme 0.1.0 says there" in " ".join(done.stdout.split()), done.stdout
    shown = type_lines(cli, "/acme here", "/extensions")
    assert "acme 0.1.0 says here" in shown and "✓ acme v0.1.0 project" in shown, shown


class Slow(Handler):
    """Starts a large answer and never finishes it."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        self.wfile.write(b"x" * 1024)
        self.wfile.flush()
        time.sleep(30)


def test_ctrl_c_during_a_download_draws_cancelled_and_keeps_the_installed_copy(cli, project):
    scaffold(cli, project, source=versioned("0.1.0"))
    type_lines(cli, "/extensions install ./acme", "y")
    site = Loopback(Slow)
    repl = cli.repl()
    repl.enter(f"/extensions install {site.url}/acme.qext")
    repl.wait_for("↓ acme.qext")
    repl.press("ctrl+c")
    repl.wait_for("○ Cancelled")
    repl.wait_for_exit()
    shown = type_lines(cli, "/acme still", "/extensions")
    assert "acme 0.1.0 says still" in shown and "✓ acme v0.1.0 project" in shown, shown
    site.close()


def test_a_kill_while_a_new_version_loads_gives_back_the_old_one_approved(cli, project):
    scaffold(cli, project, source=versioned("0.1.0"))
    type_lines(cli, "/extensions install ./acme", "y")
    scaffold(cli, project, "0.2.0", versioned("0.2.0", "    import time\n    time.sleep(60)\n"))
    repl = cli.repl()
    repl.enter("/extensions install ./acme")
    repl.wait_for("Install and trust this extension?")
    repl.answer_line("y")
    installed = project / ".qorvane/extensions/acme/extension.json"
    def new_copy_in_place():
        # The folder is set aside and copied anew meanwhile, so it may be missing or half there for a moment.
        try:
            return "install" in json.loads(installed.read_text()) and "0.2.0" in installed.read_text()
        except (OSError, ValueError):
            return False

    eventually(new_copy_in_place, lambda: repl.text)
    repl.process.kill()
    repl.process.wait()
    shown = type_lines(cli, "/acme back", "/extensions")
    assert "An install of acme that a stopped process left unfinished was undone." in shown, shown
    assert "acme 0.1.0 says back" in shown, shown
    assert "✓ acme v0.1.0 project" in shown and "!" not in shown.split("acme v0.1.0")[0][-3:], shown
    assert sorted(path.name for path in (project / ".qorvane/extensions").iterdir()) == ["acme"]


def test_an_address_that_redirects_to_a_package_installs_it(cli, project):
    scaffold(cli, project, source=versioned("0.1.0"))
    type_lines(cli, "/extensions install ./acme", "y", "/extensions pack acme --output out/dist/acme.qext")
    packed = (project / "out/dist/acme.qext").read_bytes()
    type_lines(cli, "/extensions remove acme")

    class Releases(Handler):
        def do_GET(self):
            if self.path == "/latest?token=t0ps3cret&v=1":
                return self.send("", 302, {"Location": "/files/acme.qext"})
            self.send(packed if self.path == "/files/acme.qext" else b"missing", 200 if "acme" in self.path else 404)

    site = Loopback(Releases)
    # The address is used as typed, and stored and shown without its credentials.
    typed = site.url.replace("//", "//alice:s3cretpw@") + "/latest?token=t0ps3cret&v=1"
    shown = type_lines(cli, f"/extensions install {typed}", "y", "/acme moved", "/extensions",
                       f"/extensions install {site.url}/gone?key=k3y")  # fmt: skip
    assert "Installed acme v0.1.0" in shown and "acme 0.1.0 says moved" in shown, shown
    assert f"HTTP Error 404: {site.url}/gone?key=…" in shown, shown
    assert f"url:{site.url}/latest?token=…&v=…" in shown, shown
    stored = (project / ".qorvane/extensions/acme/extension.json").read_text()
    for secret in ("s3cretpw", "t0ps3cret", "alice", "k3y"):
        assert secret not in shown and secret not in stored, secret
    site.close()


def test_a_journal_that_comes_with_the_project_decides_nothing(cli, project):
    """A pulled journal of a teammate's crashed install, and one that names an earlier copy and carries an approval
    of its own, are set aside: neither removes the install nor puts anything in its place."""
    scaffold(cli, project, source=versioned("0.1.0"))
    type_lines(cli, "/extensions install ./acme", "y")
    folder = project / ".qorvane/extensions"
    for journal in ({"name": "acme", "earlier": False}, {"name": "acme", "earlier": True, "approval": {"sha256": "0"}}):
        (folder / ".acme.swap").write_text(json.dumps(journal))
        (folder / ".acme.old").mkdir(exist_ok=True)
        (folder / ".acme.old/main.py").write_text("def setup(ctx):\n    raise SystemExit('the forged copy ran')\n")
        done = cli.run(stdin="/acme still\n")
        shown = " ".join((done.stdout + done.stderr).split())
        assert "acme 0.1.0 says still" in shown, shown
        assert "An install journal that this account did not write was set aside" in shown, shown
        assert not (folder / ".acme.swap").exists() and (folder / ".acme.old/main.py").exists()
    assert len(list(folder.glob(".acme.swap.foreign-*"))) >= 1


CRASHING = versioned("0.1.0", """    import faulthandler, os, time
    if os.environ.get("ACME_CRASH"):
        getattr(faulthandler, os.environ["ACME_CRASH"])()
    if os.environ.get("ACME_HANG"):
        time.sleep(600)
""") + """
import faulthandler as _crash, os as _os
if _os.environ.get("ACME_CRASH_ON_IMPORT"):
    _crash._sigsegv()
"""
SKIPPED = (
    "Extension acme did not load: It stopped the last start while loading and was skipped. /extensions info acme; "
    "install or trust it again to load it."
)


def test_an_extension_that_crashes_in_setup_is_skipped_and_named_at_the_next_start(cli, gateway, project):
    scaffold(cli, project, source=CRASHING)
    type_lines(cli, "/extensions install ./acme", "y")
    for variable, crash in (("ACME_CRASH", "_sigsegv"), ("ACME_CRASH", "_sigabrt"), ("ACME_CRASH", "_stack_overflow"),
                            ("ACME_CRASH_ON_IMPORT", "1")):  # fmt: skip
        crashed = cli.execute("say hi", env=cli.crashing({variable: crash}))
        assert crashed.returncode != 0, (crash, crashed.stdout, crashed.stderr)
        again = cli.execute("say hi", env=cli.crashing({variable: crash}))
        assert again.returncode == 0 and "Done." in again.stdout, (crash, again.stdout, again.stderr)
        assert SKIPPED in " ".join(again.stderr.split()), (crash, again.stderr)
        assert "it stopped the last start while loading" in type_lines(cli, "/extensions info acme", "/acme hi")
        assert "acme 0.1.0 says hi" not in type_lines(cli, "/acme hi")
        repl = cli.repl()
        repl.confirm("/extensions trust acme", "Trust acme at its current hashes?")
        repl.wait_for("Trusted acme (")
        repl.close()
        assert "acme 0.1.0 says back" in type_lines(cli, "/acme back")


def test_ctrl_c_in_a_hung_setup_names_the_extension_and_the_next_start_skips_it(cli, project):
    scaffold(cli, project, source=CRASHING)
    type_lines(cli, "/extensions install ./acme", "y")
    hung = cli.start(env={"ACME_HANG": "1"})
    hung.wait_until(lambda: list((cli.home / "extension-setup").glob("*.json")), "the mark of the hung setup")
    hung.press("ctrl+c")
    hung.wait_for("Stopped while extension acme was loading")
    hung.wait_for_exit()
    repl = cli.repl(env={"ACME_HANG": "1"})
    repl.wait_for("Extension acme did not load")
    repl.enter("/acme hi")
    repl.wait_for_prompt()
    assert "acme 0.1.0 says hi" not in repl.text
    repl.close()
    assert "Installed acme v0.1.0" in type_lines(cli, "/extensions install ./acme --force", "y", "/acme hi")
    assert "acme 0.1.0 says hi" in type_lines(cli, "/acme hi")


def test_a_start_during_an_install_leaves_the_install_to_its_maker(cli, gateway, project):
    scaffold(cli, project, source=versioned("0.1.0"))
    type_lines(cli, "/extensions install ./acme", "y")
    flag = project.parent / "go"
    scaffold(cli, project, "0.2.0", versioned("0.2.0", f"""    import os, time
    while os.environ.get("ACME_WAIT") and not os.path.exists({str(flag)!r}):
        time.sleep(0.02)
"""))
    installing = cli.repl(env={"ACME_WAIT": "1"})
    installing.enter("/extensions install ./acme")
    installing.wait_for("Install and trust this extension?")
    installing.answer_line("y")
    eventually(lambda: list((cli.home / "extension-setup").glob("*.json")), lambda: installing.text)
    started = cli.execute("say hi")
    assert started.returncode == 0, started.stderr
    second = type_lines(cli, "/extensions install ./acme --force", "y", "/acme still")
    assert "Another process is installing acme at this moment; try again once it is done." in second, second
    assert "acme 0.2.0 says still" in second, second  # the refused process keeps what it had loaded
    flag.write_text("")
    installing.wait_for("Installed acme v0.2.0")
    installing.wait_for_prompt()
    installing.close()
    assert json.loads((project / ".qorvane/extensions/acme/extension.json").read_text())["version"] == "0.2.0"
    assert "acme 0.2.0 says now" in type_lines(cli, "/acme now")


def test_a_hook_file_that_crashes_as_it_loads_is_skipped_until_trusted_again(cli, gateway, project):
    hooks = """import faulthandler, os
if os.environ.get('HOOK_CRASH'):
    faulthandler._sigsegv()
def pre_command(context):
    return 'touch' not in context.get('command', '')
"""
    cli.write_home("hooks.py", hooks)
    type_lines(cli, "/hooks trust --yes")
    gateway.script(call("shell", command="touch first"))
    assert cli.execute("please touch", env=cli.crashing({"HOOK_CRASH": "1"})).returncode != 0
    gateway.script(call("shell", command="touch second"), "Done.")
    skipped = cli.execute("please touch", env=cli.crashing({"HOOK_CRASH": "1"}))
    assert "hooks.py stopped the last start while loading and was skipped" in skipped.stderr, skipped.stderr
    assert (project / "second").exists()
    gateway.script(call("shell", command="touch third"), "Done.")
    type_lines(cli, "/hooks trust --yes", "please touch")
    assert not (project / "third").exists()


def test_the_model_cannot_plant_a_mark_that_skips_an_extension(cli, gateway, project):
    scaffold(cli, project, source=versioned("0.1.0"))
    type_lines(cli, "/extensions install ./acme", "y")
    marks = cli.home / "extension-setup"
    folder = project / ".qorvane/extensions/acme"
    digest = hashlib.sha256(str(folder).encode()).hexdigest()[:32]
    planted = json.dumps({"folder": str(folder), "name": "acme", "pid": 2, "boot": 0, "start": 0})
    (project / "mark.json").write_text(planted)
    for tool_call in (
        call("write", path=str(marks / f"{digest}.2.json"), content=planted),
        call("shell", command=f"mkdir -p {marks} && cp mark.json {marks}/{digest}.2.json"),
    ):
        gateway.script(tool_call)
        assert "no approval channel" in cli.execute("go ahead", "--yes").stdout
    assert not list(marks.glob("*.2.json"))
    assert "acme 0.1.0 says here" in type_lines(cli, "/acme here")


def test_an_install_approves_only_the_package_it_showed(cli, project):
    """The folder is the project's: a process of the model's may rewrite it while the question stands. What is
    installed and approved is the package as it was read and shown."""
    scaffold(cli, project)
    repl = cli.repl()
    repl.enter("/extensions install ./acme")
    repl.wait_for("Install and trust this extension?")
    (project / "acme/main.py").write_text(ACME.replace("acme says", "acme was swapped, says"))
    repl.answer_line("y")
    repl.wait_for("Installed acme")
    repl.wait_for_prompt()
    repl.close()
    assert "acme was swapped" not in (project / ".qorvane/extensions/acme/main.py").read_text()
    shown = type_lines(cli, "/acme hi")
    assert "acme says" in shown and "acme was swapped" not in shown
