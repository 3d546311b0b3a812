"""How a run of the command ends: its exit status, and the one line that tells a failure.

Nothing here loads more than the standard library: the command takes its
signals before it loads numpy, pandas and pyarrow.
"""

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A failure told to the user as one line, with the exit status `code`."""

    def __init__(self, message: str, code: int = EXIT_FAILURE) -> None:
        super().__init__(message)
        self.code = code


def first_line(text: object) -> str:
    lines = str(text).strip().splitlines()
    return lines[0] if lines else ""
