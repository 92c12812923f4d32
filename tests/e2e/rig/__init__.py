"""What the end-to-end tests are written with. The fixtures are in conftest.py."""

from .gateway import Gateway, Raw, Reply, Until, call, calls, fail, say, sse, until_shown
from .program import Program
from .terminal import Terminal
from .waiting import eventually, is_running

__all__ = ["Gateway", "Program", "Raw", "Reply", "Terminal", "Until", "call", "calls", "eventually", "fail", "is_running", "say", "sse", "until_shown"]
