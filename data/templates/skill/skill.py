"""Skill template — edit and reload with `/skill reload`."""

from tools import Tool


def hello(params, ctx):
    return {"ok": True, "result": f"hello, {params.get('name', 'world')}!"}


def get_tools():
    return [
        Tool(
            name="hello",
            description="Say hello to someone.",
            schema={"type": "object", "properties": {"name": {"type": "string", "default": "world"}}},
            invoke=hello,
            capabilities={"core.other"},
        )
    ]
