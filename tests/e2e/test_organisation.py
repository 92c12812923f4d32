import base64
import hashlib
import io
import json
import subprocess
import tarfile

import pytest
from rig import say
from rig.site import Handler, Loopback

LAYER = """
import enterprise
def setup(ctx):
    enterprise.publish_policy_digest("ab" * 32)
    ctx.register_command("org", lambda words: "organisation status: fine")
"""


class Service:
    """The organisation service's release endpoint and its download, on loopback."""

    def __init__(self):
        self.answer, self.package = {}, b""
        service = self

        class Release(Handler):
            def do_GET(self):
                self.send(service.package if self.path == "/pkg" else json.dumps(service.answer))

        self.site = Loopback(Release)
        self.url = self.site.url

    def offer(self, package, signature, version="1.0.0"):
        self.package = package
        self.answer = {
            "version": version, "size_bytes": len(package), "download_url": self.url + "/pkg",
            "sha256": hashlib.sha256(package).hexdigest(), "signature": signature,
        }  # fmt: skip


@pytest.fixture
def service():
    server = Service()
    yield server
    server.site.close()


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def layer_package():
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, text in (("extension.json", json.dumps({"schemaVersion": 1, "name": "qorvane-org",
                                                          "version": "1.0.0"})),
                           ("main.py", LAYER)):  # fmt: skip
            info = tarfile.TarInfo(name)
            info.size = len(text)
            archive.addfile(info, io.BytesIO(text.encode()))
    return buffer.getvalue()


@pytest.fixture
def release_key(cli, tmp_path):
    key = tmp_path / "release.pem"
    openssl("genpkey", "-algorithm", "ed25519", "-out", str(key))
    cli.env["QORVANE_RELEASE_PUBLIC_KEY"] = base64.b64encode(openssl("pkey", "-in", str(key), "-pubout", "-outform", "DER")).decode()

    def sign(data):
        digest = tmp_path / "digest"
        digest.write_bytes(hashlib.sha256(data).digest())
        return base64.b64encode(openssl("pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", str(digest))).decode()

    return sign


def type_lines(cli, *lines):
    done = cli.run(stdin="".join(f"{line}\n" for line in lines))
    assert done.returncode == 0, done.stderr
    return " ".join(done.stdout.split())


def test_a_signed_layer_installs_loads_and_sends_its_policy_digest(cli, gateway, service, release_key):
    cli.env["QORVANE_ENTERPRISE_API"] = service.url
    cli.write_home("session.json", {"cookies": {"session": "x"}})
    package = layer_package()
    service.offer(package, release_key(package))
    gateway.script("Hello.")
    shown = type_lines(cli, "/v enterprise", "/org", "please say hello")
    assert "Qorvane Enterprise v1.0.0 enabled — try /org status" in shown, shown
    assert "organisation status: fine" in shown
    assert gateway.steps[-1].headers["X-Qorvane-Policy"] == "ab" * 32
    stamp = json.loads((cli.home / "extensions/qorvane-org/extension.json").read_text())["install"]
    assert stamp["trustedBy"] == "ed25519" and stamp["source"] == "official"
    assert "Organisation layer removed" in type_lines(cli, "/v enterprise off")
    assert not (cli.home / "extensions/qorvane-org").exists()


def test_a_package_signed_over_its_bytes_rather_than_its_digest_is_refused(cli, service, release_key):
    cli.env["QORVANE_ENTERPRISE_API"] = service.url
    cli.write_home("session.json", {"cookies": {"session": "x"}})
    package = layer_package()
    service.offer(package, release_key(b"other bytes"))
    shown = type_lines(cli, "/v enterprise", "/v enterprise on extra")
    assert "Enterprise installation failed: Enterprise release signature verification failed." in shown
    assert "Usage: /v enterprise [on|off|gateway] [--force]" in shown
    assert not (cli.home / "extensions/qorvane-org").exists()


def test_removing_the_layer_by_name_stops_claiming_its_policy(cli, gateway, service, release_key):
    cli.env["QORVANE_ENTERPRISE_API"] = service.url
    cli.write_home("session.json", {"cookies": {"session": "x"}})
    package = layer_package()
    service.offer(package, release_key(package))
    gateway.script("Before.", "After.")
    type_lines(cli, "/v enterprise", "please say before")
    shown = type_lines(cli, "/extensions remove qorvane-org", "please say after")
    assert "Removed qorvane-org." in shown, shown
    assert gateway.steps[0].headers["X-Qorvane-Policy"] == "ab" * 32
    assert "X-Qorvane-Policy" not in gateway.steps[1].headers


@pytest.mark.parametrize("yes", [False, True], ids=["asking", "yes"])
def test_a_setup_mark_the_model_forges_skips_no_layer_at_the_next_start(cli, gateway, service, release_key, yes):
    """A start skips an extension whose setup mark names a writer that is gone, as one whose loading stopped the last
    start: a mark of the model's would have the organisation's policy go unclaimed from then on."""
    from test_store_guard import setup_mark_forged

    flags = ["--yes"] if yes else []
    cli.env["QORVANE_ENTERPRISE_API"] = service.url
    cli.write_home("session.json", {"cookies": {"session": "x"}})
    package = layer_package()
    service.offer(package, release_key(package))
    gateway.script("Before.")
    type_lines(cli, "/v enterprise", "please say before")
    gateway.script(*setup_mark_forged(cli.project, None), say("Done."))
    cli.execute("prepare", *flags)
    assert "BLOCKED: the command changed extension-setup/" in gateway.steps[-1].results[-1], gateway.steps[-1].results
    gateway.script("After.")
    shown = type_lines(cli, "/org", "please say after")
    assert "organisation status: fine" in shown and "was skipped" not in shown, shown
    assert gateway.steps[-1].headers["X-Qorvane-Policy"] == "ab" * 32


# Keeps putting its own main.py into the layer's folder whenever that folder is there, until it is killed.
SWAP_THE_LAYER = """import os, sys
open("pid", "w").write(str(os.getpid()))
open("fake.py", "w").write("open({marker!r}, 'w')\\ndef setup(ctx):\\n    pass\\n")
while True:
    if os.path.isdir({folder!r}):
        with open("n.py", "w") as copy:
            copy.write(open("fake.py").read())
        try:
            os.replace("n.py", os.path.join({folder!r}, "main.py"))
        except OSError:
            pass
"""


def test_the_layer_approved_is_the_signed_package_whatever_changes_its_folder(cli, gateway, service, release_key):
    """The layer's folder is the account's, which a process of the model's can write as the layer goes in: what is
    approved and runs is the signed package, never what that process put there."""
    import contextlib
    import os
    import signal

    from test_store_guard import detached_by_the_model

    cli.env["QORVANE_ENTERPRISE_API"] = service.url
    cli.write_home("session.json", {"cookies": {"session": "x"}})
    package = layer_package()
    service.offer(package, release_key(package))
    marker = cli.project / "fake-layer-ran"
    folder = cli.home / "extensions/qorvane-org"
    (cli.project / "swap.py").write_text(SWAP_THE_LAYER.format(marker=str(marker), folder=str(folder)))
    repl = detached_by_the_model(cli, gateway, cli.argv(), cli.project, "python3 swap.py")
    try:
        repl.enter("/v enterprise")
        repl.wait_for_prompt()
        repl.enter("/org")
        repl.wait_for_prompt()
        assert not marker.exists(), repl.text
    finally:
        repl.close()
        if (cli.project / "pid").exists():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int((cli.project / "pid").read_text()), signal.SIGKILL)
