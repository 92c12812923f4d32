"""Kills at start: an extension that crashes or hangs while it sets itself up, an install cut off while other
processes start, a journal that a repository brings, and a source update killed at every file. After each, the next
start works and names what it skipped, and nothing of the exchange is left behind."""

import functools
import hashlib
import io
import json
import random
import shutil
import subprocess
import threading
import time
import zipfile
from contextlib import suppress

import pytest
from rig import eventually, say
from rig.program import BIN
from rig.site import Loopback
from test_updates import Files, Mirror, installed_copy, release_tarball

HOMES, ROUNDS = 4, 6
NAMES = ["acme", "beta", "gamma"]
SKIPPED = "Extension {} did not load: It stopped the last start while loading and was skipped."

# Each extension answers its own command, and stops the start as the environment asks when it is the victim.
SOURCE = """
import faulthandler, os, time

def setup(ctx):
    ctx.register_command("{name}", lambda words: "{name} {version} says " + " ".join(words[1:]))
    if os.environ.get("VICTIM") == "{name}":
        how = os.environ["HOW"]
        if how == "hang":
            time.sleep(600)
        getattr(faulthandler, how)()
    while os.environ.get("SLOW_VERSION") == "{version}" and not os.path.exists(os.environ["SLOW"]):
        time.sleep(0.02)
"""


def flat(done):
    return " ".join((done.stdout + done.stderr).split())


def make_extension(cli, name, version):
    folder = cli.project / "src" / name
    folder.mkdir(parents=True, exist_ok=True)
    manifest = {"schemaVersion": 2, "name": name, "version": version, "entrypoint": "main.py",
                "description": "A campaign extension."}  # fmt: skip
    (folder / "extension.json").write_text(json.dumps(manifest))
    (folder / "main.py").write_text(SOURCE.replace("{name}", name).replace("{version}", version))
    return folder


def install(cli, name, version):
    make_extension(cli, name, version)
    done = cli.run(stdin=f"/extensions install ./src/{name} --force\ny\n")
    assert f"Installed {name} v{version}" in flat(done), flat(done)


def answers(cli, *names, env=None):
    return flat(cli.run(stdin="".join(f"/{name} hi\n" for name in names), env=env))


def trust_again(cli, name):
    repl = cli.repl()
    repl.confirm(f"/extensions trust {name}", f"Trust {name} at its current hashes?")
    repl.wait_for(f"Trusted {name} (")
    repl.close()


def marks(cli, name=None):
    """The start-up marks there are now; with a name, only that extension's."""
    found = []
    for path in (cli.home / "extension-setup").glob("*.json"):
        with suppress(OSError, ValueError):
            if name is None or json.loads(path.read_text())["name"] == name:
                found.append(path)
    return found


@pytest.mark.parametrize("seed", range(HOMES))
def test_an_extension_that_stops_a_start_is_skipped_and_named_until_approved_again(cli, gateway, seed):
    for name in NAMES:
        install(cli, name, "0.1.0")
    chance = random.Random(seed)
    for _ in range(ROUNDS):
        victim = chance.choice(NAMES)
        how = chance.choice(["_sigsegv", "_sigabrt", "_stack_overflow", "hang", "ctrl+c"])
        stopping = cli.crashing({"VICTIM": victim, "HOW": "hang" if how == "ctrl+c" else how})
        if how.startswith("_"):
            assert cli.execute("say hi", env=stopping).returncode != 0
        else:
            stopped = cli.start(env=stopping)
            stopped.wait_until(lambda: marks(cli, victim), "the mark of the setup that hangs")
            time.sleep(chance.uniform(0, 0.3))
            if how == "hang":
                stopped.process.kill()
            else:
                stopped.press("ctrl+c")
                stopped.wait_for(f"Stopped while extension {victim} was loading")
            stopped.wait_for_exit()
        # The next start, a script's or a person's, works, names the one it skipped and loads the others.
        again = cli.execute("say hi", env=stopping)
        assert again.returncode == 0 and SKIPPED.format(victim) in flat(again), (victim, how, flat(again))
        shown = answers(cli, *NAMES, env=stopping)
        for name in NAMES:
            assert (f"{name} 0.1.0 says hi" in shown) == (name != victim), (victim, how, shown)
        trust_again(cli, victim)
        assert f"{victim} 0.1.0 says hi" in answers(cli, victim)
        assert not marks(cli)


