"""The corpora of the Python benchmarks: real files, and generated
documents with whole and near duplicates."""

from __future__ import annotations

import os
import random

MIN_CORPUS_FILES = 500


def load_corpus(root: str, limit_bytes: int) -> list[tuple[bytes, bytes]]:
    items: list[tuple[bytes, bytes]] = []
    total = 0
    for directory, subdirs, names in os.walk(root):
        subdirs.sort()
        for name in sorted(names):
            path = os.path.join(directory, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            items.append((os.fsencode(os.path.relpath(path, root)), data))
            total += len(data)
            if total >= limit_bytes:
                return items
    return items


def generated_corpus(n: int = 4000, seed: int = 7) -> list[tuple[bytes, bytes]]:
    """Documents drawn from a pool of 800, some far more often than others,
    as licences and boilerplate recur; one in five copies carries a small
    edit (a revision line), so near duplicates are mixed in."""
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(2000)]
    paragraphs = [" ".join(rng.choices(words, k=120)).encode() for _ in range(300)]
    pool = [b"\n\n".join(rng.choices(paragraphs, k=rng.randint(2, 12))) for _ in range(800)]
    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(len(pool))]
    items = []
    for i in range(n):
        body = rng.choices(pool, weights)[0]
        if rng.random() < 0.2:
            body += f"\nrevision {rng.randint(0, 5)}\n".encode()
        items.append((f"doc/{i:05d}.txt".encode(), body))
    return items
