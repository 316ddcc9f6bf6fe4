#!/usr/bin/env python3
"""Writes common/casefold_pairs.inc, the Unicode simple case folding that
key matching ignores letter case by, from the Unicode Character Database.

Each pair maps a code point to its simple case folding (CaseFolding.txt,
statuses C and S: the common and the simple mappings, one code point to
one); a code point that is not listed folds to itself.

Run by hand when the Unicode data changes, and commit the output:
    python3 common/gen_casefold.py [UCD folder] > common/casefold_pairs.inc
The UCD folder defaults to /usr/share/unicode (Debian's unicode-data).
"""

import os
import sys

sys.dont_write_bytecode = True  # leave no cache beside the sources
from gen_printable import print_table  # noqa: E402


def simple_foldings(ucd):
    """Yields (code point, folding) in ascending order of the code point."""
    with open(os.path.join(ucd, "CaseFolding.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = (field.strip() for field in line.split(";")[:3])
            if status in ("C", "S"):
                yield int(code, 16), int(mapping, 16)


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    print_table("gen_casefold.py", ucd,
                "Each code point with its simple case folding, in ascending order.",
                sorted(simple_foldings(ucd)))


if __name__ == "__main__":
    main()
