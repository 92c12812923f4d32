"""A model that sends a wrong type for every field of its stream and of every tool."""

import json
from pathlib import Path

import pytest
from rig import Raw, Reply
from workload import NOTES, prepare, report, unloadable

VALUES = [None, True, -1, 0, 2**63 - 1, 1.5, -1e300, 10**30, "", "text", "\0\x1b[2J\ud800", [], [None, 1, {}], {}, {"a": []}]
TOOLS = [tool for file in sorted(Path("data/tools").glob("*.json")) for tool in json.loads(file.read_text())]
# For these a large number is no wrong type, but a long wait that the model asked for.
WAITS = ("seconds", "timeout", "wait", "delay")
# Tools whose job is to wait, for as long as their default when the wait is missing or no number: only their other
# fields get wrong types.
WAITING_TOOLS = {"agent_receive": "timeout"}
CALLS_IN_A_REPLY = 30

FRAGMENT = {"index": 0, "id": "c", "type": "function", "function": {"name": "shell", "arguments": '{"command": "true"}'}}
DELTA = {
    "role": "assistant", "content": "Hello", "reasoning_content": "Hm", "tool_calls": [FRAGMENT],
    "reasoning_details": [{"index": 0, "type": "reasoning.text", "text": "Hm", "signature": "s"}],
}  # fmt: skip
EVENTS = {
    "chunk": {"id": "1", "model": "m", "choices": [{"index": 0, "delta": DELTA, "finish_reason": "tool_calls"}]},
    "usage": {"usage": {"prompt_tokens": 5, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 1}}},
    "budget": {"_budget": {"contextWindow": 128000, "providerMax": 4000, "granted": 4000, "reasoningInBudget": True}},
    "billing": {"_billing": {"promptTokens": 5, "completionTokens": 5, "cachedTokens": 1, "credits": 1, "balance": 9}},
    "context": {"_context": {"systemPrompt": "p", "messages": [{"role": "user"}], "tools": [{}]}},
    "reasoning": {"_reasoning": {"effective": "low"}},
    "error": {"error": {"message": "no"}, "details": "d", "code": "c", "retryable": False, "charged": True, "credits": 1},
}


def variants(value, name=""):
    """Copies in which the value, or one part of it, is something else."""
    waits = any(word in name for word in WAITS)
    yield from (other for other in VALUES if not (waits and isinstance(other, int) and other > 1))
    if isinstance(value, dict):
        for key, member in value.items():
            yield from ({**value, key: other} for other in variants(member, key))
    elif isinstance(value, list) and value:
        yield from ([other] for other in variants(value[0], name))


def sample(schema, name=""):
    """Arguments that fit the schema, with every field present."""
    kind = schema.get("type", "string")
    kind = kind[0] if isinstance(kind, list) else kind
    if "enum" in schema:
        return schema["enum"][0]
    if kind == "object":
        return {key: sample(field, key) for key, field in schema.get("properties", {}).items()}
    if kind == "array":
        return [sample(schema.get("items", {}), name)]
    texts = {"path": NOTES, "command": "true", "old_string": "END", "new_string": "END\n"}
    return {"string": texts.get(name, "job"), "boolean": False}.get(kind, 1)


@pytest.fixture(autouse=True)
def patient(cli, gateway):
    prepare(cli, gateway)
    cli.config.update(repetition_threshold=100, warning_force_limit=100, deterministic_repeat_limit=100)


def run_with(cli, gateway, reply):
    """What went wrong when the model's first answer was `reply`."""
    gateway.requests.clear()
    gateway.always(lambda request: reply if len(gateway.steps) == 1 else "Done.")
    done = cli.execute("go")
    if done.returncode not in (0, 1) or "Traceback" in done.stderr:
        return f"status {done.returncode}: {done.stderr[-300:]}"
    if done.returncode and not (done.stdout + done.stderr).strip():
        return "fails without a word"
    return "; ".join(gateway.faults) or None


@pytest.mark.parametrize("provider", [False, True], ids=["gateway", "provider"])
@pytest.mark.parametrize("event", EVENTS)
def test_the_stream(cli, gateway, event, provider):
    if provider:
        assert cli.run(stdin=f"/model add custom {gateway.url}/v1 $PROVIDER_KEY small route\n").returncode == 0
    faults = []
    for variant in variants(EVENTS[event]):
        events = [variant] if event == "chunk" else [variant, EVENTS["chunk"]]
        body = "".join(f"data: {json.dumps(each)}\n\n" for each in events) + "data: [DONE]\n\n"
        if fault := run_with(cli, gateway, Raw(body, headers={"Content-Type": "text/event-stream"})):
            faults.append(f"{variant!a}: {fault}")
            gateway.faults.clear()
    report(faults + list(unloadable(cli)))


@pytest.mark.parametrize("tool", TOOLS, ids=lambda tool: tool["name"])
def test_a_tool(cli, gateway, tool):
    """A turn is one reply full of calls. Those after a call that ends the turn are sent again in the next."""
    wait = WAITING_TOOLS.get(tool["name"])
    waiting = [
        json.dumps(each)
        for each in variants(sample(tool["schema"]))
        if not wait or (isinstance(each, dict) and each.get(wait) == sample(tool["schema"])[wait])
    ]
    while waiting:
        batch = Reply(tool_calls=[(tool["name"], each) for each in waiting[:CALLS_IN_A_REPLY]], piece=4000)
        gateway.requests.clear()
        gateway.always(lambda _, batch=batch: batch if len(gateway.steps) == 1 else "Done.")
        done = cli.run(stdin="go ahead with it\n")
        assert done.returncode == 0 and "runtime error" not in done.stdout, f"{batch}: {done.stdout[-600:]}{done.stderr}"
        assert "\x1b[2J" not in done.stdout + done.stderr
        results = max((step.results for step in gateway.steps), key=len)
        assert all(text.strip() for text in results), batch
        del waiting[: len(results) or 1]
    report(list(unloadable(cli)))
