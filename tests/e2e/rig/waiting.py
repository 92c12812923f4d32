import time
from pathlib import Path

TIMEOUT = 30  # only a failing test ever waits this long


def eventually(condition, describe=lambda: "the condition never held", timeout=TIMEOUT):
    """Waits until `condition()` is true and returns its value; `describe` says what never held, as text or as a
    function that tells it at the moment of failure."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        assert time.monotonic() < deadline, describe() if callable(describe) else describe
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


def started_under(root, matches):
    """The live processes started in the run under `root` (by their environment, which names its home) whose
    arguments, as bytes apart by NULs, satisfy `matches`: the same test on another worker or in another run on
    this machine starts its own."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and matches((entry / "cmdline").read_bytes()):
                if str(root).encode() in (entry / "environ").read_bytes() and is_running(int(entry.name)):
                    found.append(int(entry.name))
        except OSError:
            pass
    return found


def sleeping(root):
    """The `sleep` processes started in the run under `root`."""
    return started_under(root, lambda arguments: arguments.startswith(b"sleep\0"))


def running(root, command):
    """The processes started in the run under `root` whose arguments are `command`'s words."""
    words = b"\0".join(word.encode() for word in command.split()) + b"\0"
    return started_under(root, lambda arguments: arguments == words)