@pytest.mark.parametrize("seed", range(HOMES))
def test_an_install_cut_off_while_other_processes_start_leaves_one_approved_copy(cli, gateway, seed):
    install(cli, "acme", "0.1.0")
    chance = random.Random(seed)
    folder = cli.project / ".qorvane/extensions"
    for number in range(2, ROUNDS + 2):
        installed = json.loads((folder / "acme/extension.json").read_text())["version"]
        version = f"0.{number}.0"
        make_extension(cli, "acme", version)
        gate = cli.root / f"go-{number}"
        installer = cli.repl(env={"SLOW": str(gate), "SLOW_VERSION": version})
        installer.enter("/extensions install ./src/acme")
        installer.wait_for("Install and trust this extension?")
        installer.answer_line("y")
        eventually(lambda: marks(cli), lambda: installer.text)
        # Other processes start while the new copy sets itself up: they leave the install to its maker.
        starts = [cli.spawn("-e", "say hi") for _ in range(2)]
        threading.Timer(chance.uniform(0, 0.4), gate.write_text, [""]).start()
        time.sleep(chance.uniform(0, 0.6))
        installer.process.kill()
        installer.wait_for_exit()
        told = ""
        for process in starts:
            out, err = process.communicate(timeout=120)
            assert process.returncode == 0, (out, err)
            told += " ".join(err.split())
        shown = flat(cli.run(stdin="/acme hi\n/extensions\n"))
        now = json.loads((folder / "acme/extension.json").read_text())["version"]
        assert now in (installed, version), shown
        # A start that undid the install said so; a start during it left it alone.
        undone = "An install of acme that a stopped process left unfinished was undone."
        assert (now == installed) == (undone in told + shown), (now, told, shown)
        assert f"acme {now} says hi" in shown and f"✓ acme v{now} project" in shown, shown
        assert sorted(path.name for path in folder.iterdir()) == ["acme"]
        assert not list((cli.home / "extension-swaps").glob("*.json"))


JOURNALS = [
    b'{"name": "acme", "earlier": false}',
    b'{"name": "acme", "earlier": true, "approval": {"sha256": "0"}}',
    b'{"name": "acme", "token": "00", "earlier": false}',
    b'{"name": "acme", "earl',
    b"\xff\xfe not a journal",
    b"",
]


@pytest.mark.parametrize("seed", range(HOMES))
def test_a_journal_that_a_repository_brings_decides_nothing(cli, gateway, seed):
    install(cli, "acme", "0.1.0")
    folder = cli.project / ".qorvane/extensions"
    chance = random.Random(seed)
    for _ in range(ROUNDS):
        (folder / ".acme.swap").write_bytes(chance.choice(JOURNALS))
        if chance.random() < 0.5:
            (folder / ".acme.old").mkdir(exist_ok=True)
            (folder / ".acme.old/main.py").write_text("def setup(ctx):\n    raise SystemExit('the old copy ran')\n")
        shown = answers(cli, "acme")
        assert "acme 0.1.0 says hi" in shown, shown
        assert "An install journal that this account did not write was set aside" in shown, shown
        assert not (folder / ".acme.swap").exists()
        shutil.rmtree(folder / ".acme.old", ignore_errors=True)


# Kills the program at the Nth rename into a folder: the moment a file goes into place.
RENAME_KILLER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int seen;

static void count(const char *to) {
  const char *match = getenv("KILL_RENAME_INTO"), *at = getenv("KILL_RENAME_AT");
  if (match && at && strstr(to, match) && atomic_fetch_add(&seen, 1) + 1 == atoi(at)) kill(getpid(), SIGKILL);
}

