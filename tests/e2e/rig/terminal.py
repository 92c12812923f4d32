"""A program on a pseudo-terminal, seen through a screen emulator."""

import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

import pyte

from .waiting import TIMEOUT, eventually

KEYS = {
    "enter": "\r", "esc": "\x1b", "tab": "\t", "shift+tab": "\x1b[Z", "backspace": "\x7f", "space": " ",
    "up": "\x1b[A", "down": "\x1b[B", "right": "\x1b[C", "left": "\x1b[D", "home": "\x1b[H", "end": "\x1b[F",
    "delete": "\x1b[3~", "pageup": "\x1b[5~", "pagedown": "\x1b[6~",
}  # fmt: skip
ALTERNATE_SCREEN = 1049
BRACKETED_PASTE = 2004
PROMPT = "│ › "
TOOLBAR = re.compile(r"↑\S+ ↓\S+")


TYPIST = """
import os, sys, time
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except OSError:
    pass  # without the right to it, at the usual priority
fd, pace = int(sys.argv[1]), float(sys.argv[2])
for key in sys.argv[3]:
    os.write(fd, key.encode())
    time.sleep(pace)
"""

# Reads the terminal in a process of its own and answers the colour query at once, as a terminal does: an answer
# from the test's own threads waits for the interpreter, which a loaded machine can hold past the program's patience.
# It says when it reads, and only then does the program start: a terminal is there before the program it runs.
RELAY = """
import os, sys
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except OSError:
    pass  # without the right to it, at the usual priority
master, out, ready, background = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.write(ready, b"r")
os.close(ready)
answer = f"\\x1b]11;rgb:{background}\\x1b\\\\".encode()
tail = b""
while True:
    try:
        data = os.read(master, 65536)
    except OSError:
        break  # the terminal's last program has closed it
    if not data:
        break
    if background and b"\\x1b]11;?" in tail + data:
        os.write(master, answer)
    tail = data[-5:]
    view = memoryview(data)
    while view:
        view = view[os.write(out, view) :]
"""


def key_text(name):
    if name.startswith("ctrl+"):
        return chr(ord(name[5:].upper()) & 0x1F)
    if name.startswith("alt+"):
        return "\x1b" + key_text(name[4:])
    return KEYS.get(name, name)


class Erased(pyte.screens.Char):
    """A cell that an erase painted: a terminal that is narrowed does not fold it onto a row of its own."""


class Screen(pyte.Screen):
    """Adds scrollback, the alternate screen, and rows that fold as a terminal's do when it is narrowed."""

    def __init__(self, columns, rows):
        self.scrollback = []
        self.private_modes = set()
        self.readers_opened = 0  # each prompt and dialog turns bracketed paste on
        self._main = None
        super().__init__(columns, rows)

    def row(self, y):
        return "".join(self.buffer[y][x].data for x in range(self.columns)).rstrip()

    def index(self):
        if self.cursor.y == self.lines - 1 and self._main is None:
            self.scrollback.append(self.row(0))
        super().index()

    def erase_characters(self, count=None):
        super().erase_characters(count)
        self._mark_erased([self.cursor.y])

    def erase_in_line(self, how=0, private=False):
        super().erase_in_line(how, private)
        self._mark_erased([self.cursor.y])

    def erase_in_display(self, how=0, private=False):
        super().erase_in_display(how, private)
        self._mark_erased(range(self.lines))

    def _mark_erased(self, rows):
        for y in rows:
            line = self.buffer[y]
            for x, cell in line.items():
                if cell is self.cursor.attrs:
                    line[x] = Erased(*cell)

    def resize(self, lines=None, columns=None):
        if columns and columns < self.columns and self._main is None:
            self._fold(columns)
        super().resize(lines, columns)

    def _fold(self, columns):
        """What was written past the new width moves onto rows of its own, as on a terminal that reflows."""
        rows, cursor_row = [], 0
        for y in range(self.lines):
            line = self.buffer[y]
            written = max((x + 1 for x, cell in line.items() if not isinstance(cell, Erased)), default=0)
            if y == self.cursor.y:
                cursor_row = len(rows) + min(self.cursor.x, max(written - 1, 0)) // columns
            for start in range(0, max(written, 1), columns):
                rows.append({x - start: cell for x, cell in line.items() if start <= x < start + columns})
        surplus = max(0, len(rows) - self.lines, cursor_row - self.lines + 1)
        self.scrollback.extend("".join(row.get(x, self.default_char).data for x in range(columns)).rstrip()
                               for row in rows[:surplus])  # fmt: skip
        self.buffer.clear()
        for y, row in enumerate(rows[surplus : surplus + self.lines]):
            self.buffer[y].update(row)
        self.cursor.y = cursor_row - surplus
        self.cursor.x = min(self.cursor.x % columns if self.cursor.x >= columns else self.cursor.x, columns - 1)

    def set_mode(self, *modes, private=False):
        if private and ALTERNATE_SCREEN in modes and self._main is None:
            self._main = (dict(self.buffer), self.cursor.x, self.cursor.y)
            self.buffer.clear()
        self.readers_opened += private and BRACKETED_PASTE in modes
        self.private_modes.update(modes if private else ())
        super().set_mode(*modes, private=private)

    def reset_mode(self, *modes, private=False):
        if private and ALTERNATE_SCREEN in modes and self._main is not None:
            (rows, self.cursor.x, self.cursor.y), self._main = self._main, None
            self.buffer.clear()
            self.buffer.update(rows)
        self.private_modes.difference_update(modes if private else ())
        super().reset_mode(*modes, private=private)


