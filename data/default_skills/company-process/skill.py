"""Finds the team's process documents in the working directory and reads the checklists out of them."""

import re
from pathlib import Path

from tools import Tool

PATTERNS = (
    "CONTRIBUTING*", "CODEOWNERS", "RELEASING*", "RELEASE*.md", "SECURITY*", "GOVERNANCE*", "PROCESS*",
    ".github/CODEOWNERS", ".github/CONTRIBUTING*", ".github/PULL_REQUEST_TEMPLATE*", ".github/pull_request_template*",
    ".github/PULL_REQUEST_TEMPLATE/*", ".github/ISSUE_TEMPLATE/*", "docs/CODEOWNERS", "docs/CONTRIBUTING*",
    "docs/process/**/*.md", "docs/processes/**/*.md", "process/**/*.md", ".qorvane/process/**/*.md",
)  # fmt: skip
MAX_DOCUMENTS = 100
MAX_BYTES = 512 * 1024
ITEM = re.compile(r"^\s*(?:[-*+]\s+\[(?P<mark>[ xX])\]\s+(?P<box>.+)|(?P<number>\d+)[.)]\s+(?P<step>.+))$")


def _root(ctx):
    return Path(getattr(ctx, "cwd", "") or ".").resolve()


def _title(path):
    try:
        with path.open(encoding="utf-8", errors="replace") as text:
            for line in text:
                if line.startswith("#"):
                    return line.lstrip("#").strip()
    except OSError:
        pass
    return ""


def list_documents(params, ctx):
    root = _root(ctx)
    found = []
    for pattern in PATTERNS:
        for path in sorted(root.glob(pattern)):
            if path.is_file() and not path.is_symlink() and path not in found:
                found.append(path)
    documents = [{"path": str(path.relative_to(root)), "title": _title(path)} for path in found[:MAX_DOCUMENTS]]
    return {"ok": True, "result": {"documents": documents, "more": max(0, len(found) - MAX_DOCUMENTS)}}


def checklist(params, ctx):
    root = _root(ctx)
    path = (root / str(params.get("path", ""))).resolve()
    if root != path and root not in path.parents:
        return {"ok": False, "error": "the document must lie inside the working directory"}
    if not path.is_file():
        return {"ok": False, "error": f"no such document: {params.get('path', '')}"}
    if path.stat().st_size > MAX_BYTES:
        return {"ok": False, "error": "the document is larger than 512 KiB"}
    items = []
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        if match := ITEM.match(line):
            if match["box"]:
                items.append({"line": number, "text": match["box"].strip(), "done": match["mark"] != " "})
            else:
                items.append({"line": number, "text": match["step"].strip(), "step": int(match["number"])})
    return {"ok": True, "result": {"path": str(path.relative_to(root)), "items": items}}


def get_tools():
    return [
        Tool(
            name="list",
            description="List the process documents of the working directory (contribution guides, code owners, "
            "templates, release and security notes), each with its first heading.",
            schema={"type": "object", "properties": {}},
            invoke=list_documents,
            capabilities={"fs.read"},
        ),
        Tool(
            name="checklist",
            description="The checkboxes and numbered steps of one process document, with their lines.",
            schema={
                "type": "object",
                "properties": {"path": {"type": "string", "description": "Relative to the working directory"}},
                "required": ["path"],
            },
            invoke=checklist,
            capabilities={"fs.read"},
        ),
    ]
