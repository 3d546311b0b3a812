"""A plain reference for the native CSV record scanner, a character at a time.

The rules are pyarrow's CSV reader's with newlines allowed in quoted values
and empty lines kept: a record ends at LF, CRLF or a lone CR outside a quoted
part; a quote opens a quoted part only as a field's first character, a
doubled quote inside it is one quote, and a single one closes it; each
separator outside a quoted part starts another field.
"""


def reference_records(text: bytes, separator: bytes = b",", quote: bytes = b'"', *, at_end: bool = True):
    """(end, fields) of each complete record of `text`, `end` past its line
    ending.  Before the end of the input (`at_end` false) a last record
    without a line ending, or ending in a CR that is the text's last byte, is
    not complete; at the end it is, unless a quoted part is still open."""
    sep, quo = separator[0], quote[0]
    records = []
    fields, start, i, size = 1, 0, 0, len(text)
    in_quotes, field_start = False, True
    while i < size:
        byte = text[i]
        i += 1
        if in_quotes:
            if byte == quo:
                if i < size and text[i] == quo:
                    i += 1
                else:
                    in_quotes = False
            continue
        if field_start and byte == quo:
            in_quotes, field_start = True, False
            continue
        field_start = False
        if byte == sep:
            fields += 1
            field_start = True
        elif byte in b"\r\n":
            if byte == 0x0D:
                if i == size and not at_end:
                    return records
                if i < size and text[i] == 0x0A:
                    i += 1
            records.append((i, fields))
            fields, start, field_start = 1, i, True
    if at_end and start < size and not in_quotes:
        records.append((size, fields))
    return records
