# SPDX-License-Identifier: MIT
"""The benchmark's corpora: a block of a few MiB made from a fixed seed,
repeated up to the corpus size, so that every run measures the same bytes.
Importing it does nothing.
"""
import os
import random

MIB = 1024 * 1024

WORDS = ("the of and to in is that it for was on are as with his they be at one have this "
         "from or had by hot word but what some we can out other were all there when up use "
         "your how said an each she which do their time if will way about many then them "
         "write would like so these her long make thing see him two has look more day could "
         "go come did number sound no most people my over know water than call first who "
         "folding column terminal output stream buffer carriage return tabulation").split()


def prose(rng, size):
    """Paragraph lines of 20 to 200 bytes, some tab-indented, some ending in CR LF."""
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 36)))
        if rng.random() < 0.1:
            line = "\t" + line
        out += line.encode() + (b"\r\n" if rng.random() < 0.15 else b"\n")
    return bytes(out)


def long_line(rng, size):
    """Words and blanks with no LF, CR or tab at all: one endless line."""
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS).encode() + b" "
    return bytes(out)


def binary(rng, size):
    """Uniform 8-bit bytes, NUL and 255 included."""
    return rng.randbytes(size)


def code(rng, size):
    """Source lines indented by tabs, nesting one level deeper or shallower now
    and then, some with a tab-aligned trailing comment."""
    out = bytearray()
    depth = 1
    while len(out) < size:
        depth = max(0, min(6, depth + rng.choice((-1, 0, 0, 0, 1))))
        tokens = [rng.choice(("x", "n", "i", "buf", "count", "(", ")", "=", "+", "->", ";",
                              "if", "return", "0", "1", "{", "}", "out[i]", "size_t"))
                  for _ in range(rng.randint(1, 14))]
        line = "\t" * depth + " ".join(tokens)
        if rng.random() < 0.3:
            line += "\t\t/* " + " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8))) + " */"
        out += line.encode() + b"\n"
    return bytes(out)


def dense(rng, size):
    """Text dense in breaks and tabs: most lines 72 to 640 columns wide, words
    often tab-led, one line in ten ending in CR LF."""
    out = bytearray()
    while len(out) < size:
        width = rng.randint(72, 640) if rng.random() < 0.8 else rng.randint(0, 71)
        line = bytearray()
        while len(line) < width:
            if rng.random() < 0.4:
                line += b"\t"
            line += rng.choice(WORDS).encode() + b" "
        out += line[:width] + (b"\r\n" if rng.random() < 0.1 else b"\n")
    return bytes(out)


KINDS = {"prose": prose, "long-line": long_line, "binary": binary, "code": code,
         "dense": dense}


def corpus(folder, name, size, kind=None):
    """The corpus `name` of `size` bytes of `kind` (by default, the kind of
    that name) in folder/corpora/, made once."""
    kind = kind or name
    path = os.path.join(folder, "corpora", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        block = KINDS[kind](random.Random(kind), min(size, 4 * MIB))
        with open(path + ".tmp", "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)
            f.write(block[:size % len(block)])
        os.replace(path + ".tmp", path)
    return path


def sample(folder, name, size, counted):
    """The first `counted` bytes of corpus `name`, what callgrind counts,
    in folder/samples/, made once."""
    path = os.path.join(folder, "samples", name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(corpus(folder, name, size), "rb") as f, open(path, "wb") as g:
            g.write(f.read(counted))
    return path
