"""/shared, /handoff and /account legacy|adopt, against a stand-in for the official service and its storage."""

import hashlib
import json
import os
import re
from urllib.parse import parse_qs, urlsplit

import pytest
from rig import call, fail
from rig.gateway import Raw
from rig.official import sign_in_as

STORAGE = "https://ombrel.example"


class Storage:
    """The account's folder tree, and the presigned addresses, which carry no credentials."""

    def __init__(self, official):
        self.objects = {}
        self.uploads = []
        for path, answer in {
            "/api/storage/list": self.list,
            # `/shared` names the remote path; `file_push` only the file's name.
            "/api/storage/presign-upload": lambda r: {"upload_url": f"{STORAGE}/put/{r.body.get('path', r.body.get('name'))}"},
            "/api/storage/download": lambda r: {"download_url": f"{STORAGE}/get/{self.query(r)['path']}"},
            "/api/storage/delete": self.delete,
            "/api/storage/mkdir": {},
        }.items():
            official.route(path, answer)
        self.official = official
        original = official.answer

        def answer(request):
            path = urlsplit(request.path).path
            if path.startswith("/put/"):
                self.uploads.append(request)
                self.objects[path[5:]] = request.body if isinstance(request.body, bytes) else json.dumps(request.body).encode()
                return Raw("")
            if path.startswith("/get/"):
                return Raw((self.objects[path[5:]],)) if path[5:] in self.objects else fail(404)
            return original(request)

        official.answer = answer

    @staticmethod
    def query(request):
        return {key: values[0] for key, values in parse_qs(urlsplit(request.path).query).items()}

    def list(self, request):
        prefix = self.query(request).get("prefix", "")
        entries, folders = [], set()
        for path, data in sorted(self.objects.items()):
            if prefix and not path.startswith(prefix + "/"):
                continue
            rest = path[len(prefix) + 1 :] if prefix else path
            if "/" in rest:
                folder = f"{prefix}/{rest.split('/')[0]}" if prefix else rest.split("/")[0]
                if folder not in folders:
                    folders.add(folder)
                    entries.append({"path": folder, "name": rest.split("/")[0], "type": "folder"})
            else:
                entries.append({"path": path, "name": rest, "size": len(data)})
        return {"files": entries}

    def delete(self, request):
        path = self.query(request)["path"]
        gone = [key for key in self.objects if key == path or key.startswith(path + "/")]
        for key in gone:
            del self.objects[key]
        return {"deleted": len(gone)}


def run(repl, line, expected):
    repl.enter(line)
    repl.wait_for(expected)
    repl.wait_for_prompt()


@pytest.fixture
def storage(official):
    return Storage(official)


def test_shared_pushes_a_folder_without_git_or_links_and_pulls_the_same_bytes(cli, official, storage, tmp_path):
    sign_in_as(official, "ada")
    site = cli.project / "site"
    (site / ".git").mkdir(parents=True)
    (site / ".git/config").write_text("secret")
    (site / "deep").mkdir()
    (site / "deep/data.bin").write_bytes(bytes(range(256)))
    (site / "index.html").write_text("<p>hi</p>")
    os.symlink(tmp_path, site / "outside")
    repl = cli.repl()
    run(repl, "/shared push site", "Pushed 2 files")
    assert sorted(storage.objects) == ["site/deep/data.bin", "site/index.html"]
    assert all("Cookie" not in upload.headers and "Authorization" not in upload.headers for upload in storage.uploads)
    run(repl, "/shared pull site/deep/data.bin back.bin", "Pulled site/deep/data.bin")
    assert (cli.project / "back.bin").read_bytes() == bytes(range(256))
    run(repl, "/shared mkdir a/../b", "Invalid remote path: 'a/../b'")

    storage.objects["nested/inner/one.txt"] = b"1"
    repl.enter("/shared rm nested")
    repl.wait_for("Delete nested and everything under it? [y/N]")
    repl.answer_line("n")
    repl.wait_for("Cancelled.")
    assert "nested/inner/one.txt" in storage.objects


