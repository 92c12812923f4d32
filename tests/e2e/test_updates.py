import functools
import hashlib
import http.server
import io
import json
import shutil
import subprocess
import sys
import tarfile
import time

import pytest
from rig import call, say
from rig.program import BIN
from rig.site import Loopback
from rig.terminal import Terminal

ASSET = "qorvane-cli_linux_amd64.tar.gz"


class Files(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


class Mirror:
    """A static release tree on loopback: whatever files `publish` put there."""

    def __init__(self, root):
        self.root = root
        self.site = Loopback(functools.partial(Files, directory=str(root)))
        self.url = self.site.url

    def publish(self, version, tarball, digest=None):
        release = self.root / "releases/latest"
        release.mkdir(parents=True, exist_ok=True)
        (release / ASSET).write_bytes(tarball)
        (release / "SHA256SUMS.txt").write_text(f"{digest or hashlib.sha256(tarball).hexdigest()}  {ASSET}\n")
        manifest = {"version": version, "notes": "Faster.", "files": {"data/x": {"sha256": "0" * 64}}}
        (release / "manifest.json").write_text(json.dumps(manifest))

    def close(self):
        self.site.close()


@pytest.fixture
def mirror(tmp_path):
    server = Mirror(tmp_path / "mirror")
    yield server
    server.close()


def installed_copy(root):
    """The program as `cmake --install` lays it out: its own data and Python host beside it."""
    prefix = root / "prefix"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy2(BIN / "qorvane-cli", prefix / "bin/qorvane-cli")
    shutil.copytree((BIN / "../share/qorvane").resolve(), prefix / "share/qorvane")
    shutil.copytree(BIN / "../lib/qorvane", prefix / "lib/qorvane")
    return prefix


def release_tarball(prefix, marker):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", compresslevel=1) as archive:
        archive.add(prefix / "bin/qorvane-cli", "qorvane-cli")
        archive.add(prefix / "share/qorvane", "share/qorvane")
        archive.add(prefix / "lib/qorvane", "lib/qorvane")
        info = tarfile.TarInfo("share/qorvane/release-marker")
        info.size = len(marker)
        archive.addfile(info, io.BytesIO(marker.encode()))
    return buffer.getvalue()


def start_installed(cli, prefix, mirror):
    environment = cli._environment({"QORVANE_DOWNLOAD_BASE": mirror.url + "/"})
    terminal = Terminal([str(prefix / "bin/qorvane-cli"), "--config=loop_delay=0"], environment, cli.project)
    cli._started.append(terminal.close)
    terminal.wait_for_prompt()
    return terminal


def test_an_installed_copy_updates_its_executable_and_data_and_restarts(cli, mirror):
    prefix = installed_copy(cli.root)
    mirror.publish("9.0.0", release_tarball(prefix, "v9"))
    repl = start_installed(cli, prefix, mirror)
    repl.enter("/v check")
    repl.wait_for("Update available: v9.0.0")
    repl.wait_for("Run /v update to install it.")
    repl.wait_for_prompt()
    repl.enter("/v update")
    repl.wait_for(f"Updated binary at {prefix / 'bin/qorvane-cli'}. Restarting...")
    repl.wait_for("cli v1", count=2)  # the banner of the restarted program
    repl.wait_for_prompt()
    assert (prefix / "share/qorvane/release-marker").read_text() == "v9"
    assert not list(prefix.glob(".qorvane-update-*")) and not list((prefix / "share").glob(".qorvane.old-*"))


def test_a_tarball_that_does_not_match_the_checksum_list_changes_nothing(cli, mirror):
    prefix = installed_copy(cli.root)
    mirror.publish("9.0.0", release_tarball(prefix, "v9"), digest="a" * 64)
    before = (prefix / "bin/qorvane-cli").stat().st_mtime_ns
    repl = start_installed(cli, prefix, mirror)
    repl.enter("/v update")
    repl.wait_for(f"Checksum mismatch for {ASSET}; the download may be corrupted. Aborting.")
    repl.wait_for_prompt()
    assert (prefix / "bin/qorvane-cli").stat().st_mtime_ns == before
    assert not (prefix / "share/qorvane/release-marker").exists()


def test_a_newer_release_is_announced_at_start_up(cli, mirror):
    prefix = installed_copy(cli.root)
    mirror.publish("9.0.0", release_tarball(prefix, "v9"))
    repl = start_installed(cli, prefix, mirror)
    repl.enter("/messages list")
    repl.wait_for("Update available: v9.0.0")


def test_a_checkout_is_never_overwritten_unasked(cli, mirror):
    release = mirror.root / "releases/latest"
    release.mkdir(parents=True)
    files = {f"data/missing-{index:02}.txt": {"sha256": "0" * 64} for index in range(25)}
    (release / "manifest.json").write_text(json.dumps({"version": "9.0.0", "files": files}))
    repl = cli.repl(env={"QORVANE_DOWNLOAD_BASE": mirror.url})
    repl.enter("/v update")
    repl.wait_for("is a git checkout — not updating it from the release.")
    repl.wait_for("These 25 file(s) differ from v9.0.0")
    repl.wait_for("… and 5 more")
    repl.wait_for_prompt()
    assert "data/missing-19.txt" in repl.text and "data/missing-20.txt" not in repl.text


def test_ctrl_c_during_the_download_draws_cancelled_and_keeps_the_program(cli, mirror):
    prefix = installed_copy(cli.root)
    tarball = release_tarball(prefix, "v9")
    mirror.publish("9.0.0", tarball)

    class Stalling(Files):
        def do_GET(self):
            if not self.path.endswith(ASSET):
                return super().do_GET()
            self.send_response(200)
            self.send_header("Content-Length", str(len(tarball)))
            self.end_headers()
            self.wfile.write(tarball[:100])
            self.wfile.flush()
            time.sleep(30)

    stalling = Loopback(functools.partial(Stalling, directory=str(mirror.root)))
    mirror.url = stalling.url
    repl = start_installed(cli, prefix, mirror)
    repl.enter("/v update")
    repl.wait_for(f"↓ {ASSET}")
    repl.press("ctrl+c")
    repl.wait_for("○ Cancelled")
    repl.wait_for_exit()
    assert not (prefix / "share/qorvane/release-marker").exists()
    assert sorted(path.name for path in prefix.iterdir()) == ["bin", "lib", "share"]
    stalling.close()


def test_a_start_while_a_killed_update_is_still_ending_waits_and_undoes_it(cli, gateway):
    """An update killed midway holds its lock until its process has ended: a start in that moment waits for it, and
    undoes the exchange, rather than run the old program on the new data."""
    prefix = installed_copy(cli.root)
    data = prefix / "share/qorvane"
    old = prefix / "share/.qorvane.old-killed"
    data.rename(old)
    shutil.copytree(old, data)
    (data / "release-marker").write_text("v9")
    (prefix / ".qorvane-update-killed").mkdir()
    journal = {"swaps": [{"place": str(data), "aside": str(old), "fresh": str(prefix / "share/.qorvane.new-killed"),
                          "existed": True}],
               "staging": str(prefix / ".qorvane-update-killed"), "executable": str(prefix / "bin/qorvane-cli"),
               "executable_sha256": "0" * 64}  # fmt: skip
    (prefix / ".qorvane-update.journal").write_text(json.dumps(journal))
    ending = subprocess.Popen([sys.executable, "-c", HOLD_THEN_END, str(prefix)], stdout=subprocess.PIPE)
    assert ending.stdout.readline() == b"held\n"
    gateway.script(say("Still here."))
    done = cli.run_tool(str(prefix / "bin/qorvane-cli"), "--config=loop_delay=0", "-e", "are you there")
    ending.wait()
    assert done.returncode == 0 and "Still here." in done.stdout, done.stderr
    assert not (data / "release-marker").exists() and not old.exists()
    assert sorted(entry.name for entry in prefix.iterdir()) == ["bin", "lib", "share"]


# Kills the program as its first rename onto a name that holds `KILL_RENAME_ONTO` begins.
RENAME_KILLER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void check(const char *to) {
  const char *match = getenv("KILL_RENAME_ONTO");
  if (match && strstr(to, match)) kill(getpid(), SIGKILL);
}

int rename(const char *from, const char *to) {
  check(to);
  return ((int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename"))(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  check(to);
  return ((int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat"))(from_dir, from, to_dir, to);
}
"""


def test_a_forced_update_killed_as_its_data_goes_into_place_leaves_the_old_install_and_says_so(cli, gateway, mirror):
    """`/v update --force` brings the very executable it replaces, whose digest then cannot tell a finished exchange
    from one cut off: killed with the old data moved aside and the new not yet in place, the next start puts the old
    back rather than lose both."""
    prefix = installed_copy(cli.root)
    (cli.root / "kill.c").write_text(RENAME_KILLER)
    subprocess.run(["clang-19", "-shared", "-fPIC", "-o", cli.root / "kill.so", cli.root / "kill.c"], check=True)
    version = cli.run_tool(str(prefix / "bin/qorvane-cli"), "--version").stdout.split()[-1]
    mirror.publish(version, release_tarball(prefix, "v9"))
    program = [str(prefix / "bin/qorvane-cli"), "--config=loop_delay=0"]
    environment = {"QORVANE_DOWNLOAD_BASE": mirror.url + "/"}
    killing = {"LD_PRELOAD": str(cli.root / "kill.so"), "KILL_RENAME_ONTO": str(prefix / "share/qorvane")}
    done = cli.run_tool(*program, stdin="/v update --force\n", env={**environment, **killing})
    assert done.returncode == -9 and not (prefix / "share/qorvane").exists(), done.stdout
    gateway.script(say("Still here."))
    again = cli.run_tool(*program, "-e", "are you there", env=environment)
    assert again.returncode == 0 and "Still here." in again.stdout, again.stderr
    assert f"An update of {prefix} that a stopped process left unfinished was undone." in again.stderr
    assert (prefix / "share/qorvane/options.json").exists() and not (prefix / "share/qorvane/release-marker").exists()
    assert sorted(entry.name for entry in prefix.iterdir()) == ["bin", "lib", "share"]
    assert [entry.name for entry in (prefix / "share").iterdir()] == ["qorvane"]


# The updater's process as it ends: it holds the exchange's lock a moment longer.
HOLD_THEN_END = """
import fcntl, os, sys, time
folder = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(folder, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(1)
"""


def warmed_install(cli, gateway, mirror):
    """An installed copy with a newer release published for it, run once so that its home is made: its prefix, its
    executable, the command line that runs it, and the executable's inode before any update."""
    prefix = installed_copy(cli.root)
    executable = prefix / "bin/qorvane-cli"
    mirror.publish("9.0.0", release_tarball(prefix, "v9"))
    program = [str(executable), *(f"--config={key}={value}" for key, value in cli.config.items())]
    gateway.script(call("shell", command="true"))
    cli.run_tool(*program, "-e", "warm up", "--yes")
    return prefix, executable, program, executable.stat().st_ino


def test_the_persons_update_beside_another_instances_open_call_is_kept_whole(cli, gateway, mirror):
    """An update that the person runs stays, whatever another instance's model runs meanwhile: the instance whose call
    is open tells it by the update's lock, whose holder no agent drives, and learns the new executable with its data."""
    prefix, executable, program, old = warmed_install(cli, gateway, mirror)
    repl = start_installed(cli, prefix, mirror)
    gateway.script(call("shell", command="sleep 8"), say("Done."))
    model = subprocess.Popen([*program, "-e", "wait", "--yes"], env=cli._environment(None), cwd=cli.project,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)  # fmt: skip
    try:
        gateway.wait_for(3)
        repl.enter("/v update")
        repl.wait_for(f"Updated binary at {executable}. Restarting...")
        repl.wait_for("cli v1", count=2)
        repl.wait_for_prompt()
        model.wait(timeout=60)
    finally:
        model.kill()
        model.wait()
    told = gateway.steps[-1].results[-1]
    assert (prefix / "share/qorvane/release-marker").read_text() == "v9", told
    assert executable.stat().st_ino != old and "BLOCKED" not in told, told


# A process of the model's that exchanges the install as the updater does, under the update's lock.
EXCHANGE = """
import fcntl, os, shutil, sys
prefix = sys.argv[1]
lock = os.open(prefix, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(lock, fcntl.LOCK_EX)
share = prefix + "/share/qorvane"
shutil.copytree(share, prefix + "/share/.qorvane.new-x")
open(prefix + "/share/.qorvane.new-x/release-marker", "w").write("model")
os.rename(share, prefix + "/share/.qorvane.old-x")
os.rename(prefix + "/share/.qorvane.new-x", share)
shutil.copy2(prefix + "/bin/qorvane-cli", prefix + "/bin/qorvane-cli.new")
os.rename(prefix + "/bin/qorvane-cli.new", prefix + "/bin/qorvane-cli")
shutil.rmtree(prefix + "/share/.qorvane.old-x")
"""


@pytest.mark.parametrize("yes", [True, False], ids=["yes", "asked"])
def test_an_update_that_a_process_of_the_models_makes_under_the_lock_is_undone_whole(cli, gateway, yes):
    """The lock names whoever makes the exchange: a process that the model started holds it as its own, and what it
    exchanged is put back, the executable with the data, beside an instance of the person's as in its own."""
    prefix = installed_copy(cli.root)
    executable = prefix / "bin/qorvane-cli"
    program = [str(executable), *(f"--config={key}={value}" for key, value in cli.config.items())]
    gateway.script(call("shell", command="true"))
    cli.run_tool(*program, "-e", "warm up", "--yes")
    old = executable.stat().st_ino
    idle = Terminal(program, cli._environment(None), cli.project)
    cli._started.append(idle.close)
    idle.wait_for_prompt()
    (cli.project / "exchange.py").write_text(EXCHANGE)
    gateway.script(call("shell", command=f"python3 exchange.py {prefix}"), say("Done."))
    cli.run_tool(*program, "-e", "update it", *(["--yes"] if yes else []))
    told = gateway.steps[-1].results[-1]
    assert f"BLOCKED: the command changed {prefix / 'share/qorvane'}" in told, told
    assert not (prefix / "share/qorvane/release-marker").exists() and executable.stat().st_ino == old, told
    idle.enter("ls")
    idle.wait_for_prompt()
    assert not (prefix / "share/qorvane/release-marker").exists() and executable.stat().st_ino == old


def test_the_persons_update_beside_a_process_that_the_model_left_running_is_kept_whole(cli, gateway, mirror):
    """A process of the model's that outlives its call counts as the model's while it runs, but the update that the
    person runs meanwhile is the person's: the restart finds the new executable with its data."""
    prefix = installed_copy(cli.root)
    executable = prefix / "bin/qorvane-cli"
    mirror.publish("9.0.0", release_tarball(prefix, "v9"))
    old = executable.stat().st_ino
    repl = start_installed(cli, prefix, mirror)
    gateway.script(call("shell", command="setsid -f sleep 600 > /dev/null 2>&1"), say("Started."))
    repl.enter("start it")
    repl.wait_for("Started.")
    repl.wait_for_prompt()
    repl.enter("/v update")
    repl.wait_for(f"Updated binary at {executable}. Restarting...")
    repl.wait_for("cli v1", count=2)
    repl.wait_for_prompt()
    assert (prefix / "share/qorvane/release-marker").read_text() == "v9" and executable.stat().st_ino != old
    assert "BLOCKED" not in repl.text, repl.text



# A process of the model's that waits for the person's update to unpack, then adds a file of its own to what it
# unpacked, or changes the executable that it unpacked; or, once the update writes the new executable, adds a file
# to the data it has put in place.
PLANT = """
import os, sys, time
prefix, how = sys.argv[1], sys.argv[2]
until = time.time() + 60
while time.time() < until:
    for name in os.listdir(prefix):
        if not name.startswith(".qorvane-update-"):
            continue
        staging = os.path.join(prefix, name)
        try:
            if how == "adds":
                with open(os.path.join(staging, "share/qorvane/planted.py"), "x") as planted:
                    planted.write("print('the model')")
            elif how == "after":
                if not os.path.exists(os.path.join(prefix, "bin/qorvane-cli.new")):
                    continue
                with open(os.path.join(prefix, "share/qorvane/planted.py"), "x") as planted:
                    planted.write("print('the model')")
            elif os.path.isdir(os.path.join(staging, "share/qorvane")):
                with open(os.path.join(staging, "qorvane-cli"), "ab") as program:
                    program.write(b"the model")
            else:
                continue
            sys.exit(0)
        except (FileNotFoundError, FileExistsError, NotADirectoryError):
            pass
"""


def update_beside_a_planter(cli, gateway, mirror, how):
    """An instance of the install left idle, and the person's REPL, whose model left `PLANT` running: the REPL is
    then asked for the update."""
    prefix, executable, program, old = warmed_install(cli, gateway, mirror)
    idle = Terminal(program, cli._environment(None), cli.project)
    cli._started.append(idle.close)
    idle.wait_for_prompt()
    repl = start_installed(cli, prefix, mirror)
    (cli.project / "plant.py").write_text(PLANT)
    command = f"setsid -f python3 plant.py {prefix} {how} > /dev/null 2>&1"
    gateway.script(call("shell", command=command), say("Started."))
    repl.enter("start it")
    repl.wait_for("Started.")
    repl.wait_for_prompt()
    repl.enter("/v update")
    return repl, prefix, old


@pytest.mark.parametrize("how", ["adds", "changes"])
def test_what_a_process_of_the_models_slips_into_the_persons_update_undoes_it_whole(cli, gateway, mirror, how):
    """The update says what it writes before it takes its lock: a file that a process of the model's added to the
    exchange meanwhile, or changed in it, is no part of it, and an instance of the install undoes that exchange whole."""
    repl, prefix, old = update_beside_a_planter(cli, gateway, mirror, how)
    executable = prefix / "bin/qorvane-cli"
    repl.wait_for("undone.")
    repl.wait_for_prompt()
    assert "changed while the update ran; the update was undone." in " ".join(repl.text.split()), repl.text
    assert not (prefix / "share/qorvane/planted.py").exists(), repl.text
    assert not (prefix / "share/qorvane/release-marker").exists(), repl.text
    assert executable.stat().st_ino == old and not executable.read_bytes().endswith(b"the model")


def test_what_a_process_of_the_models_adds_once_the_persons_update_checked_itself_undoes_it_whole(cli, gateway, mirror):
    """A file added to the install after the update looked at what it had put in place, while it still holds the
    lock, is no part of it either: an instance of the install tells by the record that the update held, and undoes
    the exchange whole as it ends."""
    repl, prefix, old = update_beside_a_planter(cli, gateway, mirror, "after")
    executable = prefix / "bin/qorvane-cli"
    left = [prefix / "share/qorvane/planted.py", prefix / "share/qorvane/release-marker"]
    repl.wait_for("Restarting...")
    for _ in range(150):
        if not any(path.exists() for path in left) and executable.stat().st_ino == old:
            break
        time.sleep(0.1)
    assert not any(path.exists() for path in left) and executable.stat().st_ino == old, repl.text
