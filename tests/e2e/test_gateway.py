"""The road to a model: the chat stream, direct routes and the usage ledger."""

import json
import signal
import socket
import threading

import pytest
from rig import Gateway, Raw, call, fail, say, sse



@pytest.fixture(params=["http", "https"])
def scheme(request):
    """Every case runs over plain HTTP and over TLS with the test authority."""
    return request.param


@pytest.fixture
def provider(cli, scheme):
    """An OpenAI-compatible provider, selected as the direct route "own"."""
    server = Gateway.speaking(scheme)
    route = {"baseUrl": f"{server.url}/v1", "model": "local-model", "auth": "stored"}
    cli.write_home("model_providers.json", {"version": 1, "providers": {"own": route}})
    cli.write_home("model_keys.json", {"own": "route-key"})
    cli.env["QORVANE_MODEL_ROUTE"] = "own"
    yield server
    server.close()
    assert not server.faults


def test_custom_backend_gets_its_own_token_and_the_call_is_recorded(cli, gateway):
    gateway.script(say("Hello.", events=[{"_billing": {"promptTokens": 11, "completionTokens": 2}}]))
    env = {"QORVANE_BACKEND": None, "QORVANE_CUSTOM_BACKEND_TOKEN": "theirs"}
    assert "Hello." in cli.execute("hi", "--backend", gateway.url, env=env).stdout

    request = gateway.steps[0]
    assert list(request.body)[:4] == ["message", "history", "currentPath", "systemPrompt"]
    assert request.headers["Authorization"] == "Bearer theirs"
    assert "Cookie" not in request.headers
    (ledger,) = cli.home.glob("usage/*.jsonl")
    record = json.loads(ledger.read_text().splitlines()[0])
    assert (record["in"], record["out"], record["backend"], record["estimated"]) == (11, 2, "local", False)


def test_rate_limit_is_announced_and_retried(cli, gateway):
    gateway.script(fail(429, Retry_After="0"), "Through.")
    done = cli.execute("hi")
    assert "Backend is rate-limiting (429)" in done.stdout
    assert "Through." in done.stdout


def test_interrupt_while_headers_are_withheld_ends_the_run(cli, gateway):
    release = threading.Event()
    gateway.script(say("Too late.", hold=release))
    process = cli.spawn("-e", "hi")
    gateway.wait_for(1)
    process.send_signal(signal.SIGINT)
    output, _ = process.communicate(timeout=5)
    release.set()
    assert process.returncode != 0
    assert "Too late." not in output


def test_scrambled_and_sloppy_tool_call_runs_as_meant(cli, gateway, project):
    def fragment(index, **function):
        delta = {"tool_calls": [{"index": index, "function": function}]}
        return f"data: {json.dumps({'choices': [{'delta': delta}]}, ensure_ascii=False)}\n\n"

    stream = (
        fragment(1, name="write", arguments='{"path": "b.txt", "content": "é\n[1,')
        + fragment(0, name="write", arguments='{"path": "a.txt", "content": "first"}')
        + fragment(1, arguments=']",}')
    )
    gateway.script(Raw(tuple(bytes([byte]) for byte in stream.encode())))
    cli.execute("write them")
    assert (project / "a.txt").read_text() == "first"
    assert (project / "b.txt").read_text() == "é\n[1,]"


def test_cut_stream_is_continued(cli, gateway):
    gateway.script(say("The first half", cut=True), "and the rest.")
    assert "and the rest." in cli.execute("explain").stdout
    assert "The first half" in gateway.steps[1].text


def test_a_direct_route_maps_the_tls_library_only_for_https(cli, provider, scheme):
    provider.script("Direct.")
    done = cli.execute("hi", env={"LD_DEBUG": "files"})
    assert "Direct." in done.stdout
    assert ("file=libssl.so.3" in done.stderr) == (scheme == "https")


@pytest.mark.parametrize("refusal", ["unknown field reasoning_effort", '"small" does not support thinking'])
def test_direct_route_bypasses_the_gateway_and_forgets_refused_reasoning(cli, gateway, provider, refusal):
    provider.script(fail(400, {"error": {"message": refusal}}), "Direct.")
    assert "Direct." in cli.execute("hi").stdout
    cli.execute("again")

    assert ["reasoning_effort" in step.body for step in provider.steps] == [True, False, False]
    request = provider.steps[0]
    assert request.path == "/v1/chat/completions"
    assert request.headers["Authorization"] == "Bearer route-key"
    assert not [name for name, value in request.headers.items() if "qorvane" in f"{name}: {value}".lower()]
    assert not gateway.steps


def test_unusable_route_refuses_the_turn(cli, gateway, provider):
    cli.write_home("model_keys.json", {})
    done = cli.execute("hi")
    assert done.returncode != 0
    assert "model route 'own' has no API key (missing)" in done.stdout + done.stderr
    assert not gateway.steps and not provider.requests


def chunk(delta=None, finish=None, **more):
    """A chat-completions stream chunk, with every key that such servers send."""
    choice = {"index": 0, "delta": delta or {}, "logprobs": None, "finish_reason": finish}
    return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "local-model",
            "system_fingerprint": "fp", "choices": [choice], **more}  # fmt: skip


