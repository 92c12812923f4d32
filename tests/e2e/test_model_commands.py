"""/model and /backend."""

import json

import pytest
from rig import fail

KEY = "-".join(["route", "key", "0123456789abcdef"])
CATALOGUE = {
    "providers": [{"id": "acme", "models": [{"id": "small"}, {"id": "medium"}, {"id": "large"}]}],
    "modelCapabilities": {"large": {"tier": "t3"}, "auto": {"routesTo": ["small", "medium", "large"], "routingPrefs": True}},
}



@pytest.fixture(params=["http", "https"])
def scheme(request):
    """Every case runs over plain HTTP and over TLS with the test authority."""
    return request.param


@pytest.fixture
def provider(cli, gateway):
    """The stand-in plays a provider, and the program has no backend to talk to."""
    del cli.env["QORVANE_BACKEND"]
    gateway.route("/v1/models", {"data": [{"id": "m"}, {"id": "other"}]})
    return f"{gateway.url}/v1"


@pytest.fixture
def catalogue(gateway):
    gateway.route("/api/models", CATALOGUE)


def files_holding(cli, text):
    return [path.name for path in cli.root.rglob("*") if path.is_file() and text.encode() in path.read_bytes()]


def product_headers(request):
    """What tells a provider which program is calling."""
    return [name for name, value in request.headers.items() if "qorvane" in f"{name}: {value}".lower()]


def test_a_new_user_reaches_a_first_answer_through_the_wizard(cli, gateway, provider):
    gateway.script("Hello from the provider.")
    repl = cli.repl()
    repl.enter("/model small")
    repl.wait_for_prompt()
    repl.enter("/model add")
    repl.wait_for("any OpenAI-compatible URL")
    repl.press("down", "down")
    repl.answer("enter")
    repl.wait_for("Base URL:")
    repl.type_answer("wrong word")
    repl.press("ctrl+w", "backspace", "ctrl+u")
    repl.enter(provider)
    repl.wait_for("API key:")
    repl.answer_line(KEY)
    repl.wait_for("Step 3/4 · Model")
    repl.type_answer("oth")
    repl.answer("enter")
    repl.wait_for("Name [custom]:")
    repl.answer("enter")
    repl.wait_for("Use custom now?")
    repl.answer("enter")
    repl.wait_for(f"Model route: custom — other via {provider}")
    repl.wait_for_prompt()
    repl.enter("say hello")
    repl.wait_for("Hello from the provider.")
    repl.wait_for_prompt()
    slots = next(line for line in reversed(repl.lines) if "| ACT |" in line)
    assert "| ACT | other |" in slots, "the status names the model that serves the chat"
    repl.enter("/model route qorvane")
    repl.wait_until(lambda: "| ACT | small" in repl.screen, "the backend's model on the prompt")
    assert b"Backend mode" not in repl.output  # no warning about the stand-in that every such start begins on
    request = gateway.steps[0]
    assert (request.path, request.body["model"]) == ("/v1/chat/completions", "other")
    assert request.headers["Authorization"] == f"Bearer {KEY}"
    assert KEY.encode() not in repl.output


def test_a_first_task_without_a_model_points_at_once_to_model_add(cli, provider):
    done = cli.execute("hello")
    assert done.returncode == 1
    assert "To use your own provider or a local model server: /model add" in done.stderr
    assert "retrying" not in done.stderr


def test_ctrl_c_in_the_wizard_saves_nothing_and_keeps_the_session(cli, provider):
    repl = cli.repl()
    repl.enter(f"/model add custom {provider}")
    repl.wait_for("API key:")
    repl.press("ctrl+c")
    repl.wait_for("Cancelled; nothing saved.")
    repl.wait_for_prompt()
    assert not (cli.home / "model_providers.json").exists()


def test_a_typed_key_is_kept_in_the_key_file_alone(cli, gateway, provider):
    cli.env["QORVANE_BACKEND"] = gateway.url  # a backend to keep
    repl = cli.repl()
    repl.enter(f"/model add custom {provider} {KEY} m r")
    repl.wait_for("Use r now?")
    repl.answer("esc")
    repl.wait_for("Switch to it any time")
    repl.close()
    done = cli.execute("hi", "--route", "r", "--output-format", "json")
    assert (done.returncode, json.loads(done.stdout)["model"]) == (0, "m")
    assert gateway.steps[0].headers["Authorization"] == f"Bearer {KEY}"
    check, step = (next(each for each in gateway.requests if each.path == f"/v1/{path}") for path in ("models", "chat/completions"))
    assert product_headers(check) == product_headers(step) == []
    assert files_holding(cli, KEY) == ["model_keys.json"]
    assert "Removed model route r" in cli.run(stdin="/model remove r\n").stdout
    assert files_holding(cli, KEY) == []


