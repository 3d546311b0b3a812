"""What every part of the command shares: exit statuses, the one-line error, array types."""
import re

import numpy as np
import numpy.typing as npt

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

DEFAULT_CHUNK_SIZE = 100_000
DISTRIBUTION = "dead-band-compression"

INTEGER_TEXT = re.compile(r"\s*[-+]?\d+\s*")

Int64Array = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


class CliError(Exception):
    """A failure told to the user as one line, with the exit status `code`."""

    def __init__(self, message: str, code: int = EXIT_FAILURE) -> None:
        super().__init__(message)
        self.code = code


def first_line(text: object) -> str:
    lines = str(text).strip().splitlines()
    return lines[0] if lines else ""
