"""Loading the module: namespace, import failures, one interpreter, re-import.

Every case that changes the import state runs in a fresh interpreter.
"""
import builtins
import json
import subprocess
import sys
import textwrap

import numpy
import pandas
import pytest

import dead_band


def run_python(source):
    """Run `source` in a fresh interpreter and return what it printed as JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_namespace_after_import():
    namespace = vars(dead_band)
    assert namespace["__builtins__"] is builtins
    assert namespace["pd"] is pandas
    assert namespace["np"] is numpy
    assert namespace["__test__"] == {}
    assert "__path__" not in namespace
    assert dead_band.__doc__ is None
    assert dead_band.__name__ == "dead_band"
    assert dead_band.__package__ == ""
    assert dead_band.__file__ == dead_band.__spec__.origin
    assert dead_band.__loader__ is dead_band.__spec__.loader
    assert sys.modules["dead_band"] is dead_band
    public = sorted(k for k in namespace if not k.startswith("__"))
    assert public == ["compress_dataframe_cython", "np", "pd"]


def test_entry_point_is_a_plain_builtin():
    function = dead_band.compress_dataframe_cython
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == "compress_dataframe_cython"
    assert function.__module__ == "dead_band"
    assert function.__doc__ is None
    assert function.__self__ is None


FAILED_IMPORT = """
    import json, sys, traceback
    {prepare}
    sys.modules["{missing}"] = None
    try:
        import dead_band
    except ImportError as error:
        entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(error.__traceback__)
                   if f.filename == "dead_band"]
        # The entry's frame: its own line, and the failed module's namespace as globals.
        frames = [(frame.f_lineno, frame.f_globals["__name__"], "pd" in frame.f_globals)
                  for frame, _ in traceback.walk_tb(error.__traceback__) if frame.f_code.co_filename == "dead_band"]
        failure = [type(error).__name__, entries, frames]
    del sys.modules["{missing}"]
    import dead_band
    print(json.dumps(failure + [dead_band.pd.__name__, dead_band.np.__name__,
                                "dead_band" in sys.modules]))
"""


@pytest.mark.parametrize("missing, prepare, line", [
    ("pandas", "", 1),
    # pandas is imported (and so numpy is loaded) before numpy is taken away.
    ("numpy", "import pandas", 2),
])
def test_missing_dependency_fails_with_one_entry_then_imports_afresh(missing, prepare, line):
    kind, entries, frames, pd_name, np_name, registered = run_python(FAILED_IMPORT.format(missing=missing,
                                                                                        prepare=prepare))
    assert kind == "ModuleNotFoundError"
    assert entries == [["dead_band", line, "init dead_band"]]
    # pandas is bound before numpy is imported.
    assert frames == [[line, "dead_band", line == 2]]
    assert (pd_name, np_name, registered) == ("pandas", "numpy", True)


GUARD = "Interpreter change detected - this module can only be loaded into one interpreter per process."
# From 3.12 on an interpreter that checks its extensions refuses the module,
# which declares that it supports no second interpreter, with this message
# before the create step runs.
REFUSED = "module dead_band does not support loading in subinterpreters"

# Run in the second interpreter: it prints the outcome of its import itself.
IMPORT_THERE = """if True:
    import json, os
    try:
        import dead_band
        outcome = "imported"
    except ImportError as error:
        outcome = f"{type(error).__name__}: {error}"
    os.write(1, (json.dumps(outcome) + "\\n").encode())
"""

SECOND_INTERPRETER = """
    import sys
    import dead_band
    kind = {kind!r}
    if sys.version_info >= (3, 13):
        import _interpreters as interpreters
        config = interpreters.new_config("legacy" if kind == "legacy" else "isolated")
        if kind == "checked, shared lock":
            config.gil = "shared"
        interpreter = interpreters.create(config)
    else:
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create(isolated=kind != "legacy")
    try:
        interpreters.run_string(interpreter, {script!r})
    finally:
        interpreters.destroy(interpreter)
"""


@pytest.mark.parametrize("kind, outcome", [
    # A legacy interpreter checks no extension: the create step's guard refuses.
    ("legacy", GUARD),
    ("isolated", GUARD if sys.version_info < (3, 12) else REFUSED),
    # Checks its extensions but shares the lock: refused only because the
    # module says it supports no second interpreter.
    pytest.param("checked, shared lock", REFUSED,
                 marks=pytest.mark.skipif(sys.version_info < (3, 13), reason="configurable from 3.13 on")),
])
def test_second_interpreter_is_refused(kind, outcome):
    assert run_python(SECOND_INTERPRETER.format(kind=kind, script=IMPORT_THERE)) == f"ImportError: {outcome}"


def test_reimport_and_reload_give_the_same_module_without_new_imports():
    same, same_pd, pandas_imported_again, reloaded = run_python("""
        import importlib, json, sys
        import dead_band
        first, first_pd = dead_band, dead_band.pd
        del sys.modules["dead_band"]
        del sys.modules["pandas"]
        import dead_band
        again = sys.modules["dead_band"]
        print(json.dumps([again is first, dead_band.pd is first_pd, "pandas" in sys.modules,
                          importlib.reload(dead_band) is first]))
    """)
    assert same and same_pd and reloaded
    assert not pandas_imported_again


def test_loaded_as_submodule_of_a_package():
    result = run_python(f"""
        import importlib.util, json, sys
        spec = importlib.util.spec_from_file_location("pkg.dead_band", {dead_band.__file__!r})
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
        print(json.dumps([module.__name__, module.__package__, sys.modules.get("dead_band") is module,
                          "__path__" in vars(module)]))
    """)
    assert result == ["pkg.dead_band", "pkg", True, False]
