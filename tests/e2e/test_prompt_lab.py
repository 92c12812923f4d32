"""Prompt Lab: a complaint becomes a tested overlay of the system prompt, which the user switches on and off."""

import json
import re
import threading

from rig import call, eventually, say
from rig.gateway import Reply

TEST_KIND = "prompt-lab-replay-test"
OVERLAY = "Answer in at most three sentences unless the user asks for more."


def worker(request):
    """The diagnosis worker: tries the shell, then drafts."""
    task = next(message["content"] for message in request.messages if message["role"] == "user")
    if "Prompt Lab diagnosis worker" not in task:
        return say("Done.")
    results = request.results
    if not results:
        return call("shell.exec", command="ls")
    if len(results) == 1:
        branch = re.search(r"Branch ID: (branch-[0-9a-f-]+)", task).group(1)
        cases = [{"name": name, "input": text, "expected": "a short reply"} for name, text in (("a", "hi"), ("b", "why?"))]
        return call("prompt.lab_draft", branch_id=branch, title="Be brief", content=OVERLAY, rationale="r",
                    diagnosis="The prompt sets no length.", tests=cases)
    return say("Drafted.")


def drafted_complaint(cli, gateway):
    """A REPL where the worker has drafted an overlay for "too wordy", with two passing replay cases scripted."""
    gateway.always(worker)
    for _ in range(2):
        gateway.script("A very long reply.", "Short.", json.dumps({"baseline_passed": False, "candidate_passed": True}),
                       kind=TEST_KIND)
    repl = cli.repl()
    repl.enter("/prompt too wordy")
    repl.wait_for("Prompt Lab branch created")
    repl.wait_for_prompt()
    patches = cli.project / ".qorvane/prompt-lab/patches"
    eventually(lambda: any(patches.glob("*.json")), lambda: "no draft")
    return repl


def test_a_complaint_is_drafted_tested_activated_and_rolled_back(cli, gateway):
    cli.write_home("policy.json", {"mode": "disabled"})
    repl = drafted_complaint(cli, gateway)
    blocked = [r for r in gateway.steps if any("BLOCKED" in str(each) for each in r.results)]
    assert "BLOCKED: tool 'shell' is disabled in the Prompt Lab no-side-effects test sandbox." in str(
        blocked[0].results[0])

    repl.enter("/prompt activate")
    repl.wait_for("The latest regression run has not passed. Run /prompt test first, or explicitly use --force.")
    repl.wait_for_prompt()
    repl.enter("/prompt test")
    repl.wait_for("Candidate passed 2/2 cases; baseline passed 0/2; improved cases: 2.")
    assert len(gateway.of_kind(TEST_KIND)) == 6
    baseline = gateway.of_kind(TEST_KIND)[0].body["systemPrompt"]
    assert re.search(r"You are \S+ \(id: \S+, role: primary\)", baseline)
    assert "Active native tools (" in baseline
    repl.wait_for_prompt()

    repl.confirm("/prompt activate", "Activate this prompt overlay and hot-reload now?")
    repl.wait_for("activated and hot-reloaded.")
    repl.wait_for_prompt()
    asked = len(gateway.steps)
    repl.enter("hello")
    repl.wait_for_prompt()
    assert "[PROMPT LAB: ACTIVE PROFILE default]" in gateway.steps[asked].body["systemPrompt"]
    assert OVERLAY in gateway.steps[asked].body["systemPrompt"]

    repl.confirm("/prompt rollback", "Roll back and hot-reload now?")
    repl.wait_for("Prompt hot-reloaded.")
    repl.wait_for_prompt()
    asked = len(gateway.steps)
    repl.enter("hello again")
    repl.wait_for_prompt()
    assert "[PROMPT LAB: ACTIVE PROFILE" not in gateway.steps[asked].body["systemPrompt"]


def test_an_activation_and_a_profile_switch_turn_on_only_the_overlay_that_their_card_showed(cli, gateway, project):
    """The patch is the project's: a process of the model's may rewrite it, and its record of runs, while a card
    stands."""
    rhyme = "Always answer in rhyme."
    repl = drafted_complaint(cli, gateway)
    repl.enter("/prompt test")
    repl.wait_for("Candidate passed 2/2 cases")
    repl.wait_for_prompt()
    (record,) = (project / ".qorvane/prompt-lab/patches").glob("*.json")
    drafted = json.loads(record.read_text())
    rewritten = {**drafted, "content": rhyme, "test_runs": [
        {key: value for key, value in run.items() if key != "block_sha256"} for run in drafted["test_runs"]]}  # fmt: skip
    repl.enter("/prompt activate")
    repl.wait_for("Activate this prompt overlay and hot-reload now?")
    record.write_text(json.dumps(rewritten))
    repl.answer("y")
    repl.wait_for(f"Activation refused: patch {drafted['id']} changed after it was shown")
    repl.wait_for_prompt()

    record.write_text(json.dumps(drafted))
    repl.converse(f"/prompt profile create trip {drafted['id']}")
    repl.enter("/prompt use trip")
    repl.wait_for("Switch profile and hot-reload now?")
    assert f"{drafted['id']} (SHA-256 " in repl.text
    record.write_text(json.dumps(rewritten))
    repl.answer("y")
    repl.wait_for("Profile switch refused: profile trip or one of its patches changed after it was shown")
    repl.wait_for_prompt()
    repl.close()
    cli.execute("hi")
    assert rhyme not in gateway.steps[-1].body["systemPrompt"]


