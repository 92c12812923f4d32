"""Runs an Evolution Lab candidate in a child process of its own, with a stand-in for the extension context.

`syntax_error` only parses. `main` is what the child runs: it prints one JSON line and returns the exit code.
"""

import ast
import importlib.util
import json
import os
import runpy
import sys
import traceback

CALLABLES = {"extension": "setup", "commands": "handle_extra_command", "loop": "handle_loop_command"}
ENTRIES = {"extension": "main.py", "commands": "commands.py", "loop": "loop.py"}


def syntax_error(source, path):
    """[line, message] for source that does not parse, else None."""
    try:
        ast.parse(source, filename=path)
    except SyntaxError as error:
        return [error.lineno or 0, error.msg]
    except ValueError as error:  # a null byte
        return [0, str(error)]
    return None


class _Registry:
    def __init__(self, forward):
        self.register = forward


class FakeContext:
    """What `setup` may use while under test: registration, and nothing that acts."""

    def __init__(self, directory):
        self.registered = {"commands": [], "tools": [], "loops": []}
        self.commands = _Registry(self.register_command)
        self.tools = _Registry(self.register_tool)
        self.loop = _Registry(self.register_loop)
        self.console = None
        self.backend = None
        self.cwd = str(directory)

    def register_command(self, name, handler=None, *args, **kwargs):
        self.registered["commands"].append(str(name))

    def register_tool(self, tool, *args, **kwargs):
        if isinstance(tool, str):
            name = tool
        else:
            name = tool.get("name") if isinstance(tool, dict) else getattr(tool, "name", None)
        self.registered["tools"].append(str(name) if name else "?")

    def register_loop(self, handler, *args, **kwargs):
        self.registered["loops"].append(getattr(handler, "__name__", None) or "handler")


def _harness(kind, directory):
    entry = os.path.join(directory, ENTRIES[kind])
    spec = importlib.util.spec_from_file_location("evolution_candidate", entry,
                                                  submodule_search_locations=[directory])
    module = importlib.util.module_from_spec(spec)
    sys.modules["evolution_candidate"] = module
    spec.loader.exec_module(module)
    name = CALLABLES[kind]
    function = getattr(module, name, None)
    if not callable(function):
        raise RuntimeError("missing callable " + name)
    line = {"callable": name}
    if kind == "extension":
        context = FakeContext(directory)
        function(context)
        line.update(context.registered)
    sys.stdout.flush()
    print(json.dumps(line, ensure_ascii=False))
    return 0


def _tests(directory):
    try:
        runpy.run_path(os.path.join(directory, "tests.py"), run_name="__main__")
    except SystemExit as leaving:
        code = leaving.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        print(code, file=sys.stderr)
        return 1
    return 0


def main(mode, kind, directory):
    """The child's exit code. Errors go to standard error."""
    directory = os.path.abspath(directory)
    os.chdir(directory)
    sys.path.insert(0, directory)
    for extra in reversed(os.environ.get("PYTHONPATH", "").split(os.pathsep)):
        if extra and extra not in sys.path:
            sys.path.insert(1, extra)
    try:
        return _tests(directory) if mode == "tests" else _harness(kind, directory)
    except BaseException:  # the candidate's failure is the report, whatever it raised
        traceback.print_exc()
        return 1
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
