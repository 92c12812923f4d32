"""Runs approved source. Inside a loaded module's directory the disk is never asked for code."""

import os
import sys
from importlib.machinery import ModuleSpec
from types import ModuleType

# Approvals do not cover these. Code that puts one on the search path gets the ordinary importer there.
ENVIRONMENTS = {".venv", "venv"}

_directories = {}  # by the name of the module that was loaded from each


def _execute(file, source, namespace):
    exec(compile(os.fsencode(source), file, "exec", dont_inherit=True), namespace)


class _Directory:
    """A module's directory as it was approved, and the loader of all that comes from it."""

    def __init__(self, root, sources):
        self.root = root
        self.sources = sources

    def covers(self, path):
        inside = path == self.root or path.startswith(self.root + os.sep)
        return inside and ENVIRONMENTS.isdisjoint(path[len(self.root) :].split(os.sep))

    def spec(self, name, file, package=None):
        spec = ModuleSpec(name, self, origin=file)
        spec.has_location = True
        spec.submodule_search_locations = [package] if package else None
        return spec

    def find(self, name, parent):
        path = os.path.join(parent, name.rpartition(".")[2])
        if (file := os.path.join(path, "__init__.py")) in self.sources:
            return self.spec(name, file, path)
        if (file := path + ".py") in self.sources:
            return self.spec(name, file)
        if not any(file.startswith(path + os.sep) for file in self.sources):
            return None
        namespace = ModuleSpec(name, None)
        namespace.submodule_search_locations = [path]
        return namespace

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        _execute(module.__file__, self.sources[module.__file__], vars(module))


class _Finder:
    """Serves one entry of a search path, in place of the importer that reads files."""

    def __init__(self, entry):
        for directory in reversed(list(_directories.values())):
            for self.path in (os.path.abspath(entry), os.path.realpath(entry)):
                if directory.covers(self.path):
                    self.directory = directory
                    return
        raise ImportError("not the directory of a loaded module")

    def find_spec(self, name, target=None):
        return self.directory.find(name, self.path)


sys.path_hooks.insert(0, _Finder)


def run_source(source):
    file, text = source
    module = ModuleType(os.path.splitext(os.path.basename(file))[0])
    module.__file__ = file
    _execute(file, text, vars(module))
    return module


def _set_namesakes_aside(directory):
    """Takes out of the module table, and returns, the modules of other directories that would hide this one's."""
    return {
        key: sys.modules.pop(key)
        for key, module in list(sys.modules.items())
        if isinstance(getattr(module, "__loader__", None), _Directory)
        and directory.find(key.partition(".")[0], directory.root)
    }


def load_module(name, entry, sources, on_search_path):
    from importlib.util import module_from_spec

    discard_module(name)
    root = os.path.realpath(os.path.dirname(entry[0]))
    file = os.path.join(root, os.path.basename(entry[0]))
    directory = _directories[name] = _Directory(root, {**sources, file: entry[1]})
    sys.path_importer_cache.clear()
    module = sys.modules[name] = module_from_spec(directory.spec(name, file, root))
    namesakes = _set_namesakes_aside(directory)
    if on_search_path:
        sys.path.insert(0, root)
    try:
        directory.exec_module(module)
    except BaseException:
        discard_module(name)
        raise
    finally:
        sys.modules.update(namesakes)
        if on_search_path and root in sys.path:
            sys.path.remove(root)
    return module


def discard_module(name):
    directory = _directories.pop(name, None)
    if directory is None:
        return
    for key, module in list(sys.modules.items()):
        if key == name or key.startswith(name + ".") or getattr(module, "__loader__", None) is directory:
            del sys.modules[key]
    # An entry that the module added would now lead to the files on disk.
    sys.path[:] = [entry for entry in sys.path if not directory.covers(os.path.realpath(entry))]
    sys.path_importer_cache.clear()
