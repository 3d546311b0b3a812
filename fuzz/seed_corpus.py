"""Write the format texts of tests/test_format_check.py into the fuzzer's
seed corpus, one file each, named by the SHA-1 of the text as libFuzzer
names its own finds. Texts longer than the fuzzer's input limit (MAX_LEN,
as .ci/fuzz.sh passes it) are left out: the fuzzer would cut them anyway.

    python fuzz/seed_corpus.py
"""
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus" / "format_check"
MAX_LEN = 4096

sys.path.insert(0, str(ROOT / "tests"))
import test_format_check  # noqa: E402

texts = set()
for case in test_format_check.ALL_CASES:
    text = case.values[0]
    text = text if isinstance(text, bytes) else text.encode("utf-8")
    if len(text) <= MAX_LEN:
        texts.add(text)
CORPUS.mkdir(parents=True, exist_ok=True)
for text in sorted(texts):
    (CORPUS / hashlib.sha1(text).hexdigest()).write_bytes(text)
print(f"{len(texts)} texts in {CORPUS.relative_to(ROOT)}")
