"""The built programs, run in a home and a project directory of their own."""

import json
import os
import subprocess
from pathlib import Path

from .terminal import Terminal
from .waiting import TIMEOUT

BIN = Path(os.environ.get("QORVANE_TEST_BIN", Path(__file__).parents[3] / "build/dev/bin"))
# A sanitizer's own bookkeeping (shadow memory, freed blocks held back) swamps what a program itself holds.
SANITIZED = BIN.parent.name in ("asan", "tsan")


class Program:
    def __init__(self, root, backend):
        self.root = root
        self.project = root / "project"
        self.home = root / "home/.qorvane"
        for directory in (self.project, self.home.parent, root / "tmp"):
            directory.mkdir()
        sanitizer_log = f"log_path={root}/sanitizer"
        suppressions = Path(__file__).parents[2] / "tsan.supp"
        self.env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": str(self.home.parent),
            "TMPDIR": str(root / "tmp"),
            "QORVANE_HOME": str(self.home),
            "QORVANE_BACKEND": backend,
            "QORVANE_TERMINAL_ID": "test",
            "SHELL": "/bin/bash",
            "TERM": "xterm-256color",
            "LANG": "C.UTF-8",
            "GIT_CONFIG_NOSYSTEM": "1",
            **{f"{name}_OPTIONS": sanitizer_log for name in ("ASAN", "UBSAN")},
            "TSAN_OPTIONS": f"{sanitizer_log}:suppressions={suppressions}",
        }
        # Given to every run as --config. The pause between steps would only slow the tests.
        self.config = {"loop_delay": 0}
        self._started = []

    def argv(self, *args):
        settings = [f"--config={key}={value}" for key, value in self.config.items()]
        return [str(BIN / "qorvane-cli"), *settings, *map(str, args)]

    def _environment(self, changes):
        """A change to None unsets the variable."""
        return {name: value for name, value in {**self.env, **(changes or {})}.items() if value is not None}

    def crashing(self, changes):
        """Environment changes for a run that is meant to crash: a sanitizer leaves the fault to the system, which
        ends the program as it would end a release build, and reports nothing."""
        untouched = ":handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"
        return {**{name: self.env[name] + untouched for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")},
                **changes}  # fmt: skip

    def run_tool(self, *argv, stdin="", env=None, cwd=None):
        """Runs any program to its end; the built ones are found by name."""
        program = BIN / argv[0] if (BIN / argv[0]).exists() else argv[0]
        return subprocess.run(
            [program, *argv[1:]], input=stdin, env=self._environment(env), cwd=cwd or self.project,
            capture_output=True, text=True, timeout=2 * TIMEOUT, start_new_session=True,
        )  # fmt: skip

    def run(self, *args, **options):
        """Runs qorvane-cli without a terminal."""
        return self.run_tool(*self.argv(*args), **options)

    def execute(self, task, *args, **options):
        return self.run("-e", task, *args, **options)

    def spawn(self, *args, env=None, cwd=None):
        """Starts qorvane-cli with a pipe on each standard stream."""
        pipe = subprocess.PIPE
        process = subprocess.Popen(
            self.argv(*args), env=self._environment(env), cwd=cwd or self.project,
            stdin=pipe, stdout=pipe, stderr=pipe, text=True, start_new_session=True,
        )  # fmt: skip
        self._started.append(lambda: (process.kill(), process.wait()))
        return process

    def start(self, *args, env=None, cwd=None, **terminal_options):
        """Starts qorvane-cli on a terminal."""
        terminal = Terminal(self.argv(*args), self._environment(env), cwd or self.project, **terminal_options)
        self._started.append(terminal.close)
        return terminal

    def repl(self, *args, **options):
        """As `start`, and waits for the first prompt."""
        terminal = self.start(*args, **options)
        terminal.wait_for_prompt()
        return terminal

    def git(self, *args):
        done = self.run_tool("git", "-c", "user.name=Test", "-c", "user.email=test@example.com", *args)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def commit_all(self):
        """Makes the project a repository with everything in it committed."""
        self.git("init", "-q")
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", "start")

    def write_home(self, name, content):
        """Writes an owner-only file under the program's home: text as it is, other data as JSON."""
        path = self.home / name
        path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        path.write_text(content if isinstance(content, str) else json.dumps(content))
        path.chmod(0o600)
        return path

    def journal(self):
        return [json.loads(line) for line in (self.project / ".qorvane/events.jsonl").read_text().splitlines()]

    def journal_end(self):
        """The journal's last record, which a run that has ended leaves as its end; else what came last, shown."""
        records = self.journal()
        assert records and records[-1]["type"] == "turn_ended", records[-4:]
        return records[-1]

    def close(self):
        for stop in self._started:
            stop()
        reports = [path.read_text() for path in self.root.glob("sanitizer.*")]
        assert not reports, reports[0]
