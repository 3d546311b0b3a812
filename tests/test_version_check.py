"""The import-time version check, with runtime texts the running interpreter cannot have."""
import pytest

MESSAGE = "compiletime version 3.11 of module 'dead_band' does not match runtime version {}"


@pytest.mark.parametrize("runtime, shown", [
    ("3.11.7 (main, Dec  1 2023, 10:00:00) [GCC 12.2.0]", None),
    ("3.11", None),
    ("3.110.1", None),          # only four characters are compared
    ("3.11rc1", None),
    ("3.12.1 (main)", "3.12"),
    ("3.9.18", "3.9"),
    ("3.1", "3.1"),
    ("4.0", "4.0"),
    ("3.10.13+", "3.10"),
    ("", ""),
    ("x3.11", ""),
])
def test_version_check(testing, runtime, shown):
    expected = None if shown is None else MESSAGE.format(shown)
    assert testing.version_warning(3, 11, runtime) == expected


def test_long_runtime_text_shows_at_most_four_characters(testing):
    assert testing.version_warning(3, 11, "9" * 500) == MESSAGE.format("9999")
