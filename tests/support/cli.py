"""The `dead-band` command run in this process, as a subprocess would show it.

`run_cli(cwd, *args)` calls `dead_band_tools.cli.main(args)` with its own
standard output and error, in the folder `cwd`, and gives back what
`subprocess.run(..., capture_output=True)` would: the exit status (an
argparse error's or `--help`'s `SystemExit` included), stdout and stderr, as
text or, with `text=False`, as bytes.  Warnings go to the run's stderr once
per place, under the filters a fresh interpreter starts with, instead of to
pytest's record.

What only a process shows keeps a real one (`command`): signals, standard
input and FIFOs, the installed entry point, `python -m`, and environment
variables read at start.
"""
import contextlib
import dataclasses
import io
import os
import subprocess
import sys
import warnings

from dead_band_tools.cli import main


@dataclasses.dataclass
class Completed:
    """What a finished run gave: its status and its two output streams."""
    args: list[str]
    returncode: int
    stdout: str | bytes
    stderr: str | bytes


def command(*args):
    """The command line that runs the command in a new interpreter."""
    return [sys.executable, "-m", "dead_band_tools.cli", *map(str, args)]


class _Stream(io.TextIOWrapper):
    """A text stream over bytes kept in memory; writes reach the bytes at once,
    so that text and the bytes written to `.buffer` stay in order."""

    def __init__(self):
        super().__init__(io.BytesIO(), encoding="utf-8", errors="backslashreplace", write_through=True)

    def captured(self, text):
        self.flush()
        data = self.buffer.getvalue()
        return data.decode("utf-8", "replace").replace("\r\n", "\n") if text else data


def _interpreter_warning_filters():
    """The filters of `python` started without -W: deprecations shown only
    where `__main__` raises them."""
    warnings.resetwarnings()
    warnings.filterwarnings("default", category=DeprecationWarning, module="__main__")
    for category in (DeprecationWarning, PendingDeprecationWarning, ImportWarning, ResourceWarning):
        warnings.simplefilter("ignore", category, append=True)


def _show_on_stderr(message, category, filename, lineno, file=None, line=None):
    sys.stderr.write(warnings.formatwarning(message, category, filename, lineno, line))


def run_cli(cwd, *args, text=True):
    arguments = [str(argument) for argument in args]
    stdout, stderr = _Stream(), _Stream()
    previous_folder = os.getcwd()
    with contextlib.ExitStack() as restore:
        restore.enter_context(warnings.catch_warnings())
        _interpreter_warning_filters()
        warnings.showwarning = _show_on_stderr
        restore.enter_context(contextlib.redirect_stdout(stdout))
        restore.enter_context(contextlib.redirect_stderr(stderr))
        os.chdir(cwd)
        restore.callback(os.chdir, previous_folder)
        try:
            status = main(arguments)
        except SystemExit as exit:
            status = exit.code if isinstance(exit.code, int) else (0 if exit.code is None else 1)
            if isinstance(exit.code, str):
                print(exit.code, file=sys.stderr)
    return Completed(arguments, status, stdout.captured(text), stderr.captured(text))


def run_process(cwd, *args, env=None, stdin=None, text=True, preexec_fn=None, timeout=600):
    """The command in a new interpreter, for what only a process shows."""
    return subprocess.run(command(*args), cwd=cwd, env=env, input=stdin, capture_output=True, text=text,
                          preexec_fn=preexec_fn, timeout=timeout)
