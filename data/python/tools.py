"""The records with which skills and extensions describe their tools. Any Python can import this file."""

from collections.abc import Callable, Collection
from dataclasses import dataclass


@dataclass
class ToolCtx:
    """Who calls a tool, and where."""

    agent_id: str = ""
    cwd: str = ""
    depth: int = 0


@dataclass
class Tool:
    """`invoke(params, ctx)` returns {"ok": True, "result": ...} or {"ok": False, "error": ...}.

    The program sets `source` and `trust_level` itself, and infers missing capabilities from the name.
    """

    name: str
    description: str
    schema: dict
    invoke: Callable[[dict, ToolCtx], object]
    source: str = "builtin"
    capabilities: Collection[str] = frozenset()
    trust_level: str = "untrusted"
