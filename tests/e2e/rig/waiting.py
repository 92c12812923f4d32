import time
from pathlib import Path

TIMEOUT = 30  # only a failing test ever waits this long


def eventually(condition, describe=lambda: "the condition never held", timeout=TIMEOUT):
    """Waits until `condition()` is true and returns its value."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        assert time.monotonic() < deadline, describe()
        time.sleep(0.01)
    return value


def first_match(root, pattern):
    """The first path under `root` that matches `pattern`, or None; a folder renamed away during the walk (the
    program stages its trees beside their place) counts as not found yet, so that `eventually` walks again."""
    try:
        return next(root.rglob(pattern), None)
    except FileNotFoundError:
        return None


def is_running(pid):
    """Whether the process exists and is not a zombie."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def sleeping(root):
    """The `sleep` processes started in the run under `root`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "cmdline").read_bytes().startswith(b"sleep\0"):
                if str(root).encode() in (entry / "environ").read_bytes() and is_running(int(entry.name)):
                    found.append(int(entry.name))
        except OSError:
            pass
    return found
