"""Checks of an organisation's signed policy, for the organisation layer. Nothing here signs."""

import base64

from _host import native


def verify_policy(token, policy_key="", min_version=0, now=None):
    """{valid, reason, ...}: `policy`, `version`, `org_id` and `digest` when valid. Never raises for a bad token."""
    return native("enterprise.verify_policy", str(token), policy_key or "", int(min_version), now)


def policy_digest(document):
    """SHA-256 of the canonical form. Raises ValueError for a document with a fraction or a too large integer."""
    return native("enterprise.policy_digest", document)


def verify_ed25519(public_key, message, signature):
    """Whether `signature` (64 bytes) signs `message` under the raw 32-byte `public_key`."""
    encoded = (base64.b64encode(bytes(part)).decode() for part in (public_key, message, signature))
    return native("enterprise.verify_ed25519", *encoded)


def publish_policy_digest(digest):
    """Has every request from now on carry the digest of the applied policy; None stops that."""
    native("enterprise.publish_policy_digest", digest)
