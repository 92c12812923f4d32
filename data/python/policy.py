"""Lets an organisation's extension add its rules to the command policy."""

from _host import native


def get_config():
    """A copy of the active configuration."""
    return native("policy.get_config")


def reload_config():
    return native("policy.reload_config")


def register_policy_contributor(source, apply_fn, version_fn=None):
    """`apply_fn(config)` changes the dictionary or returns another; `version_fn()` changes whenever its rules do."""
    if not callable(apply_fn):
        raise TypeError("apply_fn must be callable")

    def apply(config):
        replacement = apply_fn(config)
        return replacement if isinstance(replacement, dict) else config

    native("policy.register_contributor", str(source), apply, version_fn)


def unregister_policy_contributor(source):
    return native("policy.unregister_contributor", str(source))


def policy_contributors():
    return native("policy.contributors")
