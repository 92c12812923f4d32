"""The disk fills up at one point after another: nothing that was stored is lost, and work resumes once there is room."""

import errno
import os
import subprocess

import pytest
from rig import Program, call, calls
from workload import LISTINGS, NOTES, lost_snapshots, prepare, run_lines, settings, snapshot_conversations, state_files, unloadable

PAGE = 4096


@pytest.fixture
def cli(tmp_path, gateway):
    """The home, the project and the temporary directory share one small disk."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", tmp_path], check=True)
    program = Program(tmp_path, gateway.url)
    yield program
    program.close()
    subprocess.run(["umount", "--lazy", tmp_path], check=True)


def fill(cli, pages_left):
    """Leaves that many pages free, or fewer where the program is writing meanwhile: a ballast that did not fit
    whole must not fail the answer that it is filled for, which the program would take for a dropped connection."""
    ballast = cli.root / "ballast"
    with open(ballast, "wb", buffering=0) as file:
        try:
            file.write(bytes(max(os.statvfs(cli.root).f_bavail - pages_left, 0) * PAGE))
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    return ballast


@pytest.mark.parametrize("pages_left", [*range(12), *range(12, 240, 12)])
def test_a_used_home(cli, gateway, pages_left):
    prepare(cli, gateway)
    assert "Finished alpha." in run_lines(cli, *settings("alpha", gateway.url), "work on alpha").stdout
    filled = [path for path in state_files(cli) if path.stat().st_size]
    captured = snapshot_conversations(cli)

    ballast = fill(cli, pages_left)
    done = run_lines(cli, *LISTINGS, *settings("beta", gateway.url), "work on beta")
    said = done.stdout + done.stderr
    assert done.returncode >= 0 and ("Finished beta." in said or "No space left" in said), said
    assert not [path for path in filled if path.exists() and not path.stat().st_size]
    assert (cli.project / NOTES).read_text() in ("BEGIN\nalpha\nEND\n", "BEGIN\nalpha\nbeta\nEND\n")

    ballast.unlink()
    assert not list(unloadable(cli))
    assert not lost_snapshots(cli, captured)
    gateway.requests.clear()
    assert "Finished gamma." in run_lines(cli, "work on gamma").stdout
    assert "Finished alpha." in gateway.steps[0].text
    if "Finished beta." in said and "Finished beta." not in gateway.steps[0].text:
        assert "persistence warning" in said, f"a turn was lost without a word:\n{said}"
    assert not list(unloadable(cli))


@pytest.mark.parametrize("tool", ["write", "edit"])
def test_a_file_that_cannot_grow_keeps_its_content(cli, gateway, tool):
    longer = "x" * 6 * PAGE
    arguments = {"content": longer} if tool == "write" else {"old_string": "BEGIN", "new_string": longer}

    def on_a_full_disk(_):
        fill(cli, 4)
        return calls(call(tool, path=NOTES, **arguments), piece=len(longer))

    prepare(cli, gateway)
    gateway.script(call("read", path=NOTES), on_a_full_disk)
    done = cli.execute("make it longer")
    assert (cli.project / NOTES).read_text() == "BEGIN\nEND\n"
    assert "No space left" in gateway.steps[-1].results[-1], done.stdout + done.stderr


@pytest.mark.parametrize("pages_left", range(0, 60, 3))
def test_a_first_start(cli, gateway, pages_left):
    """What could not be set up at the first start is made whole at the next."""
    prepare(cli, gateway)
    ballast = fill(cli, pages_left)
    done = run_lines(cli, "work on alpha")
    assert done.returncode >= 0 and ("Finished alpha." in done.stdout or "No space left" in done.stdout + done.stderr)

    ballast.unlink()
    assert "Finished beta." in run_lines(cli, "work on beta").stdout
    assert not list(unloadable(cli))
    empty = [path.name for path in state_files(cli) if not path.stat().st_size]
    assert not [name for name in empty if not name.endswith((".lock", ".claim", "memory.json", ".jsonl"))]
