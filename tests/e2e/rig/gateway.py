"""A scripted stand-in for the gateway and for an OpenAI-compatible provider."""

import json
import re
import socket
import threading
import time
from collections import defaultdict, deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .authority import server_context
from .waiting import TIMEOUT, eventually

STEP = "main_loop"


@dataclass
class Reply:
    """One streamed answer of the model."""

    text: str = ""
    tool_calls: list = field(default_factory=list)  # (name, arguments as a dict or as raw text)
    reasoning: str = ""
    finish: str | None = None
    events: list = field(default_factory=list)  # sent first, such as {"_budget": {...}}
    piece: int = 16  # characters in a delta
    hold: threading.Event | None = None  # no headers until it is set
    pause: threading.Event | None = None  # the stream stays open after the deltas until it is set
    cut: bool = False  # the connection drops after the deltas

    def deltas(self):
        def pieces(text):
            return (text[at : at + self.piece] for at in range(0, len(text), self.piece))

        yield from ({"reasoning_content": piece} for piece in pieces(self.reasoning))
        yield from ({"content": piece} for piece in pieces(self.text))
        for index, (name, arguments) in enumerate(self.tool_calls):
            yield {"tool_calls": [{"index": index, "id": f"call_{index}", "function": {"name": name}}]}
            for piece in pieces(arguments if isinstance(arguments, str) else json.dumps(arguments)):
                yield {"tool_calls": [{"index": index, "function": {"arguments": piece}}]}

    def send(self, connection):
        def event(data):
            connection.chunk(f"data: {json.dumps(data, ensure_ascii=False)}\n\n".encode())

        if self.hold:
            self.hold.wait(TIMEOUT)
        connection.begin(200, {"Content-Type": "text/event-stream"})
        for data in self.events:
            event(data)
        for delta in self.deltas():
            event({"choices": [{"delta": delta}]})
        if self.pause:
            self.pause.wait(TIMEOUT)
        if not self.cut:
            finish = self.finish or ("tool_calls" if self.tool_calls else "stop")
            event({"choices": [{"delta": {}, "finish_reason": finish}]})
        connection.end(self.cut, last=b"" if self.cut else b"data: [DONE]\n\n")


@dataclass
class Raw:
    """Any response: `body` is JSON data, text, or a tuple of byte chunks."""

    body: object = ""
    status: int = 200
    headers: dict = field(default_factory=dict)
    cut: bool = False

    def send(self, connection):
        connection.begin(self.status, self.headers)
        if isinstance(self.body, tuple):
            for chunk in self.body:
                connection.chunk(chunk)
        else:
            connection.chunk((self.body if isinstance(self.body, str) else json.dumps(self.body)).encode())
        connection.end(self.cut)


@dataclass
class Until:
    """Answers with `step` again and again until `done` holds for the tool results the model has read so far; then
    the script goes on with the same request. A model that waits for what it expects, not for a length of time."""

    done: object  # (list of result texts) -> bool
    step: Reply
    most: int = 100


def until_shown(step, *texts):
    """An `Until` that answers with `step` (a terminal's wait or read) until the results since the call before it
    show the texts, in their order, as a terminal shows them (escapes dropped, whitespace run together), leaving
    out the live state that rides on the newest result."""
    since = []

    def done(results):
        if not since:
            since.append(len(results) - 1)  # the first time, the newest result is that of the call before
        text = re.sub(r"<harness_state>.*?</harness_state>", "", "".join(results[since[0] :]), flags=re.S)
        shown = " ".join(re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).split())
        at = 0
        for text in texts:
            if (at := shown.find(text, at)) < 0:
                return False
            at += len(text)
        return True

    return Until(done, step)


def say(text, **options):
    return Reply(text=text, **options)


def call(tool, /, **arguments):
    return Reply(tool_calls=[(tool, arguments)])


def calls(*replies, **options):
    """Several `call`s in one reply."""
    return Reply(tool_calls=[each for reply in replies for each in reply.tool_calls], **options)


def fail(status, body="", **headers):
    return Raw(body, status, {name.replace("_", "-"): value for name, value in headers.items()})


