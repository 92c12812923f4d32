"""The Workflow Studio through the real program: build, save, delete and undo, run, and the files it refuses."""

from rig import say


def test_build_save_delete_undo_and_run(cli, gateway, project):
    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    repl.enter("/zrt")
    repl.wait_for("WORKFLOW STUDIO")
    repl.type("Aplanner\r")
    repl.wait_for("✓ Agent added")
    repl.type("aOutline\r")
    repl.wait_for("#planner#  1 task")
    assert "● MODIFIED" in repl.screen
    repl.type("sdemo\r")
    repl.wait_for("✓ saved → demo.zrt")
    assert (project / "demo.zrt").read_text() == "#planner# {\n  -> Outline\n}\n"
    repl.type("d")
    repl.wait_for("Agent #planner# and 1 task(s)")
    repl.type("y")
    repl.wait_for("✓ Deleted  ·  u to undo")
    assert "#planner#" not in repl.screen
    repl.type("u")
    repl.wait_for("✓ Delete undone")
    repl.type("r")
    repl.wait_for("✓ ZRT done")
    repl.wait_for("1/1 done")
    assert "r Run again" in repl.screen
    repl.press("esc")
    repl.wait_for("  NAVIGATION")
    repl.press("esc")
    repl.wait_for_prompt()


def test_a_body_it_would_reorder_is_refused_untouched(cli, project):
    source = "#lead# {\n  -> first\n  #helper# {\n    -> help\n  }\n  -> last\n}\n"
    (project / "mixed.zrt").write_text(source)
    repl = cli.repl()
    repl.enter("/zrt mixed.zrt")
    repl.wait_for("zrt: Tasks after a sub-agent inside #lead# are not editable in Workflow Studio yet")
    repl.wait_for_prompt()
    assert "WORKFLOW STUDIO" not in repl.text
    assert (project / "mixed.zrt").read_text() == source
