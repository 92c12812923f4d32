"""The context that an extension's `setup` receives, and the calling conventions of its handlers."""

import inspect
import sys
from functools import partial
from pathlib import Path
from types import SimpleNamespace

from _objects import console
from tools import Tool

CHAT_OPTIONS = ("lang", "history", "messages", "tools_enabled")


class BackendGateway:
    """Model calls on the user's account, without its credentials."""

    def __init__(self, chat):
        self._chat = chat

    def chat(self, message, system_prompt="", **options):
        return self._chat(message, system_prompt, {name: options[name] for name in CHAT_OPTIONS if name in options})


class TaskRunner:
    """Has a line carried out as if the user had typed it. Call it from a thread of the extension's own."""

    def __init__(self, run):
        self._run = run

    def run(self, text, conversation="", on_progress=None):
        return self._run(text, conversation, on_progress)


class ExtensionContext:
    def __init__(self, name, directory, cwd, has_console, operations):
        self.name = name
        self.directory = Path(directory)
        self.cwd = cwd
        self.console = console if has_console else None
        self.backend = BackendGateway(operations["chat"])
        self.tasks = TaskRunner(operations["task"])
        self.commands = SimpleNamespace(register=self.register_command)
        self.tools = SimpleNamespace(register=self.register_tool)
        self.loop = SimpleNamespace(register=self.register_loop)
        self._operations = operations

    def register_command(self, name, handler, description="", subcommands=None, arg_rules=None, file_arguments=None):
        rules = _rows(arg_rules, 3, "arg_rules entries are (subcommand, max_args, usage)")
        files = _rows(file_arguments, 2, "file_arguments entries are (subcommand, suffixes)")
        self._operations["command"](
            name,
            handler,
            description,
            list(subcommands or ()),
            [(word, int(most), str(usage)) for word, most, usage in rules],
            [(word, [suffixes] if isinstance(suffixes, str) else list(suffixes or ())) for word, suffixes in files],
        )

    def register_tool(self, tool, handler=None, spec=None):
        """Takes a `Tool`, or a name with a plain function, which gets the parameters as keyword arguments."""
        if isinstance(tool, Tool) and (handler is not None or spec is not None):
            raise TypeError("pass either a Tool or (name, handler, spec)")
        if isinstance(tool, str):
            if not callable(handler):
                raise TypeError("register_tool(name, handler, spec) needs a callable handler")
            spec = spec or {}
            schema = spec.get("parameters") or {"type": "object", "properties": {}}
            tool = Tool(tool, spec.get("description", ""), schema, partial(_call_plain_tool, handler))
        self._operations["tool"](tool)

    def register_skills(self, subdirectory="skills"):
        self._operations["skills"](subdirectory)

    def register_loop(self, handler):
        self._operations["loop"](handler)

    def on(self, event, handler):
        self._operations["on"](event, handler)


def _rows(entries, width, complaint):
    try:
        rows = [tuple(entry) for entry in entries or ()]
    except TypeError:
        raise ValueError(complaint) from None
    if any(len(row) != width for row in rows):
        raise ValueError(complaint)
    return rows


def _misfit(handler, /, *arguments, **keywords):
    """Why the arguments do not fit the handler; None when they do, or when that cannot be known."""
    try:
        signature = inspect.signature(handler)
    except (TypeError, ValueError):
        return None
    try:
        signature.bind(*arguments, **keywords)
    except TypeError as error:
        return str(error)
    return None


def _call_plain_tool(handler, params, ctx):
    if detail := _misfit(handler, **params):
        return {"ok": False, "error": f"invalid parameters: {detail}"}
    try:
        return {"ok": True, "result": handler(**params)}
    except (Exception, SystemExit) as error:
        return {"ok": False, "error": f"{type(error).__name__}: {error}"}


def call_command(handler, words, raw_line):
    if _misfit(handler, words, raw_line):
        return handler(words)
    try:
        return handler(words, raw_line)
    except TypeError as error:
        if error.__traceback__.tb_next:  # its own code raised this, so it has already run
            raise
    return handler(words)


def subcommands_at(level, words):
    for word in words:
        entry = next((entry for entry in level if str(entry[0]).casefold() == word.casefold()), ())
        below = entry[2] if len(entry) > 2 else ()
        level = (below() if callable(below) else below) or ()
    return [entry[:2] for entry in level]


def run_cli(cli, arguments):
    """The exit status of a command-line entry, whether it returns it or leaves with it."""
    try:
        return int(cli(arguments) or 0)
    except SystemExit as request:
        if request.code is None or isinstance(request.code, int):
            return int(request.code or 0)
        print(request.code, file=sys.stderr)
        return 1
