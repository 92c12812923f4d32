"""Web search and fetch against sites and engines on this machine."""

import base64
import json
import os
import re
import signal
import subprocess
import threading

from pathlib import Path

import pytest

from rig import call, eventually, say
from rig.site import Handler, Loopback


class Site(Handler):
    pages = {
        "/old": (301, {"Location": "/guide"}, b""),
        "/guide": (200, {"Content-Type": "text/html"},
                   b"<title>Guide</title><script>steal()</script><h1>Install</h1><p>Run the installer.</p>"),
        "/search": (200, {"Content-Type": "application/json"},
                    b'{"results": [{"title": "Guide", "url": "https://example.com/guide", "snippet": "How to"}]}'),
    }  # fmt: skip

    seen_cookies = []
    signed_out = False  # the sign-in page then asks for a password again, with a 200

    def do_GET(self):
        Site.seen_cookies.append(self.headers.get("Cookie", ""))
        if self.path == "/login" and Site.signed_out:
            return self.send(b"<title>Sign in</title><form><input name=user><input type=password name=pw></form>")
        if self.path == "/login":
            cookie = {"Set-Cookie": "sid=s3ss10n; Path=/"}
            return self.send(b"<title>Signed in</title><p>Welcome back</p>", headers=cookie)
        status, headers, body = self.pages.get(self.path.split("?")[0], (404, {}, b"missing"))
        self.send(body, status, headers)


@pytest.fixture
def site():
    served = Loopback(Site)
    yield served.url
    served.close()


def test_fetch_reads_a_local_site_only_when_local_access_is_allowed(cli, gateway, site):
    gateway.script(call("web_fetch", url=f"{site}/old"))
    cli.execute("read the guide")
    assert "loopback address, which is refused" in gateway.steps[1].results[0]

    cli.config["web_local_access"] = "true"
    gateway.script(call("web_fetch", url=f"{site}/old"))
    cli.execute("read the guide")
    text = gateway.steps[3].results[0]
    assert "# Install\n\nRun the installer." in text and "steal" not in text
    assert f"[untrusted web content from {site}/guide" in text


def test_search_uses_the_users_engine(cli, gateway, site):
    cli.write_home("search_engines.json", {"chain": ["here"], "engines": {"here": {"kind": "json", "url": site + "/search?q={query}"}}})
    gateway.script(call("web_search", query="install guide", max_results=3))
    cli.execute("search")
    text = gateway.steps[1].results[0]
    assert "1. Guide\n   https://example.com/guide\n   How to" in text

    done = cli.run(stdin="/search install guide\n/web test here\n")
    assert "1. Guide\n   https://example.com/guide" in done.stdout
    assert "here: 1 result(s) in " in done.stdout


def test_img_lists_the_images_here_and_the_browsers_screenshots(cli, project):
    (project / "mockup.png").write_bytes(b"\x89PNG")
    (project / "notes.txt").write_text("no image")
    cli.write_home("screenshots/live-20261228-101500.png", "")
    done = cli.run(stdin="/img list\n")
    assert f"Images here\n  {project}/mockup.png\n" in done.stdout and "notes.txt" not in done.stdout
    assert f"Recent browser screenshots\n  {cli.home}/screenshots/live-20261228-101500.png" in done.stdout


HOLD = threading.Event()  # never set: the request stays in flight


def test_a_killed_programs_browser_is_gone_after_the_next_start(cli, gateway):
    gateway.script(call("browser_open", url="about:blank", name="live"), say("never", hold=HOLD))
    repl = cli.repl()
    repl.enter("please start a browser")
    eventually(lambda: len(gateway.steps) == 2)
    (owner_file,) = (cli.root / "tmp").glob("zrt-chrome-*/owner.json")
    owner = json.loads(owner_file.read_text())
    groups = [group["pgid"] for group in owner["groups"]]
    assert len(groups) == 3 and all(alive(group) for group in groups)
    os.kill(owner["pid"], signal.SIGKILL)
    repl.wait_for_exit()

    cli.execute("hello")
    assert not owner_file.parent.exists()
    assert not any(alive(group) for group in groups)


def alive(group):
    """Whether any process of the group still runs (a zombie does not count)."""
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


SECRET = "sk-never-on-record-4711"


def test_the_vault_shows_a_secret_only_on_the_terminal(cli, gateway):
    repl = cli.repl()
    repl.enter("/password")
    repl.wait_for("Choose a master password")
    repl.type("half typ")
    repl.press("esc")
    repl.wait_for("The vault stays locked.")
    repl.wait_for_prompt()
    repl.enter("/password")
    repl.wait_for("Choose a master password", 2)
    repl.answer_line("pass phrase")  # typed on at once, it would be typing from before the question
    repl.wait_for("Again")
    for line, prompt in [("pass phrase", "vault>"), ("add secret", "Description"), ("Deploy token", "then a line"),
                         (SECRET, ""), (".", "Notes"), ("", "Added."), ("show 1", "Press Enter to hide")]:  # fmt: skip
        repl.enter(line)
        if prompt:
            repl.wait_for(prompt)
    assert SECRET in repl.text
    repl.enter("")
    repl.wait_until(lambda: SECRET not in repl.text, "the secret to be hidden")
    repl.enter("quit")
    repl.wait_for_prompt()

    gateway.script(call("password_list"), say("Listed."))
    repl.enter("please list the vault")
    repl.wait_for("Listed.")
    repl.wait_for_prompt()
    listed = next(result for step in gateway.steps for result in step.results if "Deploy token" in result)
    assert "(secret): Deploy token" in listed and SECRET not in listed
    repl.enter("/debug 50 debug.txt --raw")
    repl.wait_for("debug entr")
    for path in cli.root.rglob("*"):
        if path.is_file() and "password-vault" not in path.parts:
            assert SECRET.encode() not in path.read_bytes(), path


