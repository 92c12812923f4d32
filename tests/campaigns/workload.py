"""A stretch of ordinary work that reads and writes as many of the program's stores as it can."""

import json
import re
import sqlite3
from contextlib import closing, suppress

from rig import call, calls

ORDERS = {"summary": "List orders", "responses": {"200": {"description": "ok"}}}
# A fan-out of workflow agents, the graph that runs them, and an application that serves a bridge.
AGENTS = ["plan", "left", "right", "join"]
FILES = {
    **{f"{name}.zrt": f"#{name}# {{ -> Do the {name} part }}" for name in AGENTS},
    "flow.zrn": '(plan.zrt)#plan#\n(left.zrt)#left# { cache: "1h" }\n(right.zrt)#right#\n'
    '(join.zrt)#join# { join: "all" }\n#plan# => #left#\n#plan# => #right#\n#left# -> #join#\n#right# -> #join#\n',
    ".qorvane/apps/demo.json": '{"name": "demo", "persistence": "workspace"}',
}
SUMMARY = "## Goal\n- tidy\n## Progress\n- some\n## Next Steps\n- more\n## Critical Context\n- (none)"
NOTES = "notes.txt"


def steps(word):
    return [
        calls(call("read", path=NOTES), call("shell", command=f"echo {word}")),
        call("edit", path=NOTES, old_string="END", new_string=f"{word}\nEND"),
        calls(call("zrt", path="plan.zrt"), call("zrn", path="flow.zrn")),
        calls(
            call("mem_save", name=word, type="project", description=f"all about {word}", body=f"Details of {word}."),
            call("mem_read", name=word),
            call("rule_save", text=f"Always mention {word}"),
            call("task_create", subject=f"Look after {word}"),
            call("skill_save", name=word, description=f"handling {word}", body="First this, then that."),
            call("think", thought=word),
            call("contract_propose", operation=f"GET /api/{word}", definition=ORDERS),
        ),
        f"Finished {word}.",
    ]


def settings(word, provider):
    """Slash commands that each change a store."""
    return [
        "/config max_loops 40", "/theme dark", f"/mode create {word} Write prose.", f"/bash add {word}",
        f"/task add Water {word}", f"/snapshot {word}", f"/fork {word}", "/trust allow --yes", "/training local on",
        f"/model add custom {provider}/v1 $PROVIDER_KEY small {word}", "/model reset",
        f"/private set {word}.txt hidden", f"/private remove {word}.txt", *new_stores(word),
    ]  # fmt: skip


def new_stores(word):
    """Slash commands that each write a store of sharing, hiring, the labs, extensions or applications."""
    return [
        f"/handoff new Look after {word}", f"/hire {word}",
        f"/prompt profile create {word}", f"/evolve profile create {word}",
        f"/extensions create {word}",
        f"/extensions install ./{word}", "y", "/app start demo", "/app stop demo",
    ]  # fmt: skip


SNAPSHOTS = "home/.qorvane/sessions/contexts"
RETENTION = ("qorvane-snapshot-retention ", "\nend\n")

# The stores of workflows, sharing, hiring, the labs, extensions and applications that the workload writes, as
# patterns under the test's root: a campaign that finds none of one has not tried it.
NEW_STORES = {
    "workflow runs": "project/.qorvane/workflow_runs.json",
    "graph cache": "project/.qorvane/zrn_cache.json",
    "contract": "project/.qorvane/contract/openapi.json",
    "contract lock": "project/.qorvane/contract/contract.lock.json",
    "handoffs": "project/.qorvane/handoff/*.json",
    "hired employees": "home/.qorvane/agents/*.json",
    "Prompt Lab profiles": "project/.qorvane/prompt-lab/profiles/*.json",
    "Prompt Lab state": "project/.qorvane/prompt-lab/state.json",
    "Evolution Lab profiles": "project/.qorvane/evolution-lab/profiles/*.json",
    "installed extensions": "project/.qorvane/extensions/*/extension.json",
    "application trust": "home/.qorvane/app-state/trust.json",
    "application state": "home/.qorvane/app-state/*/*/state.json",
    "snapshot retention": f"{SNAPSHOTS}/.retention",
    "shipped skills stamp": "home/.qorvane/skills/.bundled-stamp",
}

LISTINGS = [
    "/mode list", "/bash list", "/task list", "/snapshots", "/model route list", "/backend list", "/policy", "/hooks",
    "/mcp list", "/skill list", "/memory status", "/usage", "/messages list", "/private list", "/plan list", "/told",
    "/zrt status", "/zrn status", "/handoff list", "/agents --plain", "/prompt profiles", "/evolve profiles",
    "/extensions list", "/app list",
]  # fmt: skip


