"""The syntax-tree half of the review of a community package. It parses and never runs the source."""

import ast
from collections import deque

DYNAMIC = {"eval", "exec", "compile", "builtins.eval", "builtins.exec"}
PROCESSES = {"os.popen", "os.system"}
NETWORK = {"requests.get", "requests.post", "requests.put", "requests.delete", "httpx.get", "httpx.post",
           "socket.socket", "urllib.request.urlopen"}
FILES = {"open", "os.remove", "os.unlink", "shutil.rmtree", "Path.write_text", "Path.write_bytes"}
PAYLOADS = {"pickle.loads", "marshal.loads", "base64.b64decode"}
SENSITIVE_MODULES = ("ctypes", "keyring", "pty")


def _call_name(node):
    """os.system for os.system(...); a link that is neither a name nor an attribute drops all left of it."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if isinstance(node, ast.Name):
        parts.append(node.id)
    return ".".join(reversed(parts))


def _rule(callee):
    if callee in DYNAMIC:
        return "critical", "dynamic-code", "which can execute dynamically constructed code."
    if callee in PROCESSES or callee.startswith("subprocess."):
        return "high", "process-execution", "which can execute operating-system commands."
    if callee in NETWORK:
        return "medium", "network", "which can communicate with external systems."
    if callee in FILES:
        return "medium", "filesystem", "which can read or modify local files."
    if callee in PAYLOADS:
        return "high", "encoded-payload", "which may load an encoded or serialized payload."
    return None


def python_findings(source, path):
    """Findings as [severity, file, line, category, description], in the order of a breadth-first walk."""
    try:
        tree = ast.parse(source, filename=path)
    except (SyntaxError, ValueError) as error:
        line = getattr(error, "lineno", None) or 1
        return [["high", path, line, "invalid-source", "Python source could not be parsed safely."]]
    findings, modules = [], set()
    queue = deque([tree])
    while queue:
        node = queue.popleft()
        queue.extend(ast.iter_child_nodes(node))
        if isinstance(node, ast.Import):
            modules.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            modules.add(node.module.split(".")[0])
        elif isinstance(node, ast.Call):
            callee = _call_name(node.func)
            if rule := _rule(callee):
                severity, category, effect = rule
                findings.append([severity, path, node.lineno, category, f"Calls {callee}(), {effect}"])
    for module in SENSITIVE_MODULES:
        if module in modules:
            findings.append(["high", path, 1, "sensitive-module", f"Imports the sensitive module {module}."])
    return findings
