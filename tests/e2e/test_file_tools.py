"""The file tools and the choice of tools, as the model meets them."""

import os
import signal
import time

from rig import call, calls, eventually, say


def test_turning_a_page_replaces_the_last_one_by_its_stub(cli, gateway, project):
    (project / "big.py").write_text("".join(f"def f{n}():\n    return 'body {n} {'x' * 60}'\n" for n in range(9000)))
    gateway.script(call("read", path="big.py"), call("read", path="big.py", page="next", note="only getters"))
    cli.execute("look at big.py")
    assert "body 0 " in gateway.steps[1].text
    stub, page = gateway.steps[2].results
    assert stub.startswith("[big.py page 1/") and "\nindex: def f0 1 | def f1 3 |" in stub
    assert stub.endswith("\nnote: only getters")
    assert "→def f" in page and "body 0 " not in gateway.steps[2].text


def test_a_window_still_in_view_is_declined_once(cli, gateway, project):
    (project / "a.txt").write_text("alpha\nbeta\ngamma\n")
    again = call("read", path="a.txt", offset=2, limit=1)
    gateway.script(call("read", path="a.txt"), again, again)
    cli.execute("look at a.txt")
    _, declined, served = gateway.steps[3].results
    assert "already in your context above (you hold 1-3)" in declined
    assert "2→beta" in served


def test_lines_cut_from_a_long_window_do_not_count_as_held(cli, gateway, project):
    (project / "a.txt").write_text("".join(f"line {n} {'x' * 60}\n" for n in range(1, 1101)))
    gateway.script(call("read", path="a.txt", offset=1, limit=1100), call("read", path="a.txt", offset=1099, limit=1))
    cli.execute("look at a.txt")
    cut, rest = gateway.steps[2].results
    assert "NOT shown" in cut and "line 1099 " not in cut
    assert "1099→line 1099 " in rest


def test_a_line_too_long_for_any_page_arrives_cut_and_is_not_offered_again(cli, gateway, project):
    (project / "one.min.js").write_text("v" * 3_000_000 + "\nlast()\n")
    gateway.script(call("read", path="one.min.js"), call("read", path="one.min.js", offset=1, limit=5))
    cli.execute("look at one.min.js")
    for result in gateway.steps[2].results:
        head, _, footer = result.partition(" … [line cut: its first ")
        assert head.startswith("1→vvvv") and len(head) > 1000, result[:200]
        assert "continue with offset=1]" not in footer and "no lines fit" not in footer, footer
    assert "continue with offset=2]" in gateway.steps[2].results[1]


def test_edits_tolerate_drift_but_not_doubt(cli, gateway, project):
    (project / "a.txt").write_bytes(b"x\r\n    old\r\nx\r\n")
    batch = [{"old_string": "new", "new_string": "newer"}, {"old_string": "absent", "new_string": ""}]
    gateway.script(
        calls(
            call("edit", path="a.txt", old_string="\told", new_string="    new"),
            call("edit", path="a.txt", old_string="x", new_string="y"),
            call("multi_edit", path="a.txt", edits=batch),
        )
    )
    cli.execute("change a.txt")
    fuzzy, doubled, failed = gateway.steps[1].results
    assert "fuzzy match: line-trimmed" in fuzzy
    assert "appears 2 times" in doubled
    assert "edit #2: old_string not found" in failed
    assert (project / "a.txt").read_bytes() == b"x\r\n    new\r\nx\r\n"


def test_another_instances_edit_blocks_ours(cli, gateway, project):
    (project / "a.txt").write_text("one two\n")
    # A peer from the start, so that the read is remembered.
    cli.start(env={"QORVANE_TERMINAL_ID": "idle"}).wait_for("Backend mode")

    def meanwhile_the_other_edits(_):
        gateway.script(call("edit", path="a.txt", old_string="one", new_string="1"), say("Changed."))
        cli.execute("change one", env={"QORVANE_TERMINAL_ID": "other"})
        return call("edit", path="a.txt", old_string="two", new_string="2")

    gateway.script(call("read", path="a.txt"), meanwhile_the_other_edits)
    cli.execute("change two")
    assert "Blocked by cross-instance coordination" in gateway.steps[-1].results[-1]
    assert (project / "a.txt").read_text() == "1 two\n"


def test_a_write_alone_never_lands_over_an_edit_it_has_not_seen(cli, gateway, project):
    (project / "f.py").write_text("x = 1\n")

    def meanwhile_another_run_edits(_):
        gateway.script(call("edit", path="f.py", old_string="x = 1", new_string="x = 1\nz = 3"), say("Changed."))
        cli.execute("add z", env={"QORVANE_TERMINAL_ID": "other"})
        return call("write", path="f.py", content="x = 1\ny = 2\n")

    gateway.script(call("read", path="f.py"), meanwhile_another_run_edits)
    cli.execute("add y")
    results = [result for step in gateway.steps for result in step.results]
    assert any("Blocked by cross-instance coordination: file changed since it was last read here" in r for r in results)
    assert (project / "f.py").read_text() == "x = 1\nz = 3\n"


def test_a_search_adds_tools_to_the_core_set(cli, gateway):
    gateway.script(call("tool_search", query="erase"))
    cli.execute("hmm")
    before, after = (set(step.tools) for step in gateway.steps[:2])
    assert {"read", "edit", "shell", "tool_search"} <= before
    assert not before & {"fs_delete", "terminal_exec"}
    assert after == before | {"fs_delete", "mem_delete"}


def test_an_untrusted_mcp_server_is_named_at_start_and_not_run(cli, project):
    cli.write_home("mcp.json", {"servers": {"demo": {"command": "touch", "args": ["started"]}}})
    cli.start().wait_for("mcp demo: MCP server 'demo' is not trusted")
    assert not (project / "started").exists()


def test_the_next_start_removes_what_a_killed_instance_registered_once_it_is_stale(cli):
    killed = cli.repl()
    (registration,) = cli.home.glob("instances/*/*.json")
    killed.process.send_signal(signal.SIGKILL)
    killed.process.wait()
    assert registration.exists()
    os.utime(registration, (time.time() - 700,) * 2)  # past the ten minutes that a live peer may stay silent
    cli.repl()
    eventually(lambda: not registration.exists(), lambda: f"{registration} is still there")
    assert len(list(cli.home.glob("instances/*/*.json"))) == 1  # the new instance's own
