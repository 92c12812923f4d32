"""An editor that drives --acp: every line of the program's standard output must be a frame."""

import json
import queue
import threading

from .waiting import TIMEOUT


class Editor:
    """Every line of the program's standard output must be a frame."""

    def __init__(self, process):
        self.process = process
        self.updates = []
        self._lines = queue.Queue()
        self._last_id = 0
        threading.Thread(target=lambda: [self._lines.put(line) for line in process.stdout], daemon=True).start()

    def send(self, **message):
        print(json.dumps({"jsonrpc": "2.0", **message}), file=self.process.stdin, flush=True)

    def receive(self):
        """The next frame that is no update."""
        while (frame := json.loads(self._lines.get(timeout=TIMEOUT))).get("method") == "session/update":
            self.updates.append(frame["params"]["update"])
        return frame

    def begin(self, method, **params):
        self._last_id += 1
        self.send(id=self._last_id, method=method, params=params)

    def ask(self, method, **params):
        self.begin(method, **params)
        return self.receive()

    def open(self, directory):
        return self.ask("session/new", cwd=str(directory), mcpServers=[])["result"]["sessionId"]

    def begin_prompt(self, session, text="go on"):
        self.begin("session/prompt", sessionId=session, prompt=[{"type": "text", "text": text}])

    def prompt(self, session, text="go on"):
        self.begin_prompt(session, text)
        return self.receive()

    def choose(self, request, option):
        self.send(id=request["id"], result={"outcome": {"outcome": "selected", "optionId": option}})
        return self.receive()

    def cancel(self, session):
        self.send(method="session/cancel", params={"sessionId": session})

    def of_kind(self, kind):
        return [update for update in self.updates if update["sessionUpdate"] == kind]
