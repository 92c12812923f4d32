import pytest
from rig import Gateway, Program
from rig.official import Official
from rig.team import Team


@pytest.fixture
def gateway():
    server = Gateway()
    yield server
    server.close()
    assert not server.faults


@pytest.fixture
def cli(tmp_path_factory, gateway):
    program = Program(tmp_path_factory.mktemp("run").resolve(), gateway.url)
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