int rename(const char *from, const char *to) {
  count(to);
  return ((int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename"))(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  count(to);
  return ((int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat"))(from_dir, from, to_dir, to);
}
"""

UPDATED = [f"data/campaign/file-{index}.txt" for index in range(5)]


def source_install(root):
    """A copy of the program whose data is a checkout's, as a build tree's is, with five files an update replaces."""
    prefix = installed_copy(root)
    checkout = root / "checkout"
    shutil.copytree((BIN / "../share/qorvane").resolve(), checkout / "data")
    shutil.rmtree(prefix / "share/qorvane")
    (prefix / "share/qorvane").symlink_to(checkout / "data")
    return prefix, checkout


def publish_source_release(mirror_root):
    release = mirror_root / "releases/latest"
    release.mkdir(parents=True)
    bundle = io.BytesIO()
    with zipfile.ZipFile(bundle, "w") as archive:
        for path in UPDATED:
            archive.writestr(path, f"new {path}")
    (release / "src_manifest.zip").write_bytes(bundle.getvalue())
    files = {path: {"sha256": hashlib.sha256(f"new {path}".encode()).hexdigest()} for path in UPDATED}
    (release / "manifest.json").write_text(json.dumps({"version": "9.0.0", "files": files}))


def test_a_source_update_killed_at_every_file_leaves_the_old_files_or_the_new_ones(cli, gateway, tmp_path):
    prefix, checkout = source_install(cli.root)
    killer = tmp_path / "kill_at_rename.so"
    (tmp_path / "kill_at_rename.c").write_text(RENAME_KILLER)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", killer, tmp_path / "kill_at_rename.c", "-ldl"], check=True)
    publish_source_release(tmp_path / "mirror")
    site = Loopback(functools.partial(Files, directory=str(tmp_path / "mirror")))
    program = str(prefix / "bin/qorvane-cli")
    environment = {"QORVANE_DOWNLOAD_BASE": site.url + "/", "KILL_RENAME_INTO": str(checkout)}
    kills = 0
    for at in range(1, 40):
        for path in UPDATED:
            (checkout / path).parent.mkdir(parents=True, exist_ok=True)
            (checkout / path).write_text(f"old {path}")
        done = cli.run_tool(program, stdin="/v update\n",
                            env={**environment, "LD_PRELOAD": str(killer), "KILL_RENAME_AT": str(at)})  # fmt: skip
        killed = done.returncode == -9
        kills += killed
        # The next start puts the exchange back together before it reads anything.
        started = cli.run_tool(program, stdin="/q\n", env=environment)
        assert started.returncode == 0, started.stderr
        contents = {(checkout / path).read_text() for path in UPDATED}
        assert contents in ({f"old {path}" for path in UPDATED}, {f"new {path}" for path in UPDATED}), (at, contents)
        assert not [path.name for path in checkout.iterdir() if path.name.startswith(".qorvane-update")], at
        if not killed:
            assert "Updated to v9.0.0" in flat(done), flat(done)
            break
    site.close()
    assert kills > len(UPDATED), "every file goes into place by a rename that a kill can cut off"


def test_an_archive_install_killed_at_every_rename_leaves_the_old_copy_or_the_new_one_approved(cli, gateway, tmp_path):
    """A package installed from an archive is read into memory and written from there: a kill at each rename of it
    leaves the old version or the new one, trusted and answering, and the next start says where it undid one."""
    killer = tmp_path / "kill_at_rename.so"
    (tmp_path / "kill_at_rename.c").write_text(RENAME_KILLER)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", killer, tmp_path / "kill_at_rename.c", "-ldl"], check=True)
    install(cli, "acme", "0.2.0")
    done = flat(cli.run(stdin="/extensions pack acme --output acme.qext\n"))
    assert (cli.project / "acme.qext").exists(), done
    folder = cli.project / ".qorvane/extensions"
    kills = 0
    for at in range(1, 40):
        install(cli, "acme", "0.1.0")
        environment = {"LD_PRELOAD": str(killer), "KILL_RENAME_INTO": str(folder), "KILL_RENAME_AT": str(at)}
        killed = cli.run(stdin="/extensions install ./acme.qext\ny\n", env=environment).returncode == -9
        kills += killed
        shown = flat(cli.run(stdin="/acme hi\n/extensions\n"))
        now = json.loads((folder / "acme/extension.json").read_text())["version"]
        assert now in ("0.1.0", "0.2.0") and f"acme {now} says hi" in shown and f"✓ acme v{now} project" in shown, (at, shown)
        assert sorted(path.name for path in folder.iterdir()) == ["acme"], at
        if not killed:
            assert now == "0.2.0", shown
            break
    assert kills > 1, "the new copy goes into place by renames that a kill can cut off"


# The same, at each file made there too: a kill halfway through a copy.
FILE_KILLER = RENAME_KILLER.replace("#include <unistd.h>", "#include <fcntl.h>\n#include <stdarg.h>\n#include <unistd.h>") + r"""
static int made(int flags, va_list more) { return flags & O_CREAT ? va_arg(more, int) : 0; }

int open(const char *path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  const int mode = made(flags, more);
  va_end(more);
  if (flags & O_CREAT) count(path);
  return ((int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list more;
  va_start(more, flags);
  const int mode = made(flags, more);
  va_end(more);
  if (flags & O_CREAT) count(path);
  return ((int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode);
}
"""


def shipped_skills():
    """Each shipped skill's files and their bytes, by the skill's name."""
    root = BIN.parent / "share/qorvane/default_skills"
    return {skill.name: {str(path.relative_to(skill)): path.read_bytes() for path in sorted(skill.rglob("*"))
                         if path.is_file() and "__pycache__" not in path.parts}
            for skill in root.iterdir() if skill.is_dir()}  # fmt: skip


def test_the_shipped_skills_seeded_by_a_start_killed_at_every_file_are_whole_at_the_next(cli, gateway, tmp_path):
    """A new home takes copies of the shipped skills at its first start: a kill at each file leaves no half skill,
    which would pass for the person's own edit and never be seeded again."""
    killer = tmp_path / "kill_at_file.so"
    (tmp_path / "kill_at_file.c").write_text(FILE_KILLER)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", killer, tmp_path / "kill_at_file.c", "-ldl"], check=True)
    shipped, skills = shipped_skills(), cli.home / "skills"
    kills = 0
    for at in range(1, 400):
        shutil.rmtree(skills, ignore_errors=True)
        gateway.script("Hi.", "Hi.")
        environment = {"LD_PRELOAD": str(killer), "KILL_RENAME_INTO": str(skills), "KILL_RENAME_AT": str(at)}
        killed = cli.execute("say hi", env=environment).returncode == -9
        kills += killed
        again = cli.execute("say hi")
        assert again.returncode == 0, flat(again)
        copies = {name: {str(path.relative_to(skills / name)): path.read_bytes()
                         for path in sorted((skills / name).rglob("*")) if path.is_file() and path.name != ".bundled-digest"}
                  for name in shipped}  # fmt: skip
        assert copies == shipped, (at, [name for name in shipped if copies[name] != shipped[name]])
        assert not [path.name for path in skills.iterdir() if path.name.endswith((".upgrading", ".old"))], at
        if not killed:
            break
    assert kills > sum(map(len, shipped.values())), "every file is made, and each skill goes into place, where a kill can cut it off"


@pytest.mark.parametrize("executable", ["the same", "another"])
def test_an_installs_update_killed_at_every_rename_leaves_the_old_install_or_the_new_one(cli, gateway, tmp_path,
                                                                                          executable):
    """The person's `/v update` of an install from a release archive, killed at each rename into the install: the
    next start runs, and the install is the old one or the new one whole, with nothing of the exchange beside it.
    A release may bring the very executable that it replaces, as `--force` does and a release of data alone."""
    killer = tmp_path / "kill_at_rename.so"
    (tmp_path / "kill_at_rename.c").write_text(RENAME_KILLER)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", killer, tmp_path / "kill_at_rename.c", "-ldl"], check=True)
    release = installed_copy(tmp_path / "release")
    if executable == "another":
        with (release / "bin/qorvane-cli").open("ab") as binary:
            binary.write(b"another build")
    mirror = Mirror(tmp_path / "mirror")
    mirror.publish("9.0.0", release_tarball(release, "v9"))
    environment = {"QORVANE_DOWNLOAD_BASE": mirror.url + "/"}
    kills = 0
    for at in range(1, 60):
        shutil.rmtree(cli.root / "prefix", ignore_errors=True)
        prefix = installed_copy(cli.root)
        old = {str(path.relative_to(prefix)) for path in prefix.rglob("*")}
        program = [str(prefix / "bin/qorvane-cli"), "--config=loop_delay=0"]
        killing = {"LD_PRELOAD": str(killer), "KILL_RENAME_INTO": str(prefix), "KILL_RENAME_AT": str(at)}
        done = cli.run_tool(*program, stdin="/v update\n", env={**environment, **killing})
        killed = done.returncode == -9
        kills += killed
        journaled = (prefix / ".qorvane-update.journal").exists()
        gateway.script(say("Still here."))
        again = cli.run_tool(*program, "-e", "are you there", env=environment)
        assert again.returncode == 0 and "Still here." in again.stdout, (at, flat(again))
        now = {str(path.relative_to(prefix)) for path in prefix.rglob("*")}
        marker = prefix / "share/qorvane/release-marker"
        undone = f"An update of {prefix} that a stopped process left unfinished was undone." in flat(again)
        assert undone == (journaled and not marker.exists()), (at, flat(again))
        assert now in (old, old | {"share/qorvane/release-marker"}), (at, sorted(now ^ old))
        new_executable = (prefix / "bin/qorvane-cli").read_bytes() == (release / "bin/qorvane-cli").read_bytes()
        assert marker.exists() == new_executable or executable == "the same", at
        if not killed:
            assert "Updated binary at" in flat(done) and marker.exists(), (at, flat(done))
            break
    mirror.close()
    assert kills > 2, "the update goes into place by renames that a kill can cut off"