class Terminal:
    """`background` is the answer to the colour query; with None the terminal answers no query at all."""

    def __init__(self, argv, env, cwd, columns=120, rows=40, background="0000/0000/0000"):
        self.output = b""
        self.emulator = Screen(columns, rows)
        self._background = background
        self._last_reader_ended = 0
        self._in_status_slot = False
        self._stream = pyte.ByteStream(self.emulator)
        self._lock = threading.Lock()
        self._master, slave = os.openpty()
        self._slave_name = os.ttyname(slave)
        self.emulator.write_process_input = self.type if background else lambda _: None
        self._set_size(columns, rows)
        self.initial_modes = self.modes
        self._from_relay, to_test = os.pipe()
        relay_ready, ready = os.pipe()
        self._relay = subprocess.Popen(
            [sys.executable, "-c", RELAY, str(self._master), str(to_test), str(ready), background or ""],
            pass_fds=[self._master, to_test, ready],
        )
        os.close(to_test)
        os.close(ready)
        started = select.select([relay_ready], [], [], TIMEOUT)[0] and os.read(relay_ready, 1) == b"r"
        os.close(relay_ready)
        assert started, "the terminal's relay did not start"
        self.process = self._spawn(argv, env, cwd, slave)
        os.close(slave)
        self._hung_up = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @staticmethod
    def _spawn(argv, env, cwd, slave):
        argv = ["setsid", "--ctty", *map(str, argv)]
        return subprocess.Popen(argv, env=env, cwd=cwd, stdin=slave, stdout=slave, stderr=slave)

    def hold(self):
        """Keeps the terminal open past the end of its program, as the shell that started it would."""
        self._held = os.open(self._slave_name, os.O_RDWR | os.O_NOCTTY)

    def start_again(self, argv, env, cwd):
        """Starts another program at the terminal that `hold` kept open, as that shell would."""
        self.process = self._spawn(argv, env, cwd, self._held)
        os.close(self._held)

    def _read(self):
        while not self._hung_up.is_set():
            if not select.select([self._from_relay], [], [], 0.05)[0]:
                continue
            data = os.read(self._from_relay, 65536)
            if not data:
                return  # the relay has ended: the terminal was closed
            with self._lock:
                self.output += data
                self._stream.feed(data)

    def _set_size(self, columns, rows):
        fcntl.ioctl(self._master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    @property
    def modes(self):
        return termios.tcgetattr(self._master)

    @property
    def lines(self):
        with self._lock:
            return [self.emulator.row(y) for y in range(self.emulator.lines)]

    @property
    def screen(self):
        return "\n".join(self.lines).rstrip()

    @property
    def text(self):
        """The scrollback and the screen."""
        with self._lock:
            return "\n".join([*self.emulator.scrollback, *map(self.emulator.row, range(self.emulator.lines))]).rstrip()

    @property
    def cursor(self):
        """(column, row)"""
        with self._lock:
            return self.emulator.cursor.x, self.emulator.cursor.y

    def type(self, text):
        data = text.encode()
        while data:
            data = data[os.write(self._master, data) :]

    def type_at_pace(self, text, pace):
        """Types a key at a time, `pace` seconds apart, as a person does. The typist is a process of its own, run
        ahead of other work where the system allows it: in this process the screen's reader holds the interpreter,
        and on a loaded machine a pause between two keys would stretch to what the program counts as a key alone."""
        subprocess.run([sys.executable, "-c", TYPIST, str(self._master), str(pace), text], pass_fds=[self._master], check=True)

    def press(self, *keys):
        """Keys by name ("enter", "ctrl+c", "alt+p", "up") or as themselves ("y")."""
        for key in keys:
            if key == "ctrl+c" or (key == "enter" and not self._in_status_slot):
                self._end_reader()
            if key in ("enter", "esc", "ctrl+c") or re.fullmatch(r"alt\+[1-9]", key):
                self._in_status_slot = key.startswith("alt+")
            self.type(key_text(key))

    def answer(self, key):
        """Presses a key in a dialog that has just opened, as a person who has read it: once its guard against
        type-ahead has passed, and apart from any key before it, so that it is no part of typing."""
        time.sleep(0.4)
        self.press(key)

    def type_answer(self, text):
        """Types into a dialog that has just opened (a filter, a list), once its guard against type-ahead has passed."""
        time.sleep(0.3)
        self.type(text)

    def answer_line(self, text):
        """Types a line in answer to a question that has just opened, then its Enter as a key of its own, as a person
        who has read it does: an Enter that comes with the keys before it is no answer."""
        self.type_answer(text)
        self.answer("enter")

    def _end_reader(self):
        """The prompt now on screen, if any, no longer counts for `wait_for_prompt`."""
        with self._lock:
            self._last_reader_ended = self.emulator.readers_opened

    def confirm(self, line, question, key="y"):
        """Enters a line and answers the question that it asks."""
        self.enter(line)
        self.wait_for(question)
        self.answer(key)

    def paste(self, text):
        self.type(f"\x1b[200~{text}\x1b[201~")

    def enter(self, line):
        self._end_reader()
        self.type(line + "\r")

    def resize(self, columns, rows):
        with self._lock:
            self.emulator.resize(rows, columns)
            self._set_size(columns, rows)

    def wait_until(self, condition, what="the condition"):
        return eventually(condition, lambda: f"waited in vain for {what}; the terminal shows:\n{self.text}")

    def wait_for(self, wanted, count=1):
        """Waits until a text or compiled pattern stands that often in the scrollback and the screen."""
        pattern = re.compile(re.escape(wanted)) if isinstance(wanted, str) else wanted
        self.wait_until(lambda: len(pattern.findall(self.text)) >= count, repr(wanted))

    def wait_for_prompt(self, text=""):
        """Waits for a prompt that holds `text` and that opened after the last Enter or Ctrl+C."""

        def at_prompt():
            with self._lock:
                screen = self.emulator
                if screen.row(screen.cursor.y) == "$":  # the plain prompt
                    return True
                return (
                    BRACKETED_PASTE in screen.private_modes
                    and screen.readers_opened > self._last_reader_ended
                    and "".join(screen.buffer[screen.cursor.y][x].data for x in range(screen.cursor.x)) == PROMPT + text
                    and any(TOOLBAR.search(screen.row(y)) for y in range(screen.cursor.y + 1, screen.lines))
                )

        self.wait_until(at_prompt, "the prompt")

    def converse(self, *lines):
        """Enters each line at a prompt of its own. Returns all that the terminal shows, unwrapped."""
        for line in lines:
            self.enter(line)
            self.wait_for_prompt()
        return " ".join(self.text.split())

    def wait_for_exit(self):
        """The exit status, once all output has been read."""
        self.wait_until(lambda: self.process.poll() is not None, "the program to end")
        self._reader.join(TIMEOUT)
        return self.process.returncode

    def hang_up(self):
        """Closes the terminal, as closing its window would."""
        if not self._hung_up.is_set():
            self._hung_up.set()
            # The relay holds the terminal open too: it ends first, so that closing ours closes the terminal.
            self._relay.kill()
            self._relay.wait()
            self._reader.join()
            os.close(self._from_relay)
            os.close(self._master)

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.hang_up()
