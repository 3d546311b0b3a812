"""The command takes the package's building blocks by their public names (`dead_band_tools.parts`), never from
a private module."""
import ast
from pathlib import Path

import pytest

import dead_band_tools.parts

pytestmark = pytest.mark.python_layer

CLI = Path(__file__).resolve().parents[1] / "src" / "dead_band_tools" / "cli"


def _imported_modules(path: Path) -> list[tuple[int, str]]:
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.module:
            # A name taken from the package itself may be a module (`from dead_band_tools import _native`).
            names = [node.module] + ([f"{node.module}.{alias.name}" for alias in node.names]
                                     if node.module == "dead_band_tools" else [])
            found += [(node.lineno, name) for name in names]
        elif isinstance(node, ast.Import):
            found += [(node.lineno, alias.name) for alias in node.names]
    return found


def test_the_command_imports_no_private_module_of_the_package():
    private = [f"{path.name}:{line} {name}" for path in sorted(CLI.glob("*.py"))
               for line, name in _imported_modules(path)
               if name.startswith("dead_band_tools.") and any(part.startswith("_") for part in name.split(".")[1:])]
    assert private == []


def test_every_building_block_is_there_by_its_name():
    assert [name for name in dead_band_tools.parts.__all__ if not hasattr(dead_band_tools.parts, name)] == []
