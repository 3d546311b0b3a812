"""The format check: which PEP 3118 format texts a column view accepts.

`testing.check_format(text, kind)` is the pure check, with no interpreter
calls; it returns None for an accepted text, else the exact ValueError
message an acquisition would raise.
"""
import ctypes
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.views import BIG_ENDIAN, D, L, after_match, mismatch, unknown


def at_offset(offset):
    return f"Buffer dtype mismatch; next field is at offset {offset} but 0 expected"


def dimensions(count):
    return f"Expected 0 dimension(s), got {count}"


UNEXPECTED_Z = "Unexpected format string character: 'Z'"
EXPECTED_BRACE = "Buffer acquisition: Expected '{' after 'T'"
REPEATED_ARRAYS = "Cannot handle repeated arrays in format string"
UNCLOSED_LIST = "Unexpected end of format string, expected ')'"
TOO_COMPLEX = "Buffer dtype format string too complex to check"

# --- The type characters ----------------------------------------------------
#
# character, description, class, native C type (None: none), standard size
# (None: none).  An item is the expected element when its class is the
# kind's and its size is 8: the native size under '@' (the default) and
# '^', the standard size under '=' and '<'.

SIGNED, UNSIGNED, REAL, COMPLEX, CHARACTER, OBJECT = range(6)
KIND_CLASS = {D: REAL, L: SIGNED}

TYPE_ROWS = [
    ("?", "'bool'", UNSIGNED, ctypes.c_bool, 1),
    ("c", "'char'", CHARACTER, ctypes.c_char, 1),
    ("b", "'signed char'", SIGNED, ctypes.c_byte, 1),
    ("B", "'unsigned char'", UNSIGNED, ctypes.c_ubyte, 1),
    ("h", "'short'", SIGNED, ctypes.c_short, 2),
    ("H", "'unsigned short'", UNSIGNED, ctypes.c_ushort, 2),
    ("i", "'int'", SIGNED, ctypes.c_int, 4),
    ("I", "'unsigned int'", UNSIGNED, ctypes.c_uint, 4),
    ("l", "'long'", SIGNED, ctypes.c_long, 4),
    ("L", "'unsigned long'", UNSIGNED, ctypes.c_ulong, 4),
    ("q", "'long long'", SIGNED, ctypes.c_longlong, 8),
    ("Q", "'unsigned long long'", UNSIGNED, ctypes.c_ulonglong, 8),
    ("f", "'float'", REAL, ctypes.c_float, 4),
    ("d", "'double'", REAL, ctypes.c_double, 8),
    ("g", "'long double'", REAL, ctypes.c_longdouble, None),
    ("Zf", "'complex float'", COMPLEX, ctypes.c_float, 8),
    ("Zd", "'complex double'", COMPLEX, ctypes.c_double, 16),
    ("Zg", "'complex long double'", COMPLEX, ctypes.c_longdouble, None),
    ("O", "Python object", OBJECT, ctypes.c_void_p, 8),
    ("s", "a string", SIGNED, ctypes.c_char, 1),
    ("p", "a string", SIGNED, ctypes.c_char, 1),
]


def type_row_cases():
    for character, description, item_class, c_type, standard_size in TYPE_ROWS:
        native_size = ctypes.sizeof(c_type) * (2 if character.startswith("Z") else 1)
        for mode, size in (("", native_size), ("=", standard_size)):
            for kind in (D, L):
                accepted = item_class == KIND_CLASS[kind] and size == 8
                expected = None if accepted else mismatch(kind, description)
                yield pytest.param(mode + character, kind, expected, id=f"row-{mode}{character}-{kind}")


# --- Texts and their verdicts -----------------------------------------------

EDGE_CASES = [
    ("d", D, None),
    ("<d", D, None),
    ("=d", D, None),
    ("@d", D, None),
    ("^d", D, None),
    (" d", D, None),
    ("1d", D, None),
    ("T{d:v:}", D, None),
    ("q", L, None),
    ("=q", L, None),
    ("f", D, mismatch(D, "'float'")),
    ("q", D, mismatch(D, "'long long'")),
    ("O", D, mismatch(D, "Python object")),
    ("?", D, mismatch(D, "'bool'")),
    ("Zd", D, mismatch(D, "'complex double'")),
    ("d", L, mismatch(L, "'double'")),
    ("Q", L, mismatch(L, "'unsigned long long'")),
    (">d", D, BIG_ENDIAN),
    ("!q", L, BIG_ENDIAN),
    ("", D, mismatch(D, "end")),
    ("dd", D, after_match("'double'")),
    ("2d", D, after_match("'double'")),
    ("dq", D, after_match("'long long'")),
    ("dqd", D, after_match("'long long'")),
    ("xd", D, at_offset(8)),
    ("=xd", D, at_offset(1)),
    ("^xd", D, at_offset(1)),
    ("=g", D, mismatch(D, "'long double'")),
    ("e", D, unknown("e")),
    ("Zq", D, UNEXPECTED_Z),
    ("(2)d", D, dimensions(1)),
    ("2(1)d", D, REPEATED_ARRAYS),
    ("( 2)d", D, dimensions(1)),
    ("T{d:v:8x}", D, None),
]

