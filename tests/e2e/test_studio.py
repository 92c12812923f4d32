"""The Workflow Studio through the real program: build, save, delete and undo, run, and the files it refuses."""

from rig import call, say


def studio_key(repl, key, line=None):
    """A key of the Studio's outline pressed alone, as a person does, and the line of the form it opens, typed once
    the form is open: a key that acts waits to stand alone, and keys typed on its heels are a sentence."""
    repl.answer(key)
    if line is not None:
        repl.wait_until(lambda: "Esc cancel" in repl.screen or "Esc close" in repl.screen, "the form")
        repl.type(line + "\r")


def test_build_save_delete_undo_and_run(cli, gateway, project):
    gateway.always(lambda request: say("Done."))
    repl = cli.repl()
    repl.enter("/zrt")
    repl.wait_for("WORKFLOW STUDIO")
    studio_key(repl, "A", "planner")
    repl.wait_for("✓ Agent added")
    studio_key(repl, "a", "Outline")
    repl.wait_for("#planner#  1 task")
    assert "● MODIFIED" in repl.screen
    studio_key(repl, "s", "demo")
    repl.wait_for("✓ saved → demo.zrt")
    assert (project / "demo.zrt").read_text() == "#planner# {\n  -> Outline\n}\n"
    studio_key(repl, "d")
    repl.wait_for("Agent #planner# and 1 task(s)")
    repl.answer("y")
    repl.wait_for("✓ Deleted  ·  u to undo")
    # The notice may arrive a moment before the rest of the frame that takes the dialog and the agent away.
    repl.wait_until(lambda: "#planner#" not in repl.screen, "the deleted agent to leave the screen")
    studio_key(repl, "u")
    repl.wait_for("✓ Delete undone")
    studio_key(repl, "r")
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


def mouse(repl, action, x, y):
    """An SGR report at 0-based cell (x, y)."""
    code, end = {"press": (0, "M"), "release": (0, "m")}[action]
    repl.type(f"\x1b[<{code};{x + 1};{y + 1}{end}")


def inspected(repl):
    """The node the inspector names."""
    rows = (line.split("│")[-1].strip() for line in repl.lines if line.rstrip().endswith("#") and "│  #" in line)
    return next(rows, None)  # None while the screen is between frames


def test_the_graph_and_lane_viewers(cli, project):
    (project / "g.zrn").write_text(
        "(plan.zrt)#plan#\n(build.zrt)#build#\n(ship.zrt)#ship#\n#plan# -> #build#\n#build# -> #ship#\n"
    )
    (project / "f.zrt").write_text("#lead# { -> plan it // #a# { -> x } #b# { -> y } // }")
    repl = cli.repl()
    repl.enter("/zrn g.zrn")
    repl.wait_for("  ZRN GRAPH")
    repl.wait_until(lambda: inspected(repl) == "#plan#", "the first node inspected")
    repl.press("right")
    repl.wait_until(lambda: inspected(repl) == "#build#", "the edge followed")
    row = next(y for y, line in enumerate(repl.lines) if "○ #ship#" in line)
    mouse(repl, "press", 20, row)
    mouse(repl, "release", 20, row)
    repl.wait_until(lambda: inspected(repl) == "#ship#", "the clicked box inspected")
    repl.press("tab")
    repl.press("tab")
    repl.wait_for("1/1 done")
    repl.type("q")
    repl.wait_for_prompt()
    repl.enter("/zrt view f.zrt")
    repl.wait_for("  ZRT LANES")
    repl.wait_for("┄ // parallel //")
    repl.type("q")
    repl.wait_for_prompt()


def test_a_run_asks_its_approvals_with_the_screen_given_back(cli, gateway, project):
    (project / "build").mkdir()

    def answer(request):
        if "[ZRT ORDERED TODO]" in request.text and not request.results:
            return call("shell", command="rm -rf build")
        return say("Done.")

    gateway.always(answer)
    repl = cli.repl()
    repl.enter("/zrt")
    repl.wait_for("WORKFLOW STUDIO")
    studio_key(repl, "A", "w")
    repl.wait_for("✓ Agent added")
    studio_key(repl, "a", "clean up")
    repl.wait_for("#w#  1 task")
    studio_key(repl, "r")
    repl.wait_for("Delete this target?")
    repl.answer("y")
    repl.wait_for("✓ ZRT done")
    repl.wait_for("1/1 done")
    assert not (project / "build").exists()
