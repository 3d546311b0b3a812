"""docs/architecture.md names every thread that the command starts."""
import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.python_layer

ROOT = Path(__file__).resolve().parents[1]
THREAD_NAME = re.compile(r"""(?:thread_name_prefix|name)=["'](dead-band-[\w-]+)["']""")


def test_every_named_thread_of_the_command_is_in_the_thread_map():
    sources = sorted((ROOT / "src" / "dead_band_tools" / "cli").glob("*.py"))
    names = {name for path in sources for name in THREAD_NAME.findall(path.read_text(encoding="utf-8"))}
    assert {"dead-band-read-ahead", "dead-band-write"} <= names
    document = (ROOT / "docs" / "architecture.md").read_text(encoding="utf-8")
    assert sorted(name for name in names if f"`{name}`" not in document) == []
