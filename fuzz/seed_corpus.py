"""Write the format texts of tests/test_format_check.py into a seed corpus
for the fuzzer, one file each, named by the SHA-1 of the text as libFuzzer
names its own finds. Texts longer than the fuzzer's input limit (MAX_LEN,
as .ci/fuzz.sh passes it) are left out: the fuzzer would cut them anyway.

    python fuzz/seed_corpus.py CORPUS_DIR [MAX_LEN]
"""
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

sys.path.insert(0, str(ROOT / "tests"))
import test_format_check  # noqa: E402


def main(corpus: pathlib.Path, max_len: int) -> None:
    texts = set()
    for case in test_format_check.ALL_CASES:
        text = case.values[0]
        text = text if isinstance(text, bytes) else text.encode("utf-8")
        if len(text) <= max_len:
            texts.add(text)
    corpus.mkdir(parents=True, exist_ok=True)
    for text in sorted(texts):
        (corpus / hashlib.sha1(text).hexdigest()).write_bytes(text)
    print(f"{len(texts)} seed texts in {corpus}")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(pathlib.Path(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) == 3 else 4096)
