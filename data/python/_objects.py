"""The program's console, sessions and records as user code sees them, and the contexts of the project files."""

import copy
import sys
from collections.abc import MutableMapping
from functools import partial
from types import SimpleNamespace

from _host import native


class Console:
    def print(self, *objects, sep=" ", end="\n", style=None, markup=True, **_ignored):
        """Prints markup such as "[green]done[/green]"."""
        sys.stdout.flush()
        text = sep.join(map(str, objects)) + end
        native("console.print", text.removesuffix("\n"), markup is not False, style, text.endswith("\n"))

    def rule(self):
        native("console.rule")

    def clear(self):
        native("console.clear")

    @property
    def width(self):
        return native("console.width")


console = Console()


class Session:
    """A process on a terminal of its own."""

    def __init__(self, handle):
        self.handle = handle

    command = property(lambda self: self._call("command"))
    full_output = property(lambda self: self._call("full_output"))
    raw_output = property(lambda self: self._call("raw_output"))
    returncode = property(lambda self: self._call("returncode"))

    def send_keys(self, text):
        self._call("send_keys", text)

    def read_output(self, timeout=0.1):
        return self._call("read_output", timeout)

    def is_alive(self):
        return self.handle is not None and self._call("is_alive")

    def close(self):
        if self.handle is not None:
            self._call("close")

    def _call(self, operation, *arguments):
        if self.handle is None:
            raise RuntimeError("the session has not been started")
        return native(f"session.{operation}", self.handle, *arguments)


class SubTerminalSession(Session):
    """A command in a tmux window, or on a background terminal outside tmux."""

    def __init__(self, command, *, use_tmux=None):
        super().__init__(None)
        self._launch = (command, use_tmux)

    def start(self):
        if self.handle is None:
            self.handle = native("session.start", *self._launch)


class State(MutableMapping):
    """An agent's state. Assignments reach it at once; changes inside a member reach it in `write_back`."""

    def __init__(self, handle):
        self._handle = handle
        self._lent = {}  # key: the member as handed out, and as it was then

    def __getitem__(self, key):
        if key in self._lent:
            return self._lent[key][0]
        if not native("state.has", self._handle, key):
            raise KeyError(key)
        return self._lend(key, native("state.get", self._handle, key))

    def __setitem__(self, key, value):
        native("state.set", self._handle, key, value)
        self._lent.pop(key, None)
        self._lend(key, value)

    def __delitem__(self, key):
        self._lent.pop(key, None)
        native("state.erase", self._handle, key)

    def __iter__(self):
        return iter(native("state.keys", self._handle))

    def __len__(self):
        return len(native("state.keys", self._handle))

    def _lend(self, key, value):
        if isinstance(value, (list, dict)):
            self._lent[key] = (value, copy.deepcopy(value))
        return value

    def write_back(self):
        lent, self._lent = self._lent, {}
        for key, (value, original) in lent.items():
            if value != original:
                native("state.set", self._handle, key, value)


def _terminal(fields):
    return fields and SimpleNamespace(**{**fields, "session": fields["session"] and Session(fields["session"])})


def _agent(fields):
    return fields and SimpleNamespace(**{**fields, "state": State(fields["state"])})


def _register_terminal(session, command, depth=0, name=None, parent_terminal=None):
    if session is not None and session.handle is None:
        raise RuntimeError("the session has not been started")
    return native("terminal.register", session, command, depth, name, parent_terminal)


def _write_file(path, text, mode="w"):
    with open(path, mode, encoding="utf-8") as file:
        file.write(text)


_OPERATIONS = {
    "get_terminal": lambda name: _terminal(native("terminal.get", name)),
    "get_all_terminals": lambda: list(map(_terminal, native("terminal.all"))),
    "register_terminal": _register_terminal,
    "unregister_terminal": partial(native, "terminal.unregister"),
    "get_agent": lambda agent_id: _agent(native("agent.get", agent_id)),
    "get_all_agents": lambda: list(map(_agent, native("agent.all"))),
    "get_current_agent": lambda: _agent(native("agent.current")),
    "station_agent": partial(native, "agent.station"),
    "unstation_agent": partial(native, "agent.unstation"),
    "get_config": partial(native, "config.get"),
    "set_config": partial(native, "config.set"),
    "list_config": partial(native, "config.list"),
    "reset_config": partial(native, "config.reset"),
}


def command_context(fields):
    """The `ctx` of a project's `handle_extra_command`."""
    return {
        "session": {},
        **fields,
        "agent_registry": None,
        "console": console,
        **_OPERATIONS,
        "rename_terminal": partial(native, "terminal.rename"),
        "SubTerminalSession": SubTerminalSession,
    }


def loop_context(deps, debug_entry, fields):
    """The `ctx` of a project's `handle_loop_command`."""
    return {
        "deps": SimpleNamespace(
            **deps,
            console=console,
            write_file=_write_file,
            append_file=lambda path, text: _write_file(path, f"\n{text}\n", "a"),
        ),
        "debug_entry": SimpleNamespace(**debug_entry),
        **fields,
        **_OPERATIONS,
        "close_all_terminals": partial(native, "terminal.close_all"),
        "switch_to_agent": partial(native, "agent.switch"),
    }
