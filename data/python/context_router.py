"""Decides which tools the model is shown for a task."""

from _host import native


def register_group(triggers, selectors):
    """Shows the tools whose names begin with a selector whenever a trigger word occurs in the task."""
    native("context_router.register_group", list(triggers), list(selectors))


def unregister_group(selectors):
    native("context_router.unregister_group", list(selectors))