# 'l' and 'g' take the platform's long and long double.
PLATFORM_CASES = [
    ("l", L, None if ctypes.sizeof(ctypes.c_long) == 8 else mismatch(L, "'long'")),
    ("=l", L, mismatch(L, "'long'")),
    ("g", D, None if ctypes.sizeof(ctypes.c_longdouble) == 8 else mismatch(D, "'long double'")),
    ("^g", D, None if ctypes.sizeof(ctypes.c_longdouble) == 8 else mismatch(D, "'long double'")),
    ("<g", D, mismatch(D, "'long double'")),
]

MODE_CASES = [
    ("<q", L, None),
    ("^q", L, None),
    ("@=^<d", D, None),
    ("=d@", D, None),
    ("d>", D, BIG_ENDIAN),
    ("=T{}f", D, mismatch(D, "'float'")),
    # A mode outlives the struct body that set it.
    ("T{=}l", L, mismatch(L, "'long'")),
    # A run grows only under the mode it was read in: "0dd" is one run of
    # one 'd', "0d=d" a run of none followed by a second item.
    ("0dd", D, None),
    ("0d d", D, None),
    ("0d=d", D, after_match("'double'")),
    ("0dq", D, after_match("'double'")),
    ("d=d", D, after_match("'double'")),
]

REPEAT_CASES = [
    ("1q", L, None),
    ("01d", D, None),
    ("0d", D, after_match("'double'")),
    ("2q", L, after_match("'long long'")),
    ("2 d", D, after_match("'double'")),
    ("3", D, mismatch(D, "end")),
    ("d2", D, None),
    ("99999999999999999999999999d", D, after_match("'double'")),
    ("2s", L, mismatch(L, "a string")),
    # The complex flag is part of the type: "Zd" does not grow a 'd' run.
    ("0dZd", D, after_match("'double'")),
]

STRUCT_CASES = [
    ("T{d}", D, None),
    ("T{ q }", L, None),
    ("T{T{T{d}}}", D, None),
    ("T{d}x", D, None),
    ("T{}d", D, None),
    ("T{d}}", D, None),
    ("1T{d}", D, None),
    ("T{d}d", D, after_match("'double'")),
    ("T{d}T{d}", D, after_match("'double'")),
    ("T{d}", L, mismatch(L, "'double'")),
    ("T{x}d", D, at_offset(8)),
    ("T", D, EXPECTED_BRACE),
    ("Td", D, EXPECTED_BRACE),
    ("ddT", D, EXPECTED_BRACE),
    # A struct body is read as many times as its repeat count says.
    ("2T{d}", D, after_match("'double'")),
    ("2T{}d", D, None),
    ("3T{2x}=d", D, at_offset(6)),
    ("0T{d}d", D, None),
    ("0T{e}q", L, None),
    ("0T{T{d}d:}:}d", D, None),
    ("0T{d", D, mismatch(D, "end")),
    # Each pass reads the body under the state the previous one left: the
    # trailing 0 makes the second pass skip the inner body.
    ("2T{T{d}0}", D, None),
    ("2T{T{d}1}", D, after_match("'double'")),
    # A body that runs to the end of the text.
    ("T{d", D, None),
    ("T{", D, mismatch(D, "end")),
    ("T{T{q", L, None),
    ("2T{d", D, after_match("'double'")),
    # Huge repeat counts cost no more than small ones.
    ("1000000000T{}d", D, None),
    ("1000000000T{x}d", D, at_offset(1000000000)),
    ("=1000000000T{7x}d", D, at_offset(7000000000)),
    ("1000000000T{d}", D, after_match("'double'")),
    ("1000000000T{", L, mismatch(L, "end")),
    ("T{" * 100_000 + "d" + "}" * 100_000, D, None),
    ("T{" * 100_000 + "q", L, None),
    ("0T{" * 100_000 + "d", D, mismatch(D, "end")),
    ("2T{" * 64 + "}" * 64 + "d", D, None),
    ("2T{=" * 60 + "}" * 60 + "q", L, None),
]

NAME_CASES = [
    ("d:v:", D, None),
    (":v:d", D, None),
    ("::d", D, None),
    ("d:a name with } and T{ and q in it:", D, None),
    (":d:", D, mismatch(D, "end")),
    (":v:d:w:q", D, after_match("'long long'")),
    # An unclosed name runs to the end of the text.
    (":v", D, mismatch(D, "end")),
    ("d:v", D, None),
    ("d:vq", D, None),
]

PAD_CASES = [
    ("dx", D, None),
    ("d8x", D, None),
    ("q 3x", L, None),
    ("x", D, mismatch(D, "end")),
    ("xx", D, mismatch(D, "end")),
    ("2xd", D, at_offset(8)),
    ("9xd", D, at_offset(16)),
    ("8xd", D, at_offset(8)),
    ("=2xd", D, at_offset(2)),
    ("<xq", L, at_offset(1)),
    ("^4xq", L, at_offset(4)),
    ("xT{d}", D, at_offset(8)),
    # Alignment follows the mode the item is read in.
    ("x^d", D, at_offset(1)),
    ("^x@d", D, at_offset(8)),
    ("0xd", D, None),
    ("99999999999999999999999x@d", D, at_offset(2**63 - 1)),
]

