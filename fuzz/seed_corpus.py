"""Write the seed corpus of a fuzz target, one file per input, named by the
SHA-1 of the input as libFuzzer names its own finds.  Inputs longer than the
fuzzer's input limit (MAX_LEN, as .ci/fuzz.sh passes it) are left out: the
fuzzer would cut them anyway.

- format_check: the format texts of tests/test_format_check.py;
- csv_records: CSV texts in the shapes plant exports take (quoted values
  with separators and line breaks, CRLF, a BOM, doubled quotes, an unclosed
  quote), each behind the three bytes that choose the dialect, the cut and
  the scan size (see fuzz/csv_records_fuzzer.cpp);
- tag_codes: tag names of plant exports, in runs and interleaved, long
  ones sharing their first bytes, across chunks (see
  fuzz/tag_codes_fuzzer.cpp).

    python fuzz/seed_corpus.py TARGET CORPUS_DIR [MAX_LEN]
"""
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

CSV_TEXTS = [
    b"Timestamp,Value,Quality\n2024-03-01T00:00:00Z,1.5,192\n2024-03-01T00:00:01Z,1.7,192\n",
    b"Timestamp,Value,Quality\r\n2024-03-01T00:00:00Z,1.5,192\r\n2024-03-01T00:00:01Z,1.7,192",
    b"\xef\xbb\xbf,Timestamp,Value\n0,1,2\n1,3,4\n",
    b'"Timestamp","Value","Note"\n"1","2","a, ""b""\nc"\n"3","4",plain\r',
    b'a,"b\r\nc"x,d\n\n"e""",f\n"never closed,\n',
    b"a;b;c\rd;e;f\re;\"g;h\";i\r",
]


def format_check_inputs():
    sys.path.insert(0, str(ROOT / "tests"))
    import test_format_check

    for case in test_format_check.ALL_CASES:
        text = case.values[0]
        yield text if isinstance(text, bytes) else text.encode("utf-8")


def csv_records_inputs():
    # Dialect byte 0 is ',' with '"', 5 is ';' with '"'; the second byte
    # sets the cut and the records per scan; an even third byte keeps the
    # text as it is.
    for text in CSV_TEXTS:
        for control in (b"\x00\x03\x00", b"\x05\x41\x02", b"\x00\xff\x00"):
            yield control + text


TAG_NAMES = [b"PLANT1.UNIT3.TEMP", b"PLANT1.UNIT3.PRES", b"PLANT1.UNIT3", b"", b"a", b"12345678", b"123456789012"]


def tag_codes_inputs():
    # Byte 0xf0 ends a tag, 0xf3 ends it repeated four times, 0xfe ends a
    # chunk; the first byte chooses the offsets' width and the alphabet.
    for first in (b"\x00", b"\x01", b"\x80"):
        yield first + b"\xf0".join(TAG_NAMES) + b"\xf0"
        yield first + b"\xf3".join(TAG_NAMES[::-1]) + b"\xfe" + b"\xf0".join(TAG_NAMES) + b"\xff"


TARGETS = {"format_check": format_check_inputs, "csv_records": csv_records_inputs, "tag_codes": tag_codes_inputs}


def main(target: str, corpus: pathlib.Path, max_len: int) -> None:
    inputs = {data for data in TARGETS[target]() if len(data) <= max_len}
    corpus.mkdir(parents=True, exist_ok=True)
    for data in sorted(inputs):
        (corpus / hashlib.sha1(data).hexdigest()).write_bytes(data)
    print(f"{len(inputs)} seed inputs of {target} in {corpus}")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in TARGETS:
        sys.exit(__doc__)
    main(sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) == 4 else 4096)