@dataclass
class Request:
    method: str
    path: str
    headers: object
    body: object

    @property
    def kind(self):
        """The `taskKind` of a chat request. A provider is not told it, so there a step is whatever offers tools."""
        if self.path == "/api/chat/stream":
            return self.body.get("taskKind", "")
        if self.path.endswith("/chat/completions"):
            return STEP if "tools" in self.body else ""
        return None

    @property
    def messages(self):
        return self.body.get("messages", [])

    @property
    def tools(self):
        return [tool["function"]["name"] for tool in self.body.get("tools", [])]

    @property
    def results(self):
        """The texts of the tool results in the thread."""
        return [message["content"] for message in self.messages if message["role"] == "tool"]

    @property
    def text(self):
        """All that the model would read, tool schemas aside."""
        messages = self.messages or [*self.body.get("history", []), {"content": self.body.get("message")}]
        return "\n".join([self.body.get("systemPrompt", ""), *(str(each.get("content") or "") for each in messages)])

    @property
    def workflow_agent(self):
        """The workflow agent whose request it is, by its first team manifest; None for the caller's own."""
        found = WORKFLOW_AGENT.search(self.text)
        return found[1] if found else None

    def faults(self):
        """What a strict provider would refuse."""
        yield from (f"invalid tool name {name!r}" for name in self.tools if not TOOL_NAME.fullmatch(name))
        if len(set(self.tools)) != len(self.tools):
            yield "a tool is offered twice"
        waiting = []
        for message in [*self.messages, {"role": "end"}]:
            if message["role"] != "tool":
                yield from (f"call {each} has no result" for each in waiting)
                waiting = [each["id"] for each in message.get("tool_calls") or []]
            elif message.get("tool_call_id") in waiting:
                waiting.remove(message["tool_call_id"])
            else:
                yield f"result {message.get('tool_call_id')} follows no call"
        if self.path.endswith("/chat/completions"):
            yield from completion_faults(self.body)


TOOL_NAME = re.compile(r"[a-zA-Z0-9_-]{1,64}")
WORKFLOW_AGENT = re.compile(r"You are #([^#]+)#")
REQUEST_KEYS = {
    "model", "messages", "stream", "stream_options", "max_tokens", "max_completion_tokens", "temperature", "top_p",
    "tools", "tool_choice", "parallel_tool_calls", "reasoning_effort", "stop", "seed", "n", "user",
}  # fmt: skip
MESSAGE_KEYS = {
    "system": {"role", "content", "name"},
    "user": {"role", "content", "name"},
    "assistant": {"role", "content", "name", "tool_calls"},
    "tool": {"role", "content", "tool_call_id"},
}


def schema_faults(schema, where):
    """What a provider that checks tool parameters as JSON Schema refuses."""
    if isinstance(schema, list):
        for each in schema:
            yield from schema_faults(each, where)
    elif isinstance(schema, dict):
        types = schema.get("type") if isinstance(schema.get("type"), list) else [schema.get("type")]
        if "array" in types and "items" not in schema:
            yield f"{where}: array schema missing items"
        for key, value in schema.items():
            if key in ("properties", "$defs", "definitions") and isinstance(value, dict):
                for name, each in value.items():
                    yield from schema_faults(each, f"{where}.{name}")
            elif key != "enum":
                yield from schema_faults(value, where)


def completion_faults(body):
    """What a strict chat-completions server refuses in a request body."""
    yield from (f"unknown request key {key!r}" for key in body if key not in REQUEST_KEYS)
    if not isinstance(body.get("model"), str) or not body["model"]:
        yield "no model"
    if body.get("stream") is not True:
        yield "not streamed"
    for key in ("max_tokens", "max_completion_tokens"):
        if key in body and (not isinstance(body[key], int) or body[key] < 1):
            yield f"{key} is {body[key]!r}"
    if "tool_choice" in body and "tools" not in body:
        yield "tool_choice without tools"
    for tool in body.get("tools", []):
        function = tool.get("function", {})
        if tool.get("type") != "function" or set(function) - {"name", "description", "parameters", "strict"}:
            yield f"malformed tool {tool!r:.80}"
        if function.get("parameters", {}).get("type") != "object":
            yield f"tool {function.get('name')} takes no object"
        yield from schema_faults(function.get("parameters"), f"tool {function.get('name')}")
    for at, message in enumerate(body.get("messages") or [None]):
        role = message.get("role") if isinstance(message, dict) else None
        if role not in MESSAGE_KEYS:
            yield f"message {at} has role {role!r}"
            continue
        yield from (f"message {at} has key {key!r}" for key in message if key not in MESSAGE_KEYS[role])
        content = message.get("content")
        if role == "assistant" and content is None and not message.get("tool_calls"):
            yield f"message {at} is empty"
        elif role == "tool" and not isinstance(content, str):
            yield f"tool result {at} is not text"
        elif role != "assistant" and not isinstance(content, (str, list)):
            yield f"message {at} has content {content!r:.40}"
        if message.get("tool_calls") == []:
            yield f"message {at} has an empty list of calls"
        for each in message.get("tool_calls") or []:
            function = each.get("function", {})
            if set(each) != {"id", "type", "function"} or each["type"] != "function" or not each["id"]:
                yield f"malformed call {each!r:.80} in message {at}"
            if not TOOL_NAME.fullmatch(function.get("name", "")):
                yield f"call named {function.get('name')!r} in message {at}"
            arguments = function.get("arguments")
            if not isinstance(arguments, str):
                yield f"arguments of a call in message {at} are not a JSON text"