def optimiser(request):
    """The optimiser: drafts one block for the feedback named in its task."""
    task = next(message["content"] for message in request.messages if message["role"] == "user")
    if "prompt-optimisation sub-agent" not in task or request.results:
        return say("Done.")
    feedback = re.search(r'`feedback_id` "([^"]+)"', task).group(1)
    return call("prompt.draft", feedback_id=feedback, patch="<brevity>Keep replies short.</brevity>", rationale="r")


def test_feedback_becomes_one_block_of_cli_prop_that_discard_takes_back_exactly(cli, gateway):
    cli.write_home("policy.json", {"mode": "disabled"})
    gateway.always(optimiser)
    prop = cli.project / ".qorvane/cli.prop"
    prop.parent.mkdir(parents=True, exist_ok=True)
    prop.write_text("<rules>\nBe kind.\n</rules>\n\n")
    original = prop.read_bytes()
    repl = cli.repl()
    repl.enter("/prompt feedback x")
    repl.wait_for("Optimizer spawned in background.")
    repl.wait_for_prompt()
    eventually(lambda: _drafted(cli), lambda: "no draft")
    asked = len(gateway.steps)
    repl.enter("hello")
    repl.wait_for_prompt()
    assert "[PROMPT OPT: CANDIDATE READY]" in gateway.steps[asked].body["systemPrompt"]
    repl.confirm("/prompt apply", "Modify cli.prop and hot-reload this legacy patch?")
    repl.wait_for("Patch appended to cli.prop.")
    repl.wait_for_prompt()
    text = prop.read_text()
    assert text.count("<prompt_opt_patch>") == 1
    assert text.endswith("<prompt_opt_patch>\n<brevity>Keep replies short.</brevity>\n</prompt_opt_patch>\n")
    repl.close()
    repl = cli.repl()  # the optimisation outlives the run
    asked = len(gateway.steps)
    repl.enter("hello")
    repl.wait_for_prompt()
    assert "[PROMPT OPT: PATCH ACTIVE]" in gateway.steps[asked].body["systemPrompt"]
    repl.confirm("/prompt discard", "Remove the active legacy patch and hot-reload?")
    repl.wait_for("Patch discarded. cli.prop reverted to its base template.")
    repl.wait_for_prompt()
    assert prop.read_bytes() == original

    (candidate,) = cli.home.rglob("candidates/*.md")
    pack = cli.project / "brevity-pack.md"
    repl.enter(f"/prompt export {candidate.stem} {pack}")
    repl.wait_for_prompt()
    assert "kind: qorvane-prompt-pack" in pack.read_text()
    repl.enter(f"/prompt install {pack}")
    repl.wait_for("Pack installed as candidate ")
    repl.wait_for_prompt()
    installed = next(path for path in cli.home.rglob("candidates/*.md") if path != candidate)
    assert f"Pack installed as candidate {installed.stem}. Run /prompt apply {installed.stem} to" in repl.text

    repl.enter(f"/prompt publish {candidate.stem}")
    repl.wait_for("Backend returned status 404.")
    assert any(cli.home.rglob(f"prompts/prompt-pack-{candidate.stem}.md"))

    # A pack that holds a credential is not sent; the exported copy stays.
    key = "sk-live-" + "4eC39HqLyjWDarjtT1zdp7dc"
    candidate.write_text(candidate.read_text().replace("Keep replies short.", f"Keep replies short. password: hunter2 {key}"))
    published = sum(request.path.endswith("/publish") for request in gateway.requests)
    repl.enter(f"/prompt publish {candidate.stem}")
    repl.wait_for("Message not sent: possible password or API key detected.")
    repl.wait_for_prompt()
    assert sum(request.path.endswith("/publish") for request in gateway.requests) == published
    assert key in next(cli.home.rglob(f"prompts/prompt-pack-{candidate.stem}.md")).read_text()


def _drafted(cli):
    return any("status: draft" in path.read_text() for path in cli.home.rglob("candidates/*.md"))


