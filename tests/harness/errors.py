"""The harness's own failure, apart from a fault of the program under test."""


class SandboxError(Exception):
    """The sandbox itself could not do what was asked (not a fault of the program)."""
