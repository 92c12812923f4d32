import json

import pytest
from rig import Gateway, Program
from rig.authority import bundle
from rig.official import Official
from rig.team import Team


@pytest.fixture
def scheme():
    """What the stand-in servers speak. A module that runs over https too gives this fixture both values."""
    return "http"


@pytest.fixture
def gateway(scheme):
    server = Gateway.speaking(scheme)
    yield server
    server.close()
    assert not server.faults


@pytest.fixture
def cli(tmp_path_factory, gateway, scheme):
    program = Program(tmp_path_factory.mktemp("run").resolve(), gateway.url)
    if scheme == "https":
        program.env["SSL_CERT_FILE"] = bundle()
    yield program
    program.close()


@pytest.fixture
def official(cli):
    """Points the program at a stand-in for the official service instead of `gateway`."""
    server = Official(cli.root)
    cli.env.update(server.env)
    yield server
    server.close()
    assert not server.faults


@pytest.fixture
def project(cli):
    return cli.project


@pytest.fixture
def repl(cli):
    return cli.repl()


@pytest.fixture
def team(cli, gateway):
    """A script for each agent of a run that lets the model do anything, picked by `<<name>>` in its task."""
    cli.write_home("policy.json", {"mode": "disabled"})
    return Team(gateway)


class Apps:
    """Writes application manifests and takes them through trust and start as a user does."""

    def __init__(self, cli, project):
        self.cli, self.project = cli, project
        self.repl = None

    def write(self, manifest, folder=None):
        apps = folder or self.project / ".qorvane/apps"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / f"{manifest['name']}.json").write_text(json.dumps(manifest))
        return manifest["name"]

    def trust(self, manifest, folder=None):
        """Writes and trusts the application; returns the REPL."""
        name = self.write(manifest, folder)
        self.repl = self.repl or self.cli.repl()
        self.repl.enter(f"/app trust {name}")
        self.repl.wait_for("Trust it? [y/N]")
        self.repl.answer_line("y")
        self.repl.wait_for(f"Trusted. /app start {name}")
        # The prompt is back before the caller types: a line typed ahead of it is taken by it, and the caller's wait
        # for the prompt after that line would take this one for it.
        self.repl.wait_for_prompt()
        return self.repl

    def start(self, manifest, folder=None):
        """Writes, trusts and starts the application; returns the REPL and the runtime record it reported."""
        repl = self.trust(manifest, folder)
        name = manifest["name"]
        repl.enter(f"/app start {name}")
        repl.wait_for(f"{name} is running in sub-terminal {name}")
        # In the account's own home once one is signed in; sessions keep theirs deeper down.
        [runtime, *_] = sorted(self.cli.home.glob(f"**/app-state/{name}/*/runtime.json"), key=lambda path: len(path.parts))
        return repl, json.loads(runtime.read_text())


@pytest.fixture
def apps(cli, project):
    return Apps(cli, project)