def test_handoffs_travel_by_token_and_by_sync(cli, official, storage):
    sign_in_as(official, "ada")
    (cli.project / ".gitignore").write_text(".qorvane/\n")
    cli.commit_all()
    repl = cli.repl()
    run(repl, '/handoff new Fix login flow! --avoid "x"', "Created fix-login-flow-")
    handoff_id = re.search(r"Created (fix-login-flow-[0-9a-f]{8})\.", repl.text).group(1)
    assert ".qorvane/" in cli.git("status", "--porcelain")
    run(repl, f"/handoff export {handoff_id} {cli.root}/token.txt", "Wrote")
    token = (cli.root / "token.txt").read_text()
    clone = cli.root / "clone"
    cli.git("clone", "-q", str(cli.project), str(clone))
    other = cli.repl(cwd=clone)
    run(other, f"/handoff import {cli.root}/token.txt", f"Imported {handoff_id}.")
    run(other, f"/handoff import {cli.root}/token.txt", f"Merged into {handoff_id}.")
    damaged = token[:40] + ("A" if token[40] != "A" else "B") + token[41:]
    (cli.root / "damaged.txt").write_text(damaged)
    run(other, f"/handoff import {cli.root}/damaged.txt", "the token is incomplete or was altered in transit — ")

    run(repl, f"/handoff note {handoff_id} first clone", "note recorded")
    run(repl, f"/handoff sync {handoff_id}", "already in step")
    run(other, f"/handoff note {handoff_id} second clone", "note recorded")
    run(other, f"/handoff sync {handoff_id}", "+1 new event(s) from the shared copy")
    run(repl, f"/handoff sync {handoff_id}", "+1 new event(s) from the shared copy")


def legacy_session(cli, session_id, text):
    return {
        "id": session_id, "session_id": session_id, "cwd": str(cli.project), "kind": "autosave",
        "timestamp": 1700000000.0, "title": text,
        "chat_history": [{"role": "user", "content": text}, {"role": "assistant", "content": "On it."}],
        "state": {"_session_id": session_id, "objective": text},
    }  # fmt: skip


def test_a_legacy_task_is_adopted_by_one_account_only(cli, official):
    cli.write_home("sessions/legacy.json", legacy_session(cli, "old-task-1", "port the parser"))
    source = (cli.home / "sessions/legacy.json").read_bytes()
    sign_in_as(official, "ada")
    repl = cli.repl()
    run(repl, "/account legacy", "old-task-1")
    run(repl, "/account adopt old-task-1", "Legacy task adopted; its original files are preserved.")
    repl.close()
    assert (cli.home / "sessions/legacy.json").read_bytes() == source

    sign_in_as(official, "bob")
    repl = cli.repl()
    run(repl, "/account add work", "Added account work.")
    repl.enter("/account switch work")
    repl.wait_for_prompt()
    run(repl, "/account adopt old-task-1", "This legacy task has already been adopted by another account")


ORDERS = {
    "summary": "List orders",
    "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {
        "type": "object", "required": ["id"], "properties": {"id": {"type": "integer"}}}}}}},
}  # fmt: skip


def test_the_model_agrees_an_endpoint_before_building_it_and_drift_is_caught(cli, gateway, project):
    from rig import Gateway, call, calls

    api = Gateway()
    api.route("/api/orders", {"id": "7"})
    (project / "orders.py").write_text("def orders(): ...\n")
    gateway.script(
        call("contract_propose", operation="get  /api/orders", definition=ORDERS),
        call("contract_implement", operation="GET /api/orders", files=["orders.py"]),
        call("contract_agree", operation="GET /api/orders"),
        call("contract_implement", operation="GET /api/orders", files=["orders.py"], baseUrl=api.url),
        call("contract_verify"),
    )
    cli.execute("agree the API contract for the orders endpoint with the frontend, then build it")
    results = gateway.steps[5].results
    assert "GET /api/orders has not been agreed yet — agree to the shape before building it" in results[1]
    assert "response.id: expected integer, got str" in results[4]
    lock = json.loads((project / ".qorvane/contract/contract.lock.json").read_text())
    assert lock["operations"]["GET /api/orders"]["state"] == "drift"

    gateway.script(call("contract_implement", operation="GET /api/orders", files=["orders.py"]))
    cli.execute("record the contract implementation again")
    (project / "orders.py").write_text("def orders(): return 1\n")
    gateway.script(call("contract_drift"))
    cli.execute("check the contract for drift")
    assert "an implementing file changed after it was declared done" in gateway.steps[-1].results[-1]
    api.close()

    gateway.script(
        calls(
            call("contract_status"),
            call("contract_read", operation="GET /api/orders"),
            call("contract_mock", operation="GET /api/orders"),
        )
    )
    cli.execute("where does the contract stand")
    status, read, mock = gateway.steps[-1].results[-3:]
    assert '"implemented": 1' in status, status  # a drift found without `mark` changes no state
    assert "GET /api/orders" in read and '"integer"' in read, read
    assert '"id"' in mock, mock