def interleaved_calls(*calls, size=3):
    """The chunks of several calls whose arguments come in small pieces, taking turns."""
    yield from (chunk({"tool_calls": [{"index": index, "id": f"call_{index}", "type": "function",
                                       "function": {"name": name, "arguments": ""}}]})
                for index, (name, _) in enumerate(calls))  # fmt: skip
    pieces = [[text[at : at + size] for at in range(0, len(text), size)] for _, text in calls]
    for at in range(max(map(len, pieces))):
        for index, each in enumerate(pieces):
            if at < len(each):
                yield chunk({"tool_calls": [{"index": index, "function": {"arguments": each[at]}}]})


@pytest.mark.parametrize(("end", "prefix"), [("\n", "data: "), ("\r\n", "data:")], ids=["lf", "crlf-tight"])
def test_a_provider_stream_of_interleaved_calls_in_pieces_is_run_and_answered(cli, provider, project, end, prefix):
    first = json.dumps({"path": "a.txt", "content": 'café "quoted"\nline'})  # an escape for é, cut by the pieces
    second = json.dumps({"path": "b.txt", "content": "naïve ☃"}, ensure_ascii=False)  # raw, cut inside characters
    usage = {"prompt_tokens": 321, "completion_tokens": 45, "total_tokens": 366}
    provider.script(
        sse(
            ": ping",
            chunk({"role": "assistant", "content": None}, usage=None),
            *interleaved_calls(("write", first), ("write", second)),
            ": ping",
            chunk(finish="tool_calls", usage=None),
            {**chunk(), "choices": [], "usage": usage},
            "data: [DONE]",
            end=end,
            prefix=prefix,
        ),
        "Both written.",
    )
    assert "Both written." in cli.execute("write them").stdout
    assert (project / "a.txt").read_text() == 'café "quoted"\nline'
    assert (project / "b.txt").read_text() == "naïve ☃"

    assistant, *results = provider.steps[1].messages[-3:]
    sent = [(each["id"], json.loads(each["function"]["arguments"])["path"]) for each in assistant["tool_calls"]]
    assert [(each["role"], each["tool_call_id"]) for each in results] == [("tool", id) for id, _ in sent]
    assert [path for _, path in sent] == ["a.txt", "b.txt"]
    (ledger,) = cli.home.glob("usage/*.jsonl")
    record = json.loads(ledger.read_text().splitlines()[0])
    assert (record["in"], record["out"], record["estimated"]) == (321, 45, False)


def test_a_provider_that_answers_without_streaming_is_read_whole(cli, provider, project):
    write = {"name": "write", "arguments": json.dumps({"path": "a.txt", "content": "whole"})}
    message = {"role": "assistant", "content": None, "tool_calls": [{"id": "c", "type": "function", "function": write}]}
    completion = {"object": "chat.completion", "choices": [{"index": 0, "message": message, "finish_reason": "tool_calls"}]}
    provider.script(Raw(completion, headers={"Content-Type": "application/json"}), "Written.")
    assert "Written." in cli.execute("write it").stdout
    assert (project / "a.txt").read_text() == "whole"


def test_a_call_to_a_made_up_tool_leaves_a_thread_that_a_strict_provider_takes(cli, provider, project):
    provider.script(call("write<|channel|>commentary", path="a.txt", content="x"), call("write", path="b.txt", content="y"))
    cli.execute("write it")
    assert (project / "b.txt").read_text() == "y"
    assert len(provider.steps) == 3 and not provider.faults


ERROR = {"message": "", "type": "invalid_request_error", "param": None, "code": None}


@pytest.mark.parametrize(
    ("status", "message", "attempts"),
    [
        (401, "Incorrect API key provided: sk-ab***cd.", 1),
        (404, "The model `local-model` does not exist or you do not have access to it.", 1),
        (400, "This model's maximum context length is 8192 tokens.", 1),
        (500, "The server had an error while processing your request.", 4),
    ],
)
def test_a_provider_refusal_says_why(cli, provider, status, message, attempts):
    provider.always(fail(status, {"error": {**ERROR, "message": message}}, Retry_After="0"))
    done = cli.execute("hi")
    assert done.returncode != 0
    prefix = "Server Error" if status >= 500 else "Request refused"
    assert f"{prefix}: own: {message}" in done.stdout + done.stderr
    assert len(provider.steps) == attempts


@pytest.mark.parametrize(
    "event",
    [
        {"error": {"message": "Upstream overloaded", "type": "server_error", "code": "overloaded"}},
        {"object": "error", "message": "Upstream overloaded", "type": "InternalServerError", "code": 500},
    ],
    ids=["nested", "bare"],
)
def test_an_error_in_a_provider_stream_fails_the_turn(cli, provider, event):
    provider.always(sse(chunk({"role": "assistant"}), event, "data: [DONE]"))
    done = cli.execute("hi")
    assert done.returncode != 0
    assert "Server Error: Upstream overloaded" in done.stdout + done.stderr


