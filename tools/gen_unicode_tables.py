#!/usr/bin/env python3
"""Generates src/support/unicode_tables.{hpp,cpp} from the Unicode Character
Database (Debian's unicode-data, /usr/share/unicode).

The tables decide how names are compared, hashed and therefore ordered in the
archives, so they are frozen: only characters assigned by Unicode 4.0 are
used, whatever version of the database is installed.  The output is committed;
the build never runs this script.

    python3 tools/gen_unicode_tables.py [UCD-DIR] [OUT-DIR]
"""

import os
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "src", "support")
AGE = (4, 0)


def lines(name):
    with open(os.path.join(UCD, name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def code_range(text):
    if ".." in text:
        lo, hi = text.split("..")
        return range(int(lo, 16), int(hi, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


# ------------------------------------------------------------ database

assigned = set()
for fields in lines("DerivedAge.txt"):
    if tuple(int(x) for x in fields[1].split(".")) <= AGE:
        assigned.update(code_range(fields[0]))

combining = {}
decomposition = {}
for fields in lines("UnicodeData.txt"):
    cp = int(fields[0], 16)
    if cp not in assigned or fields[1].endswith("First>"):
        continue
    if int(fields[3]):
        combining[cp] = int(fields[3])
    if fields[5] and not fields[5].startswith("<"):
        decomposition[cp] = [int(x, 16) for x in fields[5].split()]

folding = {}
for fields in lines("CaseFolding.txt"):
    cp, status, target = int(fields[0], 16), fields[1], fields[2]
    # Simple folding only: one character for one (full and Turkic mappings
    # are not part of the file-name rules).
    if status in ("C", "S") and cp in assigned:
        t = int(target, 16)
        if t in assigned:
            folding[cp] = t
# The file-name case table folds the Georgian capitals to the letters of
# Unicode 4.0 (the small forms U+2D00... came later) and leaves the Angstrom
# sign alone: it stays undecomposed, so folding it to U+00E5 would make it
# differ from the very letter it folds to.
for cp in range(0x10A0, 0x10C6):
    folding[cp] = cp + 0x30
folding.pop(0x212B, None)

exclusions = set()
for fields in lines("CompositionExclusions.txt"):
    exclusions.update(code_range(fields[0]))

IGNORABLE = (set(range(0x200C, 0x2010)) | set(range(0x202A, 0x202F))
             | set(range(0x206A, 0x2070)) | {0xFEFF})


def excluded_range(cp):
    return 0x2000 <= cp <= 0x2FFF or 0xF900 <= cp <= 0xFAFF


def is_hangul(cp):
    return 0xAC00 <= cp <= 0xD7A3


def ccc(cp):
    return combining.get(cp, 0)


# ------------------------------------------------------------ the two forms

def decomp(cp):
    """Canonical decomposition, except in the two excluded ranges."""
    if excluded_range(cp) or cp not in decomposition:
        return [cp]
    out = []
    for x in decomposition[cp]:
        out += decomp(x)
    return out


def fold_decomp(cp):
    """Case-folded canonical decomposition without the ignorable characters."""
    if cp in IGNORABLE:
        return []
    d = decomp(cp)
    if d != [cp]:
        out = []
        for x in d:
            out += fold_decomp(x)
        return out
    if cp in folding:
        return fold_decomp(folding[cp])
    return [cp]


def canonical_order(seq):
    out, run = [], []
    for cp in seq:
        if ccc(cp):
            run.append(cp)
        else:
            out += sorted(run, key=ccc)
            run = []
            out.append(cp)
    return out + sorted(run, key=ccc)


def utf8(seq):
    return "".join(chr(c) for c in seq).encode("utf-8", "surrogatepass")


def form_table(form, name):
    """The page tables of one form: (pageIndex, high, low, replacements)."""
    changed = {}
    for cp in range(0x80, 0x10000):
        if is_hangul(cp) or 0xD800 <= cp <= 0xDFFF:
            continue
        r = canonical_order(form(cp))
        if r != [cp]:
            changed[cp] = r
    # Shared texts are stored once (a capital and its small letter give the
    # same case-insensitive text).
    replacements = bytearray()
    entry = {}
    seen = {}
    for cp in sorted(changed):
        text = utf8(changed[cp])
        assert len(text) < 256
        assert len(text) <= 6 * len(utf8([cp])), hex(cp)
        if text not in seen:
            seen[text] = len(replacements)
            replacements.append(len(text))
            replacements += text
        off = seen[text]
        assert off < (256 - 2) * 256
        entry[cp] = (off // 256 + 2, off % 256)
    for cp in range(0xAC00, 0xD7A4):
        entry[cp] = (1, 0)
    pages = [bytes(128)]  # page 0: nothing changes
    page_of = {pages[0]: 0}
    index = []
    for block in range(1024):
        page = bytearray(128)
        for k in range(64):
            hi, lo = entry.get(block * 64 + k, (0, 0))
            page[k], page[64 + k] = hi, lo
        page = bytes(page)
        if page not in page_of:
            page_of[page] = len(pages)
            pages.append(page)
        index.append(page_of[page])
    assert len(pages) < 256
    high = b"".join(p[:64] for p in pages)
    low = b"".join(p[64:] for p in pages)
    print("%s: %d code points change, %d pages, %d bytes of replacements"
          % (name, len(changed), len(pages), len(replacements)))
    return changed, bytes(index), high, low, bytes(replacements)


fold_changed, *fold_tables = form_table(fold_decomp, "fold")
decomp_changed, *decomp_tables = form_table(decomp, "decomp")

# The forms must be fixed points of themselves, and a precomposed character
# must give the form of its decomposition.
for changed, form in ((fold_changed, fold_decomp), (decomp_changed, decomp)):
    for cp, r in changed.items():
        for x in r:
            assert canonical_order(form(x)) == [x], (hex(cp), hex(x))
assert fold_changed[0x00C5] == [0x61, 0x30A]
assert decomp_changed[0x00C5] == [0x41, 0x30A]
assert 0x212B not in fold_changed and fold_changed[0x2160] == [0x2170]
assert fold_changed[0x03A3] == [0x03C3] and fold_changed[0x03C2] == [0x03C3]
assert fold_changed[0x10A0] == [0x10D0] and fold_changed[0x10C5] == [0x10F5]
assert 0x1E9E not in fold_changed and fold_changed[0x200D] == []
assert 0x200D not in decomp_changed
# Nothing in the excluded ranges may fold to a character that decomposes:
# its two spellings would then differ in the case-insensitive form.
for cp, t in folding.items():
    if excluded_range(cp):
        assert decomp(t) == [t], hex(cp)

# ------------------------------------------------------------ combining classes

nonzero = sorted(cp for cp in combining if cp < 0x10000)
assert len(nonzero) == 322 and nonzero[-1] == 0xFE23, (len(nonzero), hex(nonzero[-1]))
cc_index = bytearray(256)
cc_pages = bytearray()
for hi in sorted(set(cp >> 8 for cp in nonzero)):
    cc_index[hi] = len(cc_pages) // 256 + 1
    page = bytearray(256)
    for lo in range(256):
        page[lo] = ccc(hi << 8 | lo)
    cc_pages += page
assert len(cc_pages) // 256 == 20
combining_classes = bytes(cc_index) + bytes(cc_pages)

# ------------------------------------------------------------ composition

pairs = []
for cp, d in decomposition.items():
    if (cp < 0x10000 and len(d) == 2 and cp not in exclusions
            and ccc(d[0]) == 0):
        pairs.append((d[1], d[0], cp))
pairs.sort()
seconds = sorted(set(p[0] for p in pairs))
assert len(pairs) == 917 and len(seconds) == 53, (len(pairs), len(seconds))
composition_index = []
composition_pairs = []
for s in seconds:
    group = [(first, comp) for (sec, first, comp) in pairs if sec == s]
    composition_index.append((s, len(group) * 65536 + len(composition_pairs)))
    composition_pairs += group

combinable = set(seconds) | set(range(0x1161, 0x1176)) | set(range(0x11A8, 0x11C3))
assert min(combinable) >= 0x300
cb_index = bytearray(256)
cb_pages = bytearray()
for hi in sorted(set(cp >> 8 for cp in combinable)):
    page = bytearray(32)
    for lo in range(256):
        if hi << 8 | lo in combinable:
            page[lo >> 3] |= 1 << (lo & 7)
    cb_index[hi] = 255 if page == bytearray(b"\xff" * 32) else len(cb_pages) // 32 + 1
    if cb_index[hi] != 255:
        cb_pages += page
assert len(cb_pages) // 32 < 255
combinable_bitmap = bytes(cb_index) + bytes(cb_pages)

# ------------------------------------------------------------ file names

to_private = list(range(128))
for c in range(1, 32):
    to_private[c] = 0xF000 + c
for k, ch in enumerate('"*:<>?\\|'):
    to_private[ord(ch)] = 0xF020 + k
from_private = bytearray(42)
for c in range(128):
    if to_private[c] != c:
        from_private[to_private[c] - 0xF000] = c
from_private[0x28] = ord(" ")
from_private[0x29] = ord(".")
assert all(from_private[1:])

UTF8_SEQUENCES = [
    [(0x01, 0x7F)],
    [(0xC2, 0xDF), (0x80, 0xBF)],
    [(0xE0, 0xE0), (0xA0, 0xBF), (0x80, 0xBF)],
    [(0xE1, 0xEC), (0x80, 0xBF), (0x80, 0xBF)],
    [(0xED, 0xED), (0x80, 0x9F), (0x80, 0xBF)],
    [(0xEE, 0xEF), (0x80, 0xBF), (0x80, 0xBF)],
    [(0xF0, 0xF0), (0x90, 0xBF), (0x80, 0xBF), (0x80, 0xBF)],
    [(0xF1, 0xF3), (0x80, 0xBF), (0x80, 0xBF), (0x80, 0xBF)],
    [(0xF4, 0xF4), (0x80, 0x8F), (0x80, 0xBF), (0x80, 0xBF)],
]

# ------------------------------------------------------------ output

fold_ascii = bytes(c + 32 if 0x41 <= c <= 0x5A else c for c in range(128))
decomp_ascii = bytes(range(128))

byte_tables = [
    ("combiningClasses", combining_classes,
     "Combining class of U+0000..U+FFFF: 256 page numbers by high byte (0 = class 0),\n"
     "// then the pages; page p starts at 256 + (p - 1) * 256."),
    ("foldAscii", fold_ascii, "Case-insensitive form of each ASCII byte."),
    ("foldPageIndex", fold_tables[0], "Page of code point >> 6 in foldHigh/foldLow."),
    ("foldHigh", fold_tables[1],
     "0: unchanged; 1: Hangul syllable; n >= 2: replacement at (n - 2) * 256 + low."),
    ("foldLow", fold_tables[2], "Low byte of the replacement offset."),
    ("foldReplacements", fold_tables[3],
     "Length byte, then that many bytes of UTF-8 (length 0 removes the character)."),
    ("decompAscii", decomp_ascii, "The case-sensitive tables: same layout as fold*."),
    ("decompPageIndex", decomp_tables[0], None),
    ("decompHigh", decomp_tables[1], None),
    ("decompLow", decomp_tables[2], None),
    ("decompReplacements", decomp_tables[3], None),
    ("combinableBitmap", combinable_bitmap,
     "Second members of compositions: 256 page numbers by high byte (0 = none,\n"
     "// 255 = all), then pages of 32 bytes, page p at 256 + (p - 1) * 32;\n"
     "// bit c & 7 of byte (c & 0xFF) >> 3."),
    ("privateToFileName", bytes(from_private),
     "ASCII character of unit U+F000 + k, k = 1..41."),
]


def c_bytes(data, indent="  "):
    rows = []
    for i in range(0, len(data), 16):
        rows.append(indent + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "\n".join(rows)


HEADER_NOTE = ("// Generated by tools/gen_unicode_tables.py from the Unicode 4.0 character\n"
               "// data; do not edit.")

hpp = [HEADER_NOTE,
       "//\n// Unicode_tables: the frozen data behind Unicode.  They decide the order and\n"
       "// the hashes of names in archives, so both hosts must hold the same ones.\n",
       "#pragma once\n", "#include <cstddef>", "#include <cstdint>\n",
       "namespace Unicode_tables {\n"]
cpp = [HEADER_NOTE + "\n", '#include "support/unicode_tables.hpp"\n',
       "namespace Unicode_tables {\n"]
for name, data, comment in byte_tables:
    if comment:
        hpp.append("// " + comment)
    hpp.append("extern const std::uint8_t %s[%d];" % (name, len(data)))
    cpp.append("const std::uint8_t %s[%d] = {\n%s\n};\n" % (name, len(data), c_bytes(data)))

hpp.append("\n// (second character, count * 65536 + start in compositionPairs), sorted.")
hpp.append("constexpr std::size_t compositionIndexSize = %d;" % len(composition_index))
hpp.append("extern const std::uint32_t compositionIndex[compositionIndexSize][2];")
hpp.append("// (first character, composite), sorted by first within each slice.")
hpp.append("constexpr std::size_t compositionPairsSize = %d;" % len(composition_pairs))
hpp.append("extern const std::uint32_t compositionPairs[compositionPairsSize][2];")
for name, rows in (("compositionIndex", composition_index), ("compositionPairs", composition_pairs)):
    body = "\n".join("  {0x%04x, 0x%06x}," % r for r in rows)
    cpp.append("const std::uint32_t %s[%sSize][2] = {\n%s\n};\n" % (name, name, body))

hpp.append("\n// UTF-16 unit written for each ASCII character in a file name.")
hpp.append("extern const std::uint16_t fileNameToPrivate[128];")
body = "\n".join("  " + ", ".join("0x%04x" % u for u in to_private[i:i + 8]) + ","
                 for i in range(0, 128, 8))
cpp.append("const std::uint16_t fileNameToPrivate[128] = {\n%s\n};\n" % body)

hpp.append("\n// The well-formed UTF-8 sequences, in the order they are tried.")
hpp.append("struct ByteRange {\n  std::uint8_t lo, hi;\n};")
hpp.append("struct Utf8Sequence {\n  std::uint8_t length;\n  ByteRange bytes[4];\n};")
hpp.append("constexpr std::size_t utf8SequencesSize = %d;" % len(UTF8_SEQUENCES))
hpp.append("extern const Utf8Sequence utf8Sequences[utf8SequencesSize];")
rows = []
for seq in UTF8_SEQUENCES:
    ranges = ", ".join("{0x%02x, 0x%02x}" % r for r in seq)
    rows.append("  {%d, {%s}}," % (len(seq), ranges))
cpp.append("const Utf8Sequence utf8Sequences[utf8SequencesSize] = {\n%s\n};\n" % "\n".join(rows))

hpp.append("\n}  // namespace Unicode_tables")
cpp.append("}  // namespace Unicode_tables")

with open(os.path.join(OUT, "unicode_tables.hpp"), "w") as f:
    f.write("\n".join(hpp) + "\n")
with open(os.path.join(OUT, "unicode_tables.cpp"), "w") as f:
    f.write("\n".join(cpp) + "\n")