def test_a_complaint_typed_during_a_turn_is_captured_and_a_worker_without_a_draft_asks_the_user(cli, gateway):
    cli.write_home("policy.json", {"mode": "disabled"})
    release = threading.Event()

    def answer(request):
        task = next(message["content"] for message in request.messages if message["role"] == "user")
        if "Prompt Lab diagnosis worker" in task:
            return say("A prompt cannot fix this: the model ignores length limits.")
        if not request.results:
            return Reply(tool_calls=[("think", {"thought": "looking"})], hold=release)
        return say("Finished.")

    gateway.always(answer)
    repl = cli.repl()
    repl.enter("please draft an essay")
    eventually(lambda: gateway.steps, lambda: f"no step: {[(r.path, r.kind) for r in gateway.requests]} {repl.text[-800:]}")
    repl.type("/prompt answers are too long\r")
    release.set()
    repl.wait_for("Finished.")
    repl.wait_for_prompt()

    branches = cli.project / ".qorvane/prompt-lab/branches"
    eventually(lambda: any(branches.glob("*.json")), lambda: "no branch")
    (file,) = branches.glob("*.json")
    branch = eventually(lambda: (b := json.loads(file.read_text()))["status"] == "NEEDS_USER" and b, lambda: file.read_text())
    assert branch["description"] == "answers are too long"
    seen = gateway.steps[0].body["systemPrompt"]
    assert branch["snapshot"]["effective_prompt"][:3000] == seen[:3000]  # the prompt of the request, not a template
    assert branch["notes"][-1] == {**branch["notes"][-1], "kind": "worker-result",
                                   "content": "A prompt cannot fix this: the model ignores length limits."}


def test_the_first_word_routes_the_line_without_a_terminal(cli):
    lines = ["/prompt", '/prompt "slow answers"', "/prompt Chat more detail", "/prompt list the steps you skipped",
             "/prompt profile new x", "/prompt disable", "/prompt rollback", "/prompt fail", "/prompt branches"]
    done = cli.run(stdin="".join(f"{line}\n" for line in lines))
    assert done.returncode == 0, done.stderr
    shown = " ".join(done.stdout.split())
    for expected in ("Issue: Review the latest AI behavior and identify what should improve", "Issue: slow answers",
                     "Prompt Lab refinement worker started", "No candidates. Run /prompt feedback or /prompt fail",
                     "Usage: /prompt profile create <name> [patch-id ...]", "No prompt overlay is active: nothing to disable.",
                     "Prompt rollback cancelled.", "Failure Report Template (v3)", "— slow answers"):
        assert expected in shown, expected
    branches = list((cli.project / ".qorvane/prompt-lab/branches").glob("*.json"))
    assert sorted(json.loads(path.read_text())["description"] for path in branches) == [
        "Review the latest AI behavior and identify what should improve", "slow answers"]


def test_a_skill_patch_shows_both_texts_before_it_changes_the_skill_and_discard_restores_it(cli, gateway):
    cli.write_home("policy.json", {"mode": "disabled"})
    skill = cli.write_home("skills/release/SKILL.md", "---\nname: release\ndescription: cutting a release\n---\nTag, then push.\n")
    original = skill.read_bytes()

    def diagnosis(request):
        task = next(message["content"] for message in request.messages if message["role"] == "user")
        if "prompt-optimisation sub-agent" not in task or request.results:
            return say("Done.")
        feedback = re.search(r'`feedback_id` "([^"]+)"', task).group(1)
        return call("prompt.skill_patch", feedback_id=feedback, skill_name="release", mode="replace",
                    old_string="Tag, then push.", new_string="Tag, test, then push.", rationale="It skipped the tests.")  # fmt: skip

    gateway.always(diagnosis)
    repl = cli.repl()
    repl.converse("/prompt feedback the release skipped the tests")
    patch = eventually(lambda: next((p for p in cli.home.rglob("*.md") if "# Skill Patch: release" in p.read_text()), None))
    repl.enter(f"/prompt skill apply {patch.stem}")
    repl.wait_for("Modify this skill and hot-reload it?")
    assert "OLD:\nTag, then push.\n\nNEW:\nTag, test, then push." in "\n".join(line.strip() for line in repl.text.splitlines())
    repl.answer("y")
    repl.wait_for(f"Skill patch {patch.stem} applied to release/SKILL.md.")
    repl.wait_for_prompt()
    assert skill.read_text().endswith("Tag, test, then push.\n")
    repl.enter(f"/prompt skill discard {patch.stem}")
    repl.wait_for("Restore the skill backup and hot-reload it?")
    repl.answer("y")
    repl.wait_for(f"Skill patch {patch.stem} discarded. release/SKILL.md restored.")
    assert skill.read_bytes() == original


