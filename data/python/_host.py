"""The Python side of the embedded interpreter: calls into the program, errors, output and environment."""

import builtins
import io
import os
import sys
from collections.abc import MutableMapping
from importlib.machinery import SOURCE_SUFFIXES, FileFinder, SourceFileLoader

LIBRARY = os.path.dirname(__file__)
_dispatch = None


class ExitRequest(BaseException):
    """The program itself is leaving, through the user's code."""


def native(name, *arguments):
    """Calls a function that the program provides."""
    if _dispatch is None:
        raise RuntimeError(f"{name} is available only inside qorvane-cli")
    return _dispatch(name, *arguments)


def attach(dispatch, has_console):
    global _dispatch
    _dispatch = dispatch
    os.environ._data = os.environb._data = _Environment()
    os.putenv = _put_variable
    os.unsetenv = lambda name: native("environment.set", os.fsdecode(name), None)
    if has_console:
        sys.stdout = io.TextIOWrapper(_Console(), "utf-8", "replace", line_buffering=True)
    _note_forks()
    # Imported now, so that no file of the user's with one of these names can take their place.
    import context_router, policy, skills, tools  # noqa: E401, F401


def _forked(pid):
    """Tells the program of a child forked here, which is its own and no orphan it adopted."""
    if pid > 0:
        try:
            native("process.forked", pid)
        except Exception:
            pass
    return pid


def _note_forks():
    import subprocess

    fork_exec, fork, forkpty = subprocess._fork_exec, os.fork, os.forkpty
    subprocess._fork_exec = lambda *arguments: _forked(fork_exec(*arguments))
    os.fork = lambda: _forked(fork())

    def noted_forkpty():
        pid, descriptor = forkpty()
        return _forked(pid), descriptor

    os.forkpty = noted_forkpty
    for name in ("posix_spawn", "posix_spawnp"):
        spawn = getattr(os, name)
        setattr(os, name, lambda *arguments, _spawn=spawn, **options: _forked(_spawn(*arguments, **options)))


def call(function, arguments):
    try:
        return function(*arguments)
    finally:
        try:
            sys.stdout.flush()
        except (AttributeError, OSError, ValueError):  # user code replaced or closed it
            pass


def is_sequence(value):
    return isinstance(value, (list, tuple))


def exception_of(kind, message):
    """The exception that stands for one of the program's errors."""
    known = getattr(builtins, kind, None)
    return (known if isinstance(known, type) else type(kind, (RuntimeError,), {}))(message)


def describe(error, frames):
    """The error's kind, its message and the last three frames of user code."""
    import traceback

    own = [frame for frame in traceback.extract_tb(frames) if not frame.filename.startswith((LIBRARY, "<frozen"))]
    return type(error).__name__, str(error), "".join(traceback.format_list(own[-3:]))


class _Console(io.BufferedIOBase):
    """Hands each chunk on as it comes. It keeps none: a Ctrl+C that lands once a chunk is out must not have the
    next flush print it again, as a buffered writer would, which keeps what a failed write was given."""

    def writable(self):
        return True

    def fileno(self):
        return 1

    def write(self, data):
        native("console.write", os.fsdecode(bytes(data)))
        return len(data)


def _put_variable(name, value):
    name, value = os.fsdecode(name), os.fsdecode(value)
    if not name or "=" in name or "\0" in name + value:
        raise ValueError("illegal environment variable")
    native("environment.set", name, value)


class _Environment(MutableMapping):
    """Stands in for the copy that `os.environ` keeps. Changes have already gone through `os.putenv`."""

    def __getitem__(self, name):
        value = native("environment.get", os.fsdecode(name))
        if value is None:
            raise KeyError(name)
        return os.fsencode(value)

    def __setitem__(self, name, value):
        pass

    def __delitem__(self, name):
        pass

    def __iter__(self):
        return map(os.fsencode, native("environment.names"))

    def __len__(self):
        return len(native("environment.names"))


class _ShippedSource(SourceFileLoader):
    """Compiles a module of the program's own folder from the source that the program vouched for and read, never
    from bytecode cached beside it, for which nothing vouches, nor from the file read again."""

    def get_code(self, fullname):
        path = self.get_filename(fullname)
        if _dispatch is None:
            return self.source_to_code(self.get_data(path), path)
        source = native("data.read", path)
        if source is None:
            raise ImportError(f"{fullname} could not be read as the program holds it", name=fullname, path=path)
        return self.source_to_code(source, path)


class _ShippedFinder(FileFinder):
    """Finds what the program's own folder holds, and has the program vouch for each file or folder before it is
    read: once the model has run something, a shipped file changed since is put back first, and a name added there
    is gone, so that the import goes on along the path. A folder's compiled modules are never loaded from it."""

    def __init__(self, path):
        super().__init__(path, (_ShippedSource, SOURCE_SUFFIXES))

    def find_spec(self, name, target=None):
        spec = super().find_spec(name, target)
        if spec is None or _dispatch is None:  # the interpreter's start, right after the folder was vouched for
            return spec
        native("data.vouch", spec.origin or spec.submodule_search_locations[0])
        self.invalidate_caches()
        return super().find_spec(name, target)


def _in_shipped_folder(entry):
    path = os.path.realpath(entry)
    return path == _SHIPPED or path.startswith(_SHIPPED + os.sep)


def _shipped_folder(entry):
    if not _in_shipped_folder(entry):
        raise ImportError("not the program's own folder")
    return _ShippedFinder(entry)


_SHIPPED = os.path.realpath(LIBRARY)
sys.path_hooks.insert(0, _shipped_folder)
for _entry in [entry for entry in sys.path_importer_cache if entry and _in_shipped_folder(entry)]:
    del sys.path_importer_cache[_entry]
