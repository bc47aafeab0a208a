"""Fails when a tracked file, or a tracked path, names the company that makes the speakers.

The project never names it. So that this check does not name it either, only the SHA-256 digest
of the name in lower case is kept here. Every word of the tree is compared with it: a word is a
run of letters, split where a lower-case letter is followed by a capital ("MakerSpeaker" is two
words), case ignored.

usage: /usr/bin/python3 tests/tree/names_test.py   (from anywhere inside the checkout)
Exits 77 (skipped) outside a git checkout.
"""

import hashlib
import re
import subprocess
import sys

FORBIDDEN = {"e0d7680971095e5adc1f7617b583df4d5b36e61e6f8f84b478c6966ddf14eb54"}
LENGTHS = {4}
WORD = re.compile(rb"[A-Z]+(?![a-z])|[A-Z]?[a-z]+")


def words(data):
    for m in WORD.finditer(data):
        if len(m.group()) in LENGTHS:
            yield m.group().lower()


def main():
    try:
        root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                              capture_output=True).stdout.strip()
        paths = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True,
                               cwd=root).stdout.split(b"\0")
    except (OSError, subprocess.CalledProcessError):
        print("not a git checkout: skipped")
        return 77
    digests = {}
    found = []
    for path in filter(None, paths):
        try:
            with open(root + b"/" + path, "rb") as f:
                data = f.read()
        except OSError:
            continue  # deleted in the work tree, not yet in the index
        for word in set(words(path)) | set(words(data)):
            digest = digests.get(word)
            if digest is None:
                digest = digests[word] = hashlib.sha256(word).hexdigest()
            if digest in FORBIDDEN:
                found.append(path.decode(errors="replace"))
                break
    for path in found:
        print(f"{path}: names the speakers' maker; use a neutral text such as 'Speaker maker'")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
