"""What a column view reads, and the messages it refuses a buffer with."""

# The two kinds of column view: values read as doubles, qualities and
# timestamps as 64-bit integers.
D, L = "double", "long long"

BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"


def wrong_dimensions(got):
    return f"Buffer has wrong number of dimensions (expected 1, got {got})"


def mismatch(kind, got):
    return f"Buffer dtype mismatch, expected '{kind}' but got {got}"


def after_match(got):
    return f"Buffer dtype mismatch, expected end but got {got}"


def unknown(character):
    return f"Does not understand character buffer dtype format string ('{character}')"


def same_elements(kind, elements, array):
    """Elements bit for bit: keeps -0.0 apart from 0.0 and NaN equal to NaN."""
    if kind == D:
        return [x.hex() for x in elements] == [float(x).hex() for x in array]
    return elements == [int(x) for x in array]
