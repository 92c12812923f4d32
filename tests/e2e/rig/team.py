"""Scripted models for a parent and its children in one run."""

import re
from collections import defaultdict, deque


class Team:
    """A script for each agent, picked by the `<<name>>` tag in its task."""

    def __init__(self, gateway):
        self.seen = defaultdict(list)
        self._scripts = defaultdict(deque)
        gateway.always(self._answer)

    def script(self, **scripts):
        for name, answers in scripts.items():
            self._scripts[name].extend(answers)

    def _answer(self, request):
        task = next(message["content"] for message in request.messages if message["role"] == "user")
        name = re.findall(r"<<(\w+)>>", task)[-1]
        self.seen[name].append(request)
        answer = self._scripts[name].popleft() if self._scripts[name] else f"{name} is finished."
        return answer(request) if callable(answer) else answer

    def result(self, name, index=-1):
        return self.seen[name][-1].results[index]