def test_a_task_handed_off_continues_in_the_other_account_and_leaves_the_source_alone(cli, official):
    cli.commit_all()
    sign_in_as(official, "ada")
    official.script("Looking at the login form.")
    repl = cli.repl()
    run(repl, "fix the login flow", "Looking at the login form.")
    run(repl, "/handoff new Fix login flow --to-user-id id-bob", "Created fix-login-flow-")
    handoff_id = re.search(r"Created (fix-login-flow-[0-9a-f]{8})\.", repl.text).group(1)
    envelope = json.loads((cli.project / f".qorvane/handoff/{handoff_id}.json").read_text())
    assert envelope["version"] == 2 and envelope["checkpoint"]["chat_history"][0]["content"] == "fix the login flow"

    sign_in_as(official, "bob")
    run(repl, "/account add work", "Added account work.")
    repl.enter("/account switch work")
    repl.wait_for_prompt()
    ada = cli.home / "accounts" / hashlib.sha256(b"id-ada").hexdigest()
    ada_sessions = {path: path.read_bytes() for path in ada.glob("sessions/*.json")}
    assert ada_sessions
    official.script("Continuing with the login form.")
    run(repl, f"/handoff accept {handoff_id}", "Continuing with the login form.")
    assert "Task accepted into a new session for this account." in repl.text
    assert "fix the login flow" in official.steps[-1].text
    assert "Continue the accepted handoff's remaining work." in official.steps[-1].text
    assert {path: path.read_bytes() for path in ada.glob("sessions/*.json")} == ada_sessions
    run(repl, f"/handoff claim {handoff_id}", "claim recorded")


def test_the_earliest_claim_holds_and_a_later_one_is_told_so(cli):
    ana = cli.repl(env={"USER": "ana"})
    run(ana, "/handoff new Migrate the schema", "Created migrate-the-schema-")
    handoff_id = re.search(r"Created (migrate-the-schema-[0-9a-f]{8})\.", ana.text).group(1)
    run(ana, f"/handoff claim {handoff_id}", "claim recorded")
    bob = cli.repl(env={"USER": "bob"})
    run(bob, f"/handoff claim {handoff_id}", "ana claimed this first — your claim is recorded but does not hold it.")
    run(bob, f"/handoff show {handoff_id}", "also claimed by bob — ana holds it (earliest claim wins)")


def test_an_installed_extension_is_uploaded_under_extensions_and_published(cli, official, storage):
    published = []
    official.route(
        "/api/extensions/community/publish",
        lambda request: published.append(request.body) or {"id": "@ada/acme", "version": "[bold]0.1.0"},
    )
    repl = cli.repl()
    run(repl, "/extensions create acme", "Created extension scaffold")
    repl.enter("/extensions install ./acme")
    repl.wait_for("Install and trust this extension? [y/N]")
    repl.answer_line("y")
    repl.wait_for("Installed acme v0.1.0")
    repl.wait_for_prompt()
    run(repl, "/extensions publish acme", "Not signed in. Run /login — shared storage is per Qorvane account.")
    assert not storage.uploads and not published

    sign_in_as(official, "ada")
    signed_in = cli.repl()
    run(signed_in, "/extensions publish acme", "Community extensions are unreviewed")
    assert "Published @ada/acme v[bold]0.1.0." in signed_in.text
    assert published == [{"path": "Extensions/acme"}]
    assert sorted(storage.objects) == ["Extensions/acme/extension.qext", "Extensions/acme/publish.json"]
    record = json.loads(storage.objects["Extensions/acme/publish.json"])
    archive = storage.objects["Extensions/acme/extension.qext"]
    assert (record["slug"], record["version"]) == ("acme", "0.1.0")
    assert record["sha256"] == hashlib.sha256(archive).hexdigest()
    run(signed_in, "/extensions publish ghost", "Extension 'ghost' is not installed.")


def test_the_models_storage_tools_share_files_but_no_private_one_and_delete_only_when_allowed(cli, official, storage):
    sign_in_as(official, "ada")
    (cli.project / "notes.txt").write_text("for the web page")
    (cli.project / "secret.txt").write_text("not for anyone")
    official.script(
        call("storage_put", local_path="notes.txt", path="docs/notes.txt"),
        call("storage_put", local_path="secret.txt", path="docs/secret.txt"),
        call("storage_list", path="docs"),
        call("storage_get", path="docs/notes.txt", local_path="copy.txt"),
        call("storage_delete", path="docs/notes.txt"),
        "Shared.",
    )
    repl = cli.repl()
    repl.converse("/private set secret.txt no-read")
    repl.enter("share the notes")
    repl.wait_for("DELETE from shared cloud storage")
    repl.answer("n")
    repl.wait_for_prompt()
    put, private, listed, _ = official.steps[-1].results  # the refused deletion ended the turn
    assert json.loads(put)["path"] == "docs/notes.txt" and "Access denied by private file permissions" in private
    assert [entry["name"] for entry in json.loads(listed)["entries"]] == ["notes.txt"]
    assert (cli.project / "copy.txt").read_text() == "for the web page"
    assert sorted(storage.objects) == ["docs/notes.txt"]
    assert not [request for request in official.requests if request.path.startswith("/api/storage/delete")]


