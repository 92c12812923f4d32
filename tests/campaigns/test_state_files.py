"""Every state file in turn is damaged: the work goes on, or stops with a message that names the file, and what the
file still held is not lost."""

import json
import os
import re
import shutil
import subprocess

import pytest
from workload import (
    LISTINGS,
    lost_snapshots,
    prepare,
    report,
    run_lines,
    settings,
    snapshot_conversations,
    state_files,
    unloadable,
    untried_stores,
)

SHARES = 4
# Read when they are there, but made by nothing in the workload.
OPTIONAL = [
    "config.json", "mcp.json", "session.json", "tasks.json", "messages.json", "messages_read.json", "model_keys.json",
    "model_windows.json", "markdown_theme.json", "plans/_state.json", "accounts/default.json", "history",
]  # fmt: skip


def other_type(value):
    return {dict: [value], list: {"key": value}, str: 7}.get(type(value), "text")


def retyped(value, depth):
    """The value with everything at that depth of another type."""
    if depth == 0:
        return other_type(value)
    if isinstance(value, dict):
        return {key: retyped(member, depth - 1) for key, member in value.items()}
    return [retyped(item, depth - 1) for item in value] if isinstance(value, list) else value


def wrong_types(depth):
    def damage(path):
        text = path.read_text(errors="replace")
        try:
            records = [json.loads(each) for each in (text.splitlines() if path.suffix == ".jsonl" else [text])]
        except ValueError:
            records = [{}]
        path.write_text("".join(json.dumps(retyped(record, depth)) + "\n" for record in records))

    return damage


def lock_with_directory(path):
    path.chmod(0o400)
    path.parent.chmod(0o500)


DAMAGES = {
    "empty": lambda path: path.write_bytes(b""),
    "cut_short": lambda path: os.truncate(path, path.stat().st_size // 2),
    **{f"wrong_type_at_depth_{depth}": wrong_types(depth) for depth in range(4)},
    "unwritable": lambda path: path.chmod(0o400),
    "unwritable_directory": lock_with_directory,
    "unreadable": lambda path: path.chmod(0),
}


# Damages after which a store cannot understand its file; one that replaces the file must first set it aside.
NOT_UNDERSTOOD = ("empty", "cut_short", "wrong_type_at_depth_0")
MAY_BE_EMPTY = ("memory.json",)


def what_it_held(path):
    """The content and the inode, each None when it cannot be had."""
    try:
        content = path.read_bytes()
    except OSError:
        content = None
    return content, path.stat().st_ino if path.exists() else None


def keys_lost(before, after):
    try:
        kept, found = json.loads(before), json.loads(after or b"{}")
    except ValueError:
        return []
    return [key for key in kept if not isinstance(found, dict) or key not in found] if isinstance(kept, dict) else []


def losses(path, damage, original, damaged):
    """How the run lost what the damaged file still held: by replacing it without a copy beside it, or, for a file
    that it could not read, at all."""
    if path.suffix != ".json" or (damage == "empty" and path.name in MAY_BE_EMPTY):
        return
    if damage == "unreadable":
        if path.exists():
            path.chmod(0o600)
        now, inode = what_it_held(path)
        if inode != damaged[1] and (missing := keys_lost(original, now)):
            yield f"replaces a file that it could not read, losing {', '.join(missing)}"
    elif damage in NOT_UNDERSTOOD and what_it_held(path)[0] != damaged[0]:
        if damaged[0] not in [copy.read_bytes() for copy in path.parent.glob(f"{path.name}.corrupt*")]:
            yield "replaces the damaged file without setting a copy aside"


def one_of_each_kind(paths):
    """The newest file of each kind, which is the one in use: the current session's rather than a fork's."""
    newest_last = sorted(paths, key=lambda path: path.stat().st_mtime_ns)
    return list({re.sub(r"[0-9a-f]{8,}|(?<=skills/)[\w-]+(?=/)", "", str(path)): path for path in newest_last}.values())


def restore(saved, directory):
    subprocess.run(["chmod", "-R", "u+rwX", directory], check=True)
    shutil.rmtree(directory)
    shutil.copytree(saved, directory, symlinks=True)


def faults_of_a_run(cli, gateway, damaged):
    gateway.requests.clear()
    captured = snapshot_conversations(cli)
    try:
        done = run_lines(cli, *LISTINGS, *settings("beta", gateway.url), "work on beta")
    except subprocess.TimeoutExpired:
        yield "hangs"
        return
    said = " ".join((done.stdout + done.stderr).split())
    yield from (f"damages another store: {store}" for store in unloadable(cli, besides=damaged))
    yield from lost_snapshots(cli, captured)
    if done.returncode < 0:
        yield f"dies of signal {-done.returncode}"
    elif damaged.name in said and re.search("Permission denied|unreadable or invalid", said):
        return
    elif "Finished beta." not in said:
        yield f"stops with status {done.returncode} and does not say why: {said[-300:]}"
    elif "Finished alpha." not in gateway.steps[0].text:
        yield "loses the conversation"


@pytest.mark.parametrize("share", range(SHARES))
@pytest.mark.parametrize("damage", DAMAGES)
def test_state_files(cli, gateway, tmp_path, damage, share):
    assert os.geteuid() != 0, "root can write every file"
    prepare(cli, gateway)
    for word in ("first", "alpha"):
        assert f"Finished {word}." in run_lines(cli, *settings(word, gateway.url), f"work on {word}").stdout
    optional = [cli.home / name for name in OPTIONAL if not (cli.home / name).exists()]
    files = one_of_each_kind(state_files(cli)) + optional
    assert not untried_stores(cli, files)
    saved = {directory: shutil.copytree(directory, tmp_path / directory.name) for directory in (cli.home, cli.project)}

    faults = []
    for path in files[share::SHARES]:
        if path in optional:
            cli.write_home(path.relative_to(cli.home), {"version": 1})
        original = path.read_bytes()
        DAMAGES[damage](path)
        damaged = what_it_held(path)
        found = [*faults_of_a_run(cli, gateway, path), *losses(path, damage, original, damaged)]
        faults += [f"{path.relative_to(cli.root)}: {fault}" for fault in found]
        for directory, copy in saved.items():
            restore(copy, directory)
    report(faults)