def test_a_yes_typed_on_with_delete_deletes_nothing_in_the_vault(repl):
    repl.enter("/password")
    repl.wait_for("Choose a master password")
    repl.answer_line("pass phrase")
    repl.wait_for("Again")
    for line, prompt in [("pass phrase", "vault>"), ("add secret", "Description"),
                         ("Deploy token", "then a line"), (SECRET, ""), (".", "Notes"), ("", "Added.")]:  # fmt: skip
        repl.enter(line)
        if prompt:
            repl.wait_for(prompt)
    repl.type("delete 1\ry\r")  # pasted, or typed on before the question could be read
    repl.wait_for("Not deleted: a line typed before the question is no answer to it.")
    repl.enter("delete 1")
    repl.wait_for("Delete 'Deploy token'? [y/N]")
    repl.type_answer("y\r")  # pasted once the question stood: its Enter came with the y, and submits nothing
    repl.wait_for("[y/N] y")
    repl.press("esc")
    repl.wait_for(re.compile(r"\[y/N\] y\s*\n\s*vault>"))
    repl.enter("delete 1")
    repl.wait_for("Delete 'Deploy token'? [y/N]", 2)
    repl.answer_line("n")
    repl.enter("list")
    repl.wait_for("Deploy token", 4)
    assert "Deleted." not in repl.text
    repl.enter("delete 1")
    repl.wait_for("Delete 'Deploy token'? [y/N]", 3)
    repl.answer_line("y")
    repl.wait_for("Deleted.")
    repl.enter("quit")
    repl.wait_for_prompt()


def test_a_sentence_typed_on_from_before_the_vaults_question_is_no_part_of_its_master_password(repl):
    """Typed while the vault starts and on as its question appears: meant for the prompt that stood there before."""
    for round, question in enumerate(["Choose a master password", "Master password"], 1):
        repl.enter("/password")
        repl.type_at_pace("fix the docs", 0.08)
        repl.wait_for(question)
        for shown in ["Again"] if round == 1 else []:
            repl.answer_line("pass phrase")
            repl.wait_for(shown)
        repl.answer_line("pass phrase")
        repl.wait_for("The vault is empty.", round)
        repl.enter("quit")
        repl.wait_for_prompt()
    assert "The two do not match." not in repl.text and "wrong" not in repl.text.lower()


def test_ctrl_c_in_the_vault_locks_it_and_keeps_the_program(repl):
    repl.enter("/password")
    repl.wait_for("Choose a master password")
    repl.press("ctrl+c")
    repl.wait_for("The vault stays locked.")
    repl.wait_for_prompt()
    assert repl.process.poll() is None


def test_the_vault_refuses_a_pipe(cli):
    done = cli.run(stdin="/password\n/exit\n")
    assert "/password opens only on a local terminal" in done.stdout + done.stderr


def test_a_login_captured_from_the_browser_reads_pages_as_that_user(cli, gateway, site):
    cli.config.update(web_local_access="true", identity_enabled="true")
    gateway.script(call("browser_open", url=f"{site}/login", name="signin"), say("Signed in."))
    repl = cli.repl()
    repl.enter("please sign me in with the browser")
    repl.wait_for("Signed in.")
    repl.wait_for_prompt()
    repl.enter("/identity capture work 127.0.0.1")
    repl.wait_for("Saved the login 'work' for 127.0.0.1 (1 cookie(s))")
    repl.wait_for_prompt()

    Site.seen_cookies.clear()
    gateway.script(call("web_fetch", url=f"{site}/guide", identity="work"), say("Read."))
    repl.enter("please read the web page as me")
    repl.wait_for("Read.")
    repl.wait_for_prompt()
    assert "sid=s3ss10n" in Site.seen_cookies

    gateway.script(call("identity_list"), say("Listed."))
    repl.enter("please list my web logins")
    repl.wait_for("Listed.")
    listed = next(result for step in gateway.steps for result in step.results if "work: " in result)
    assert "work: 127.0.0.1" in listed and "s3ss10n" not in listed

    repl.wait_for_prompt()
    gateway.script(call("identity_check", name="work"), say("Checked."), call("identity_check", name="work"), say("Checked again."))
    repl.enter("am I still signed in?")
    repl.wait_for("Checked.")
    repl.wait_for_prompt()
    assert gateway.steps[-1].results[-1].startswith(f"The login 'work' is still signed in ({site}/login answered 200)")
    Site.signed_out = True
    repl.enter("and now?")
    repl.wait_for("Checked again.")
    assert gateway.steps[-1].results[-1].startswith(
        f"The login 'work' is not signed in ({site}/login answered 200 with a sign-in form)"
    ), gateway.steps[-1].results[-1]


