"""A stand-in tool server of MCP, as a person's own servers are: a program that answers its requests line by line on
its standard input and output."""

import hashlib
import textwrap

_LOOP = """
import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method, params = message["method"], message.get("params", {})
    if method == "initialize":
        result = {"protocolVersion": params["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": NAME, "version": "1"}}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    else:
        answer = call(params["name"], params.get("arguments", {}))
        result = {"content": [{"type": "text", "text": answer}] if isinstance(answer, str) else answer}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
"""


def tool(name, description, **properties):
    """A tool as `tools/list` offers it, whose parameters are the named properties' schemas."""
    return {"name": name, "description": description, "inputSchema": {"type": "object", "properties": properties}}


def tool_server(name, tools, call):
    """The source of a server named `name` that offers `tools` and answers each call with what `call` returns:
    `call` is the source of a function `call(name, arguments)` that returns a text or a list of content items."""
    return f"NAME, TOOLS = {name!r}, {tools!r}\n{textwrap.dedent(call)}{_LOOP}"


def trusted_tool_server(cli, project, name, source):
    """Configures the server of that source under that name, with the approval that `/mcp trust` records."""
    (project / "server.py").write_text(source)
    config = cli.write_home("mcp.json", {"servers": {name: {"command": "python3", "args": [str(project / "server.py")]}}})
    approval = {"realpath": str(config), "sha256": hashlib.sha256(config.read_bytes()).hexdigest(),
                "trustedAt": 0, "related": {}}  # fmt: skip
    cli.write_home("trust.json", {"version": 1, "projects": {}, "generated": {}, "files": {},
                                  "extensions": {f"mcp:{name}": approval}})  # fmt: skip
