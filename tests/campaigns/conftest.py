"""The campaigns use the fixtures of the end-to-end tests. Run them with scripts/campaign."""

from e2e.conftest import cli, gateway, project, scheme  # noqa: F401