def test_the_model_reads_images_documents_and_videos_through_the_gateways_media_service(cli, gateway, project):
    picture = bytes.fromhex("89504e470d0a1a0a") + b"not really a picture"
    (project / "pic.png").write_bytes(picture)
    (project / "doc.pdf").write_bytes(b"%PDF-1.4 two pages")
    clip = ["-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=5", "-f", "lavfi", "-i", "sine=duration=2"]
    made = subprocess.run(["ffmpeg", "-v", "error", *clip, "-shortest", str(project / "clip.mp4")], capture_output=True, timeout=60)
    assert made.returncode == 0, made.stderr

    def vision(request):
        if "document" in request.body:
            return {"pages": [{"page": page, "text": f"text of {page}"} for page in request.body["pages"]]}
        return {"text": f"Seen {len(request.body['images'])} image(s).", "model": "v"}

    gateway.route("/api/vision", vision)
    gateway.route("/api/transcribe", lambda request: {"segments": [{"start": 0.5, "end": 1.5, "text": " a tone "}]})
    gateway.script(
        call("image_describe", path="pic.png", question="What colour is it?"),
        call("image_to_text", path="doc.pdf", pages=[0, 1]),
        call("video_frames", path="clip.mp4", max_frames=2),
        call("video_to_text", path="clip.mp4"),
        "Looked.",
    )
    assert cli.execute("look at these").returncode == 0
    described, document, frames, speech = gateway.steps[-1].results[-4:]
    assert described.startswith("Seen 1 image(s).")
    asked = [request.body for request in gateway.requests if request.path == "/api/vision"]
    assert asked[0]["question"] == "What colour is it?"
    assert asked[0]["images"] == ["data:image/png;base64," + base64.b64encode(picture).decode()]
    assert asked[1]["document"] == "data:application/pdf;base64," + base64.b64encode(b"%PDF-1.4 two pages").decode()
    assert document.startswith("--- page 1 ---\ntext of 0\n\n--- page 2 ---\ntext of 1"), document
    assert re.match(r"[12] keyframe\(s\) of 0:00-0:02:\n", frames), frames
    shown = re.findall(r"^\d:\d\d  (/\S+)$", frames, re.M)
    assert shown and all(Path(frame).stat().st_size > 0 for frame in shown), frames
    assert re.match(r"\[0:0[01]-0:0[12]\] a tone\n", speech), speech
    (heard,) = [request.body for request in gateway.requests if request.path == "/api/transcribe"]
    assert heard["audio"].startswith("data:audio/wav;base64,UklGR")  # RIFF


def test_the_model_makes_pictures_and_videos_and_indexes_and_watches_a_clip(cli, gateway, project):
    clip = ["-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=5", "-f", "lavfi", "-i", "sine=duration=2"]
    made = subprocess.run(["ffmpeg", "-v", "error", *clip, "-shortest", str(project / "clip.mp4")], capture_output=True, timeout=60)
    assert made.returncode == 0, made.stderr
    gateway.route("/api/generate-image", {"data": [{"url": "https://images.example/cat.png"}], "model": "m"})
    gateway.route("/api/generate-video", {"task_id": "t 1", "status": "queued"})
    gateway.route("/api/generate-video/t%201", {"status": "done", "video_url": "https://videos.example/t1.mp4"})
    gateway.route("/api/vision", lambda request: {"text": "a test card"})
    gateway.route("/api/transcribe", {"segments": [{"start": 0.2, "end": 1.0, "text": "beep"}]})
    gateway.route("/api/video", lambda request: {"text": f"It shows colour bars ({request.body['question']})"})
    gateway.script(
        call("media_generate_image", prompt="a cat"),
        call("media_generate_video", prompt="a cat walking", duration=3),
        call("video_index", path="clip.mp4"),
        call("video_describe", path="clip.mp4", question="what is on screen?"),
        "Made.",
    )
    assert cli.execute("make and look").returncode == 0
    image, video, index, watched = gateway.steps[-1].results[-4:]
    assert image.startswith("https://images.example/cat.png") and video.startswith("https://videos.example/t1.mp4")
    (asked,) = [request.body for request in gateway.requests if request.path == "/api/generate-video"]
    assert asked == {"prompt": "a cat walking", "duration": 3, "resolution": "480p"}
    assert index.startswith("Duration 0:02.\nKeyframes:\n") and "  a test card" in index and "beep" in index, index
    assert watched.startswith("It shows colour bars (what is on screen?)"), watched
    (sent,) = [request.body for request in gateway.requests if request.path == "/api/video"]
    assert sent["video"].startswith("data:video/mp4;base64,")
