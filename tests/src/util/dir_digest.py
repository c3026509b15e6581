#!/usr/bin/env python3
"""Computes the loader's file and directory digests independently, with hashlib.

    dir_digest.py file PATH       sha256 of the hex sha256 of the file's bytes
    dir_digest.py directory PATH  sha256 of the concatenated hex sha256 of every file below
                                  PATH (".git" and ".hg" directly below it left out), ordered
                                  by their paths with only A-Z lowered, as unsigned bytes, and
                                  paths equal once lowered by their own bytes
"""

import hashlib
import os
import sys


def hexdigest(data):
    return hashlib.sha256(data).hexdigest()


def files_below(prefix, top):
    found = []
    for name in os.listdir(prefix):
        path = prefix + name
        if os.path.isdir(path):
            if not (top and name in (b".git", b".hg")):
                found += files_below(path + b"/", False)
        else:
            found.append(path)
    return found


def order_key(path):
    return (bytes(c + 32 if 65 <= c <= 90 else c for c in path), path)


def directory_digest(path):
    prefix = path if path.endswith(b"/") else path + b"/"
    paths = sorted(files_below(prefix, True), key=order_key)
    text = "".join(hexdigest(open(p, "rb").read()) for p in paths)
    return hexdigest(text.encode("ascii"))


def main():
    kind, path = sys.argv[1], os.fsencode(sys.argv[2])
    if kind == "file":
        print(hexdigest(hexdigest(open(path, "rb").read()).encode("ascii")))
    else:
        print(directory_digest(path))


if __name__ == "__main__":
    main()