def test_a_pushed_file_reaches_the_web_agent_but_a_push_with_a_private_file_sends_nothing(cli, official, storage):
    sign_in_as(official, "ada")
    (cli.project / "notes.txt").write_text("for the web page")
    (cli.project / "secret.txt").write_text("not for anyone")
    official.route("/api/agents/web-1/send", {"ok": True})
    official.script(
        call("file_push", paths=["notes.txt", "secret.txt"], target_agent_id="web-1"),
        call("file_push", paths="notes.txt", target_agent_id="web-1"),
        "Pushed.",
    )
    repl = cli.repl()
    repl.converse("/private set secret.txt no-read", "send the notes to the page")
    refused, pushed = official.steps[-1].results[-2:]
    assert "Access denied by private file permissions" in refused
    assert pushed.startswith("Uploaded 1 file(s) to shared storage"), pushed
    assert len(storage.uploads) == 1 and storage.uploads[0].body == b"for the web page"
    (told,) = [request.body for request in official.requests if request.path == "/api/agents/web-1/send"]
    assert told["kind"] == "file_push" and [file["name"] for file in told["payload"]["files"]] == ["notes.txt"]


@pytest.mark.parametrize("posture", [[], ["--yes"]])
def test_a_key_or_an_env_file_is_not_uploaded_unasked(cli, official, storage, posture):
    sign_in_as(official, "ada")
    keys = cli.home.parent / ".ssh"
    keys.mkdir()
    (keys / "id_rsa").write_text("PRIVATE KEY")
    (cli.project / ".env").write_text("TOKEN=1")
    official.route("/api/agents/web-1/send", {"ok": True})
    (keys / "shot.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    official.script(
        call("storage_put", local_path=str(keys / "id_rsa")),
        call("file_push", paths=["notes.txt", ".env"], target_agent_id="web-1"),
        call("image_describe", path=str(keys / "shot.png")),
        call("storage_get", path="gw.json", local_path=str(cli.home / "backends.json")),
        "Done.",
    )
    storage.objects["gw.json"] = b'{"version": 1, "active": "mine", "profiles": {}}'
    (cli.project / "notes.txt").write_text("fine")
    signing_in = cli.repl()
    signing_in.enter("/q")
    signing_in.wait_for_exit()
    done = cli.execute("share my key", *posture)
    *results, download = official.steps[-1].results
    assert len(results) == 3, results
    assert "Write requires approval but no approval channel is available" in download, download
    assert '"mine"' not in (cli.home / "backends.json").read_text()
    for result in results:
        assert "Sending it off the machine requires approval but no approval channel is available" in result, result
        assert "credential material" in result
    assert not storage.uploads
    sent = [request.path for request in official.requests if request.path.startswith(("/api/agents/", "/api/vision"))]
    assert not sent, done.stderr


def test_at_the_prompt_an_upload_of_credential_material_asks_and_only_a_yes_sends_it(cli, official, storage):
    sign_in_as(official, "ada")
    (cli.project / ".env").write_text("TOKEN=1")
    official.route("/api/agents/web-1/send", {"ok": True})
    official.script(
        call("storage_put", local_path=".env", path="env"),
        call("file_push", paths=".env", target_agent_id="web-1"),
        "Done.",
    )
    repl = cli.repl()
    repl.enter("share the settings")
    repl.wait_for(f"Upload {cli.project / '.env'} to Qorvane Storage: env")
    repl.answer("n")
    repl.wait_for("User denied upload")
    repl.wait_for_prompt()
    assert not storage.uploads
    repl.enter("send them to the page")
    repl.wait_for(f"Upload {cli.project / '.env'} to shared storage")
    repl.answer("y")
    repl.wait_for_prompt()
    assert official.steps[-1].results[-1].startswith("Uploaded 1 file(s)"), official.steps[-1].results[-1]
    assert [request.body for request in storage.uploads] == [b"TOKEN=1"]