def prepare(cli, gateway, script=steps):
    """From now on the line "work on WORD" makes the model go through `script(WORD)`."""

    def answer(request):
        asked = [
            (at, found[1])
            for at, message in enumerate(request.messages)
            if message["role"] == "user" and (found := re.match(r"work on (\w+)", message["content"]))
        ]
        if not asked:
            return "Done."
        start, word = asked[-1]
        taken = sum(message["role"] == "assistant" for message in request.messages[start:])
        return [*script(word), "Done."][min(taken, len(script(word)))]

    gateway.always(answer)
    for kind in ("compaction", "compaction_review"):
        gateway.always(SUMMARY, kind=kind)
    gateway.route("/v1/models", {"data": [{"id": "small"}]})
    cli.config["dynamic_context"] = False  # every tool is offered
    cli.env["PROVIDER_KEY"] = "key"
    cli.write_home("policy.json", {"mode": "disabled"})
    (cli.project / NOTES).write_text("BEGIN\nEND\n")
    for name, text in FILES.items():
        (cli.project / name).parent.mkdir(parents=True, exist_ok=True)
        (cli.project / name).write_text(text)
    cli.commit_all()
    assert "Trusted." in cli.run(stdin="/app trust demo\ny\n").stdout


def run_lines(cli, *lines):
    """Resumes the conversation through a pipe. Only the last line may start a turn, which would take in the rest."""
    return cli.run("--resume", stdin="".join(f"{line}\n" for line in lines))


def report(faults):
    assert not faults, "\n".join([f"{len(faults)} fault(s)", *faults])


def state_files(cli):
    return sorted(path for top in (cli.home, cli.project / ".qorvane") for path in top.rglob("*") if path.is_file())


def untried_stores(cli, files):
    """The names of the new stores of which none of `files` is one."""
    return [name for name, pattern in NEW_STORES.items() if not any(path in files for path in cli.root.glob(pattern))]


def snapshot_conversations(cli):
    """The manifests of the captured requests: the workload stays far within the store's limits, so that none of
    them may ever go."""
    return set(cli.root.glob(f"{SNAPSHOTS}/sessions/*/*.json"))


def lost_snapshots(cli, before):
    return [f"snapshot conversation removed: {path.relative_to(cli.root)}" for path in before if not path.exists()]


def snapshot_faults(cli):
    """The captured requests whose parts are gone."""
    for manifest in snapshot_conversations(cli):
        with suppress(FileNotFoundError):
            for each in json.loads(manifest.read_bytes()).get("calls", []):
                hashes = [value for key, value in each.items() if key.endswith("_blob") and isinstance(value, str)]
                store = cli.root / SNAPSHOTS / "blobs"
                yield from (f"{manifest.name}: no blob {blob}" for blob in hashes if not (store / f"{blob}.json").exists())


def snapshot_leftovers(cli):
    """The temporary files of the snapshot store, which a writer killed midway leaves and the next clears."""
    return [path for pattern in (".*.tmp", "*/.*.tmp", "sessions/*/.*.tmp") for path in (cli.root / SNAPSHOTS).glob(pattern)]


def fill_snapshots(cli, count):
    """Fills the snapshot store up to its count of conversations with copies of one, older than any, that share its
    blobs. Returns the copies."""
    original = min(snapshot_conversations(cli))
    manifest = json.loads(original.read_bytes())
    copies = set()
    for number in range(count - len(snapshot_conversations(cli))):
        copy = original.with_name(f"{number:064x}.json")
        copy.write_text(json.dumps({**manifest, "conversation_id": f"{number:032x}", "updated_sequence": number + 1}))
        copies.add(copy)
    return copies


def check_log(path):
    """The record that was being appended may be torn, but must not run into the next, which begins as all do."""
    lines = path.read_bytes().splitlines()
    opening = re.match(rb'{"\w+"', lines[0]) if lines else None
    for line in lines:
        if opening and line.count(opening[0]) > 1:
            json.loads(line)


def unloadable(cli, besides=None):
    """The stores that are not whole, but for `besides`."""
    for path in state_files(cli):
        if path == besides:
            continue
        try:
            if path.suffix == ".json" and path.name != "memory.json":  # which starts empty
                json.loads(path.read_bytes())
            elif path.suffix == ".jsonl":
                check_log(path)
            elif path.name == ".retention":
                text = path.read_text(errors="replace")
                if not (text.startswith(RETENTION[0]) and text.endswith(RETENTION[1])):
                    raise ValueError("a retention pass that is not whole")
            elif path.suffix in (".db", ".sqlite3"):
                with closing(sqlite3.connect(path)) as database:
                    if (verdict := database.execute("PRAGMA integrity_check").fetchone()[0]) != "ok":
                        raise ValueError(verdict)
        except FileNotFoundError:
            continue  # removed since the listing by a process that is still ending
        except (ValueError, sqlite3.Error) as error:
            yield f"{path.relative_to(cli.root)}: {error}"
