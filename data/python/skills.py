"""What a skill's tools can ask of the program."""

from _host import native


def load_reference(skill_name, reference_name):
    """The text of a document in that skill's `references` directory, or None."""
    return native("skills.load_reference", str(skill_name), str(reference_name))