def test_a_route_is_selected_changed_and_left(cli, gateway, provider):
    lines = f"/model add custom {provider} $K m r\n/model route r other 64000\n/model route\nhi\n"
    shown = cli.run(stdin=lines, env={"K": KEY}).stdout
    assert "Context window: 64,000" in shown
    assert gateway.steps[0].body["model"] == "other"
    assert "Model route: back to qorvane" in cli.run(stdin="/model large\n").stdout
    assert files_holding(cli, KEY) == []


def test_the_wizard_saves_nothing_when_it_stops(cli, gateway, provider):
    gateway.route("/locked/models", fail(401))
    refusal = {"message": "Incorrect API key provided: k.", "type": "invalid_request_error", "code": "invalid_api_key"}
    gateway.route("/refused/models", fail(401, {"error": refusal}))
    stops = {
        "nobody": "Unknown provider: nobody.",
        "custom": "Usage: /model add custom <base-url>",
        f"custom {provider}": "Missing the key.",
        f"custom {provider} $UNSET m": "$UNSET is empty or unset; nothing saved.",
        f"custom {provider} k": "Missing the model. Available: m, other.",
        f"custom {gateway.url}/locked k m": "Key check failed:",
        f"custom {gateway.url}/refused k m": "Key check failed: HTTP 401: Incorrect API key provided: k. Nothing saved.",
        "custom http://far.example/v1 k m": "https",
    }
    shown = cli.run(stdin="".join(f"/model add {words}\n" for words in stops)).stdout
    assert [message for message in stops.values() if message not in shown] == []
    assert not (cli.home / "model_providers.json").exists()


def test_a_picked_model_is_saved_with_its_provider_until_it_is_reset(cli, gateway, catalogue):
    repl = cli.repl()
    repl.enter("/model")
    repl.wait_for("medium")
    repl.press(*["down"] * 4)
    repl.answer("enter")
    repl.wait_for("Model for term0 set to: large (T3)")
    repl.close()
    cli.execute("hi", "--model", "large")
    cli.execute("hi", "--model", "other")  # acme's provider belongs to large
    for command in ("", "/model small", "/model reset"):
        cli.run(stdin=f"{command}\nhi\n")
    sent = [(step.body.get("model"), step.body.get("provider")) for step in gateway.steps]
    assert sent == [("large", "acme"), ("other", None), ("large", "acme"), ("small", None), (None, None)]


def test_a_word_that_the_known_catalogue_lacks_is_still_set_with_a_note(cli, gateway, catalogue):
    shown = cli.run(stdin="/model list\n/model\n/model list\n/model small\n").stdout
    assert shown.count("list is not in the provider's list; set anyway") == 1, shown
    assert "small is not in the provider's list" not in shown
    assert shown.count("Model for term0 set to: list") == 2


def test_a_reset_also_ends_the_model_of_the_command_line(cli, gateway):
    cli.run("--model", "large", stdin="/model reset\nhi\n")
    assert not gateway.steps[0].body.get("model")


def test_the_auxiliary_model_is_saved(cli):
    cli.run(stdin="/model aux tiny\n")
    assert "Value: 'tiny'" in cli.run(stdin="/config aux_model\n/model aux reset\n").stdout
    assert "Value: ''" in cli.run(stdin="/config aux_model\n").stdout


def test_typed_routing_is_checked_against_the_catalogue(cli, gateway, catalogue):
    words = ["everyday small", "complex large", "candidates medium,huge", "candidates medium,large", "complex small"]
    shown = cli.run(stdin="".join(f"/model routing {line}\n" for line in words) + "hi\n").stdout
    assert "Not offered to auto: huge" in shown
    assert "Everyday tasks back to auto picks: its model is no longer allowed." in shown
    assert "small is not among the models auto may pick." in shown
    assert "all except small" in shown
    assert gateway.steps[0].body["routing"] == {"candidates": ["medium", "large"], "complex": "large"}


def test_the_routing_editor_saves_each_change(cli, gateway, catalogue):
    repl = cli.repl()
    repl.enter("/model routing")
    repl.wait_for("Space ticks, Enter saves")
    repl.answer("enter")
    repl.wait_for("rank the allowed models")
    repl.press("down")
    repl.answer("enter")
    repl.wait_for("Reset")
    repl.press("down", "down")
    repl.answer("enter")
    repl.wait_for("Space tick  ↵ save")
    repl.answer(" ")
    repl.answer("enter")
    repl.wait_for("everyday tasks back to auto picks")
    repl.answer("q")
    repl.wait_for("all except small")


def test_a_backend_is_selected_unless_the_environment_names_one(cli):
    assert "currently overrides profiles" in cli.run(stdin="/backend use official\n").stdout
    del cli.env["QORVANE_BACKEND"]
    assert "* local [local]" in cli.run(stdin="/backend list\n/backend use official\n").stdout
    assert "Not signed in" in cli.execute("hi").stderr