def sse(*events, end="\n", prefix="data: "):
    """A raw event stream, sent byte by byte: events are data or whole lines (a text, sent as it stands)."""
    text = "".join(
        (each if isinstance(each, str) else prefix + json.dumps(each, ensure_ascii=False)) + end + end
        for each in events
    )
    return Raw(tuple(bytes([byte]) for byte in text.encode()), headers={"Content-Type": "text/event-stream"})


class Connection(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def serve(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw  # the bytes of an upload
        request = Request(self.command, self.path, self.headers, body)
        self.server.gateway.answer(request).send(self)

    do_GET = do_POST = do_PUT = do_DELETE = serve

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass  # the program hung up, as it does when it is interrupted

    def begin(self, status, headers):
        self.send_response(status)
        for name, value in {**headers, "Transfer-Encoding": "chunked"}.items():
            self.send_header(name, value)
        self.end_headers()

    def chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def setup(self):
        super().setup()
        with self.server.gateway._lock:
            self.server.gateway.connections += 1

    def end(self, cut, last=b""):
        """Ends the body: the last chunk and the end in one write, or the end alone after the gateway's
        `end_pause`, as a server that writes the end apart does."""
        if cut:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        chunk = b"%x\r\n%s\r\n" % (len(last), last) if last else b""
        if pause := self.server.gateway.end_pause:
            self.wfile.write(chunk)
            time.sleep(pause)
            chunk = b""
        self.wfile.write(chunk + b"0\r\n\r\n")

    def log_message(self, *_):
        pass


class Server(ThreadingHTTPServer):
    request_queue_size = 64


class Gateway:
    """Answers from scripts. An answer is a Reply, a Raw, a text, or a function of the request that gives one."""

    def __init__(self, connection=Connection, tls=None):
        """`tls`: a server's SSLContext, to speak https with it."""
        self.requests = []
        self.faults = []
        self.connections = 0  # accepted so far
        self.end_pause = 0  # seconds between a body's last bytes and its end
        self._scripts = defaultdict(deque)
        # A critic without a verdict would be switched off, and say so, at a moment that no test can predict.
        self._defaults = {STEP: "Done.", "critic": '{"on_track": true}'}
        self._routes = {}
        self._lock = threading.Lock()
        self._server = Server(("127.0.0.1", 0), connection)
        self._server.gateway = self
        self.port = self._server.server_port
        self.url = f"http://127.0.0.1:{self.port}"
        self.server_names = []  # what each TLS client said it asked for
        if tls:
            tls.sni_callback = lambda _socket, name, _context: self.server_names.append(name)
            # Each connection's handshake is made on its own thread, at its first read.
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True, do_handshake_on_connect=False)
            self.url = f"https://127.0.0.1:{self.port}"
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()

    @classmethod
    def speaking(cls, scheme):
        """A stand-in that speaks http, or https with a certificate of the test authority."""
        return cls(tls=server_context() if scheme == "https" else None)

    def script(self, *answers, kind=STEP):
        """Queues answers to the agent's steps, or to the side calls of another `taskKind`."""
        self._scripts[kind].extend(answers)

    def always(self, answer, kind=STEP):
        """The answer once the script has run out. By default a step gets "Done." and most side calls nothing."""
        self._defaults[kind] = answer

    def route(self, path, answer):
        """Serves any other endpoint. Plain data is sent as JSON."""
        self._routes[path] = answer

    def of_kind(self, kind):
        return [request for request in list(self.requests) if request.kind == kind]

    @property
    def steps(self):
        return self.of_kind(STEP)

    def wait_for(self, count, kind=STEP):
        """Waits until that many requests of the kind have come, and returns the last of those."""
        eventually(lambda: len(self.of_kind(kind)) >= count, lambda: f"only {len(self.of_kind(kind))} {kind} requests")
        return self.of_kind(kind)[count - 1]

    def answer(self, request):
        with self._lock:
            self.requests.append(request)
            if request.kind is None:
                answer = self._routes.get(request.path.partition("?")[0], fail(404))
            else:
                self.faults.extend(request.faults())
                script = self._scripts[request.kind]
                answer = script.popleft() if script else self._defaults.get(request.kind, "")
                while isinstance(answer, Until):
                    if answer.most > 0 and not answer.done(request.results):
                        answer.most -= 1
                        script.appendleft(answer)
                        answer = answer.step
                    else:
                        answer = script.popleft() if script else self._defaults.get(request.kind, "")
        if callable(answer):
            answer = answer(request)
        if isinstance(answer, (Reply, Raw)):
            return answer
        return say(answer) if isinstance(answer, str) else Raw(answer)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