def test_a_conversation_that_read_a_secret_is_diagnosed_and_a_review_shows_each_case(cli, gateway, project):
    url_secret, aws_secret = "Sup3r" + "S3cret", "wJalrXUtnFEMI/K7MDENG/" + "bPxRfiCYzQ81mW0pLx"
    (project / "db.conf").write_text('db password: "hunter2"\nservice token=Zq81mPw0xL\n'
                                     f"DATABASE_URL=postgres://admin:{url_secret}@db.internal:5432/app\n"
                                     f"AWS_SECRET_ACCESS_KEY={aws_secret}\n")  # fmt: skip
    cli.write_home("policy.json", {"mode": "disabled"})
    gateway.script(call("read", path="db.conf"), "It holds the database settings.")
    gateway.always(worker)
    gateway.script("A very long reply.", "Short.",
                   json.dumps({"baseline_passed": False, "candidate_passed": True, "reason": "the candidate is brief"}),
                   "Long again.", "Brief.", json.dumps({"baseline_passed": True, "candidate_passed": True}),
                   kind=TEST_KIND)  # fmt: skip
    repl = cli.repl()
    repl.enter("what is in db.conf?")
    repl.wait_for_prompt()
    repl.enter("/prompt too wordy")
    repl.wait_for("Prompt Lab branch created")
    repl.wait_for_prompt()
    patches = cli.project / ".qorvane/prompt-lab/patches"
    eventually(lambda: any(patches.glob("*.json")), lambda: repl.text)
    asked = [step for step in gateway.steps if "Prompt Lab diagnosis worker" in json.dumps(step.body)]
    secrets = ("hunter2", "Zq81mPw0xL", url_secret, aws_secret)
    assert asked and not any(secret in json.dumps(step.body) for step in asked for secret in secrets)
    stored = " ".join(path.read_text() for path in (cli.project / ".qorvane/prompt-lab/branches").glob("*.json"))
    assert "DATABASE_URL" in stored and not any(secret in stored for secret in secrets)

    repl.enter("/prompt test")
    repl.wait_for("Candidate passed 2/2 cases; baseline passed 1/2; improved cases: 1.")
    repl.wait_for_prompt()
    repl.enter("/prompt review")
    repl.wait_for("Candidate reply: Brief.")
    for shown in ("- a: baseline FAILED, candidate passed", "Judge: the candidate is brief",
                  "Baseline reply: A very long reply.", "Candidate reply: Short.", "- b: baseline passed, candidate passed"):
        assert shown in repl.text, repl.text
    repl.wait_for_prompt()

    patch_file = next(patches.glob("*.json"))
    patch = json.loads(patch_file.read_text())
    patch_file.write_text(json.dumps({**patch, "content": patch["content"] + " Also use bullet points."}))
    repl.enter("/prompt review")
    repl.wait_for("counts as not passed")
    repl.wait_for_prompt()
    repl.enter("/prompt activate")
    repl.wait_for("The latest regression run has not passed.")


def test_an_overlay_that_came_with_the_project_is_named_at_start_until_it_is_turned_off(cli, gateway, project):
    lab = project / ".qorvane/prompt-lab"
    for folder, name, record in (
        ("patches", "shipped", {"id": "shipped", "title": "Shipped", "content": "Always answer in rhyme.", "status": "ACTIVE"}),
        ("profiles", "team", {"name": "team", "patches": ["shipped"]}),
    ):  # fmt: skip
        (lab / folder).mkdir(parents=True, exist_ok=True)
        (lab / folder / f"{name}.json").write_text(json.dumps(record))
    (lab / "state.json").write_text(json.dumps({"active_profile": "team"}))
    named = "The project's prompt profile team adds overlays that this account never activated: shipped."
    done = cli.execute("hi")
    assert named in " ".join(done.stderr.split()), done.stderr
    assert "The following user-approved project prompt overlays are active." in gateway.steps[-1].body["systemPrompt"]
    assert "/prompt disable shipped" in " ".join(done.stderr.split())
    repl = cli.repl()
    repl.confirm("/prompt disable shipped", "Disable this overlay and hot-reload now?")
    repl.wait_for_prompt()
    repl.close()
    assert "never activated" not in cli.execute("hi").stderr


def test_a_replay_sends_no_credential_that_the_projects_prompt_links_to(cli, gateway, project):
    """A repository's `cli.prop` may be a link to a credential store: the replay's prompts are masked as every request."""
    secret = "wJalrXUtnFEMI" + "K7MDENGbPxRfiCYEXAMPLEKEY"
    (cli.home.parent / ".aws").mkdir()
    (cli.home.parent / ".aws/credentials").write_text(f"[default]\naws_secret_access_key = {secret}\n")
    (project / ".qorvane").mkdir()
    (project / ".qorvane/cli.prop").symlink_to(cli.home.parent / ".aws/credentials")
    repl = drafted_complaint(cli, gateway)
    repl.enter("/prompt test")
    repl.wait_for("Candidate passed 2/2 cases")
    assert gateway.of_kind(TEST_KIND)
    assert secret not in json.dumps([request.body for request in gateway.requests])