def test_a_rate_limited_provider_is_asked_again_when_it_says(cli, provider):
    provider.script(fail(429, {"error": {**ERROR, "message": "Rate limit reached."}}, Retry_After="1"), "Through.")
    done = cli.execute("hi")
    assert "Backend is rate-limiting (429) — retrying in 1s" in done.stdout
    assert "Through." in done.stdout
    assert len(provider.steps) == 2


class Relay:
    """A proxy on loopback that relays each connection after its handshake: CONNECT, or SOCKS5 with a name."""

    def __init__(self):
        self.asked = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            first = client.recv(1)
            if first == b"\x05":  # SOCKS5: methods, then a request for a name
                client.recv(client.recv(1)[0])
                client.sendall(b"\x05\x00")
                head = client.recv(5)
                host = client.recv(head[4]).decode()
                port = int.from_bytes(client.recv(2), "big")
                client.sendall(b"\x05\x00\x00\x01" + bytes(6))
                self.asked.append(f"socks5 {host}:{port}")
            else:
                head = first
                while not head.endswith(b"\r\n\r\n"):
                    head += client.recv(1)
                where = head.split()[1].decode()
                host, _, port = where.rpartition(":")
                port = int(port)
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.asked.append(f"connect {where}")
            with socket.create_connection((host, port)) as target:
                pumps = [threading.Thread(target=self._pump, args=pair) for pair in ((client, target), (target, client))]
                for pump in pumps:
                    pump.start()
                for pump in pumps:
                    pump.join()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        # A socket closed while a thread waits in accept() goes on listening: shut down, it stops.
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()


def test_the_model_is_reached_through_the_proxy_the_environment_names(cli, gateway, scheme):
    relay = Relay()
    try:
        # Plain HTTP goes through SOCKS, which resolves the name itself; https through an HTTP tunnel.
        variable, proxy = ("https_proxy", f"http://127.0.0.1:{relay.port}") if scheme == "https" else ("ALL_PROXY", f"socks5h://127.0.0.1:{relay.port}")
        backend = gateway.url.replace("127.0.0.1", "localhost")
        gateway.script(call("shell", command="echo through"), "Through the proxy.")
        done = cli.execute("hi", env={variable: proxy, "QORVANE_BACKEND": backend})
        assert "Through the proxy." in done.stdout
        verb = "connect" if scheme == "https" else "socks5"
        # The second step goes over the connection that the first one opened.
        assert relay.asked == [f"{verb} localhost:{gateway.port}"] and len(gateway.steps) == 2
        assert gateway.server_names == (["localhost"] if scheme == "https" else [])
        # A host that no_proxy names is reached directly.
        cli.execute("hi", env={variable: proxy, "QORVANE_BACKEND": backend, "no_proxy": "example.org, localhost"})
        assert len(relay.asked) == 1 and len(gateway.steps) == 3
    finally:
        relay.close()


@pytest.mark.parametrize(
    "body, kind, cause",
    [
        ("<!doctype html><title>Hotel Wi-Fi</title><p>Accept the terms</p>", "text/html",
         "the provider answered with an HTML page, not a model reply (Hotel Wi-Fi)"),
        ('{"choices": [', "application/json", "the reply was not valid JSON at byte 13"),
        ((b": keep-alive\n\n", b": keep-alive\n\n"), "text/event-stream", "only keep-alive comments for 0 s"),
    ],
)  # fmt: skip
def test_a_reply_that_holds_none_says_what_arrived(cli, gateway, body, kind, cause):
    gateway.always(Raw(body, headers={"Content-Type": kind}))
    done = cli.execute("hi")
    assert done.returncode == 1 and f"No response from AI: {cause}" in done.stdout + done.stderr, done


def test_a_reply_cut_at_the_same_place_each_time_is_kept_once(cli, gateway):
    gateway.always(say("This text", cut=True))
    done = cli.execute("explain")
    assert "Response cut off 3 consecutive times (stream_dropped)" in done.stderr, done.stderr
    assert done.stdout.count("This text") == 1 and "Check your network" not in done.stdout + done.stderr, done


def test_a_reply_past_its_bound_is_not_read_on_nor_asked_again(cli, gateway):
    piece = ("data: " + json.dumps({"choices": [{"delta": {"content": "x" * (1 << 20)}}]}) + "\n\n").encode()
    gateway.always(Raw((piece,) * 24, headers={"Content-Type": "text/event-stream"}))
    done = cli.execute("write a lot")
    assert done.returncode == 1 and "The provider's reply exceeded 16 MiB; stopped reading." in done.stdout + done.stderr
    assert len(gateway.steps) == 1


@pytest.mark.parametrize("road", ["gateway", "direct route"])
def test_a_connection_whose_body_ends_after_the_streams_end_mark_is_kept(cli, gateway, provider, road, scheme):
    server = gateway if road == "gateway" else provider
    if road == "gateway":
        del cli.env["QORVANE_MODEL_ROUTE"]
    # The body's end comes well after "[DONE]", in a write of its own, as some servers send it.
    server.end_pause = 0.05
    server.script(call("shell", command="echo kept"), call("shell", command="echo again"), "Kept.")
    assert "Kept." in cli.execute("hi").stdout
    assert len(server.steps) == 3 and server.connections == 1, server.connections