DIMENSION_CASES = [
    ("()d", D, None),
    ("( )d", D, None),
    ("(\t\n\v\f\r 2)d", D, dimensions(1)),
    ("(2,3)d", D, dimensions(2)),
    ("(2,)d", D, dimensions(1)),
    ("(2", D, dimensions(1)),
    ("(0)d", D, dimensions(1)),
    ("(2 ,3)d", D, "Expected a comma in format string, got ' '"),
    ("(2;3)d", D, "Expected a comma in format string, got ';'"),
    ("(x)d", D, unknown("x")),
    ("(,)d", D, unknown(",")),
    ("(", D, UNCLOSED_LIST),
    ("( ", D, UNCLOSED_LIST),
    ("()", D, mismatch(D, "end")),
    ("2()d", D, REPEATED_ARRAYS),
    ("0()d", D, REPEATED_ARRAYS),
    # The list flushes the pending run first: "0d()d" is not "0dd".
    ("0d()d", D, after_match("'double'")),
    # After the element is matched a list is read as before.
    ("d()", D, None),
    ("d( )x", D, None),
    ("d(2)", D, dimensions(1)),
    ("d(", D, UNCLOSED_LIST),
    ("d2()", D, REPEATED_ARRAYS),
]

STRAY_BRACE_CASES = [
    # A '}' that closes no body ends the reading; the end is judged as usual.
    ("d}", D, None),
    ("d}d", D, None),
    ("}", D, mismatch(D, "end")),
    ("}d", D, mismatch(D, "end")),
    ("T{}}q", L, mismatch(L, "end")),
]

CHARACTER_CASES = [
    ("\td", D, unknown("\t")),
    ("P", D, unknown("P")),
    ("n", L, unknown("n")),
    ("N", L, unknown("N")),
    ("{d", D, unknown("{")),
    ("d,", D, unknown(",")),
    ("dZ", D, UNEXPECTED_Z),
    ("Zx", D, UNEXPECTED_Z),
    ("d>", D, BIG_ENDIAN),
    # A byte past ASCII is shown as the code point of its value.
    (b"\xe9d", D, unknown("\xe9")),
    # The text ends at a NUL byte, as the C string of a buffer would.
    ("d\0e", D, None),
    ("\0d", D, mismatch(D, "end")),
]

LIMIT_CASES = [
    ("2T{" * 65 + "}" * 65 + "d", D, TOO_COMPLEX),
    ("1000000000T{T{0}}d", D, TOO_COMPLEX),
]


def table(name, cases):
    return [pytest.param(text, kind, expected, id=f"{name}-{text[:24]!r}-{kind}") for text, kind, expected in cases]


ALL_CASES = [
    *table("edge", EDGE_CASES),
    *type_row_cases(),
    *table("platform", PLATFORM_CASES),
    *table("mode", MODE_CASES),
    *table("repeat", REPEAT_CASES),
    *table("struct", STRUCT_CASES),
    *table("name", NAME_CASES),
    *table("pad", PAD_CASES),
    *table("dims", DIMENSION_CASES),
    *table("stray", STRAY_BRACE_CASES),
    *table("character", CHARACTER_CASES),
    *table("limit", LIMIT_CASES),
]


@pytest.mark.parametrize("text, kind, expected", ALL_CASES)
def test_format_verdict(testing, text, kind, expected):
    assert testing.check_format(text, kind) == expected


# --- Any text ---------------------------------------------------------------

MESSAGE_SHAPES = re.compile(
    "|".join(
        (
            r"Buffer dtype mismatch, expected ('double'|'long long'|end) but got .+",
            r"Buffer dtype mismatch; next field is at offset \d+ but 0 expected",
            re.escape(BIG_ENDIAN),
            re.escape(UNEXPECTED_Z),
            re.escape(EXPECTED_BRACE),
            re.escape(REPEATED_ARRAYS),
            re.escape(UNCLOSED_LIST),
            re.escape(TOO_COMPLEX),
            r"Does not understand character buffer dtype format string \('.'\)",
            r"Expected a comma in format string, got '.'",
            r"Expected 0 dimension\(s\), got [1-9]\d*",
        )
    ),
    re.DOTALL,
)

FORMAT_ALPHABET = "dqlgfxZT{}:()0123456789, =@^<!\t"


@settings(max_examples=400, deadline=None)
@given(text=st.text(alphabet=FORMAT_ALPHABET, max_size=40) | st.binary(max_size=24),
       kind=st.sampled_from([D, L]))
def test_any_text_gets_a_verdict(testing, text, kind):
    """Whatever the text, the check ends with acceptance or a known message."""
    verdict = testing.check_format(text, kind)
    assert verdict is None or MESSAGE_SHAPES.fullmatch(verdict), verdict
