#!/usr/bin/env python3
"""Build-time generator: turns opcode_map.txt into the decoder's attribute
tables (a C++ source and its header), after checking the rules the tables
must follow and the number of nonzero entries of every table."""

import re
import sys

PREFIX_CLASS = 0x1F
ESCAPE_SHIFT, GROUP_SHIFT, IMM_SHIFT = 5, 7, 12
HAS_MODRM = 1 << 15
FORCE_64 = 1 << 16
SECOND_IMM8 = 1 << 17
MEM_OFFSET = 1 << 18
VARIANTS = 1 << 19
VEX_ALLOWED = 1 << 20
VEX_REQUIRED = 1 << 21
EVEX_REQUIRED = 1 << 22
NOT_WITH_REX2 = 1 << 23
PP66_16BIT = 1 << 25
ESCAPE_MASK = 3 << ESCAPE_SHIFT
GROUP_MASK = 0x1F << GROUP_SHIFT
IMM_MASK = 7 << IMM_SHIFT
UNUSED_BITS = (1 << 24) | 0xFC000000

# Operand addressing methods coded by a ModRM byte.
MODRM_METHODS = set("CDEGMNPQRSUVW")
IMM_KINDS = {"Ib": 1, "Jb": 1, "Iw": 2, "Id": 3, "Iq": 4, "Ap": 5, "Iz": 6, "Jz": 6, "Iv": 7}
VARIANT_SUFFIX = {0: "", 1: "_66", 2: "_f3", 3: "_f2"}
PREFIX_WORDS = {"66": 1, "f3": 2, "f2": 3}
MAPS = ["onebyte", "0f", "0f38", "0f3a", "map4", "map5", "map6", "map7"]

# Nonzero entries of every table that exists.
EXPECTED = {
    "opattr_onebyte": 210,
    "opattr_0f": 222, "opattr_0f_66": 126, "opattr_0f_f3": 34, "opattr_0f_f2": 34,
    "opattr_0f38": 213, "opattr_0f38_66": 202, "opattr_0f38_f3": 50, "opattr_0f38_f2": 26,
    "opattr_0f3a": 75, "opattr_0f3a_66": 72, "opattr_0f3a_f3": 2, "opattr_0f3a_f2": 1,
    "opattr_map4": 83, "opattr_map4_66": 49, "opattr_map4_f3": 5, "opattr_map4_f2": 17,
    "opattr_map5": 25, "opattr_map5_66": 11, "opattr_map5_f3": 18, "opattr_map5_f2": 3,
    "opattr_map6": 43, "opattr_map6_66": 39, "opattr_map6_f3": 4, "opattr_map6_f2": 4,
    "opattr_map7": 1, "opattr_map7_f3": 1, "opattr_map7_f2": 1,
    "opattr_grp4": 2, "opattr_grp5": 2, "opattr_grp6": 8, "opattr_grp7": 8, "opattr_grp8": 2,
    "opattr_grp9": 7, "opattr_grp10": 7, "opattr_grp10_f2": 1, "opattr_grp11": 8,
    "opattr_grp11_f3": 1, "opattr_grp13": 4, "opattr_grp14": 1, "opattr_grp15": 1,
    "opattr_grp15_f3": 1, "opattr_grp16": 3, "opattr_grp16_66": 3, "opattr_grp17": 5,
    "opattr_grp17_66": 5, "opattr_grp18": 4, "opattr_grp18_66": 4, "opattr_grp21": 7,
    "opattr_grp21_66": 1, "opattr_grp21_f3": 7, "opattr_grp21_f2": 1, "opattr_grp24": 3,
    "opattr_grp24_66": 1, "opattr_grp24_f3": 2, "opattr_grp25": 4, "opattr_grp25_66": 4,
    "opattr_grp26": 4, "opattr_grp26_66": 4, "opattr_grp27": 3,
}
EXPECTED_SLOTS = 71


class MapError(Exception):
    pass


def operand_bits(operands, where):
    bits, imms = 0, []
    for op in operands.split(",") if operands else []:
        for alt in op.split("/"):
            if not re.fullmatch(r"[A-Z][a-z0-9]*", alt):
                continue  # a fixed register (AL, rAX, CL, DX, ES ...)
            if alt[0] in MODRM_METHODS:
                bits |= HAS_MODRM
            if alt in ("Ob", "Ov"):
                bits |= MEM_OFFSET
            if alt[0] == "L":  # register coded in the top half of an imm8
                imms.append(1)
            elif alt in IMM_KINDS:
                imms.append(IMM_KINDS[alt])
            elif alt[0] in "IJ":
                raise MapError(f"{where}: unknown immediate code {alt}")
    if len(imms) > 2 or (len(imms) == 2 and imms[1] != 1):
        raise MapError(f"{where}: unsupported immediates {operands}")
    if imms:
        bits |= imms[0] << IMM_SHIFT
    if len(imms) == 2:
        bits |= SECOND_IMM8
    return bits


class Form:
    """One instruction form: the bits of its operands and flags."""

    def __init__(self, bits, vex):
        self.bits = bits    # everything but the VEX validity bits
        self.vex = vex      # None (legacy only), "v", "v1" or "ev"


def parse(path):
    forms = {}              # (table key, variant, index) -> [Form]
    section = None
    for lineno, raw in enumerate(open(path), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{lineno}"
        m = re.fullmatch(r"\[(\w+)(?: (\d+))?\]", line)
        if m:
            if m.group(1) == "group":
                section = ("group", int(m.group(2)))
            elif m.group(1) in MAPS and m.group(2) is None:
                section = ("map", m.group(1))
            else:
                raise MapError(f"{where}: unknown section {line}")
            continue
        if section is None:
            raise MapError(f"{where}: entry outside a section")
        flags = []
        fm = re.search(r"\(([^)]*)\)\s*$", line)
        if fm:
            flags = [f.strip() for f in fm.group(1).split(",")]
            line = line[:fm.start()].strip()
        tokens = line.split()
        opcodes = tokens.pop(0)
        variant = 0
        if tokens and tokens[0] in PREFIX_WORDS:
            variant = PREFIX_WORDS[tokens.pop(0)]
        if not tokens or len(tokens) > 2:
            raise MapError(f"{where}: expected a mnemonic and at most one operand list")
        operands = tokens[1] if len(tokens) == 2 else ""
        if section[0] == "group":
            m = re.fullmatch(r"/([0-7])(?:-/([0-7]))?", opcodes)
            size = 8
        else:
            m = re.fullmatch(r"([0-9a-f]{2})(?:-([0-9a-f]{2}))?", opcodes)
            size = 256
        if not m:
            raise MapError(f"{where}: bad opcode {opcodes}")
        first = int(m.group(1), 16)
        last = int(m.group(2), 16) if m.group(2) else first
        if last < first or last >= size:
            raise MapError(f"{where}: bad range {opcodes}")
        bits = operand_bits(operands, where)
        vex = None
        for f in flags:
            if f in ("v", "v1", "ev"):
                if vex:
                    raise MapError(f"{where}: two validity flags")
                vex = f
            elif f == "f64":
                bits |= FORCE_64
            elif f == "nr2":
                bits |= NOT_WITH_REX2
            elif f == "pp66":
                bits |= PP66_16BIT
            elif re.fullmatch(r"pfx=\d+", f):
                bits |= int(f[4:])
            elif re.fullmatch(r"esc=[1-3]", f):
                bits |= int(f[4:]) << ESCAPE_SHIFT
            elif re.fullmatch(r"grp=\d+", f) and 1 <= int(f[4:]) <= 27:
                bits |= int(f[4:]) << GROUP_SHIFT
            else:
                raise MapError(f"{where}: unknown flag {f}")
        if bits & PREFIX_CLASS and section != ("map", "onebyte"):
            raise MapError(f"{where}: prefix class outside the one-byte map")
        key = section[1] if section[0] == "map" else f"grp{section[1]}"
        for index in range(first, last + 1):
            forms.setdefault((key, variant, index), []).append(Form(bits, vex))
    return forms


def merge(forms):
    """Attribute word of the forms sharing one opcode and prefix."""
    bits = 0
    for f in forms:
        bits |= f.bits
    kinds = {f.vex for f in forms}
    if kinds != {None}:
        bits |= VEX_ALLOWED
        if None not in kinds and "v" not in kinds:
            bits |= EVEX_REQUIRED if kinds == {"ev"} else VEX_REQUIRED
    return bits


def build(forms):
    tables = {}
    keys = sorted({k for (k, _, _) in forms})
    for key in keys:
        size = 8 if key.startswith("grp") else 256
        rows = [[0] * size for _ in range(4)]
        for variant in range(4):
            for index in range(size):
                fs = forms.get((key, variant, index))
                if fs:
                    rows[variant][index] = merge(fs)
        # The table without prefix tells that prefixed forms exist; an
        # opcode known only with a prefix sends the lookup on.
        for index in range(size):
            if any(forms.get((key, v, index)) for v in (1, 2, 3)):
                rows[0][index] |= VARIANTS
        for variant in range(4):
            if any(rows[variant]):
                name = ("opattr_" + key) + VARIANT_SUFFIX[variant]
                tables[name] = rows[variant]
    return tables


def check(tables):
    errors = []

    def err(msg):
        errors.append(msg)

    for name, t in tables.items():
        for i, e in enumerate(t):
            at = f"{name}[{i:#x}]"
            if e & UNUSED_BITS:
                err(f"{at}: unused bits set")
            if e & VEX_REQUIRED and e & EVEX_REQUIRED:
                err(f"{at}: VEX and EVEX both required")
            if e & (VEX_REQUIRED | EVEX_REQUIRED) and not e & VEX_ALLOWED:
                err(f"{at}: required without VEX_ALLOWED")
            if e & PREFIX_CLASS and name != "opattr_onebyte":
                err(f"{at}: prefix class outside the one-byte map")
            if e & ESCAPE_MASK and not (name, i) in (("opattr_onebyte", 0x0F), ("opattr_0f", 0x38), ("opattr_0f", 0x3A)):
                err(f"{at}: escape id outside 0F, 0F 38 and 0F 3A")
        if name.startswith("opattr_0f38"):
            for i, e in enumerate(t):
                if e not in (0, VARIANTS) and (not e & HAS_MODRM or e & IMM_MASK):
                    err(f"{name}[{i:#x}]: 0F 38 entry without ModRM or with an immediate")
        if name.startswith("opattr_0f3a"):
            for i, e in enumerate(t):
                if e not in (0, VARIANTS) and (not e & HAS_MODRM or (e & IMM_MASK) >> IMM_SHIFT != 1):
                    err(f"{name}[{i:#x}]: 0F 3A entry without ModRM and imm8")
        if name.startswith(("opattr_map4", "opattr_map5", "opattr_map6")):
            need = HAS_MODRM | VEX_ALLOWED | EVEX_REQUIRED
            pp01 = not name.endswith(("_f3", "_f2"))
            for i, e in enumerate(t):
                if e in (0, VARIANTS):
                    continue
                if e & need != need:
                    err(f"{name}[{i:#x}]: EVEX map entry without ModRM, VEX_ALLOWED, EVEX_REQUIRED")
                kind = (e & IMM_MASK) >> IMM_SHIFT
                if name.startswith("opattr_map4"):
                    if e & PP66_16BIT and not pp01:
                        err(f"{name}[{i:#x}]: PP66_16BIT outside pp 0 and 1")
                    if kind not in (0, 1, 6) or (kind and not pp01):
                        err(f"{name}[{i:#x}]: immediate kind {kind} in map 4")
                elif kind:
                    err(f"{name}[{i:#x}]: immediate in map 5/6")
        elif name.startswith("opattr_") and any(e & PP66_16BIT for e in t):
            err(f"{name}: PP66_16BIT outside map 4")
    want_0f38 = {0xC6: 0x8C80, 0xC7: 0x8D00, 0xF3: 0x8D80}
    for i, v in want_0f38.items():
        if tables["opattr_0f38"][i] != v:
            err(f"opattr_0f38[{i:#x}] = {tables['opattr_0f38'][i]:#x}, want {v:#x}")
    m7 = {n: t for n, t in tables.items() if n.startswith("opattr_map7")}
    want7 = {"opattr_map7": VARIANTS, "opattr_map7_f3": 0x10B000, "opattr_map7_f2": 0x10B000}
    for n, v in want7.items():
        t = m7.get(n)
        if not t or t[0xF8] != v or sum(1 for e in t if e) != 1:
            err(f"{n}: map 7 must hold only F8 = {v:#x}")
    for name in sorted(set(EXPECTED) | set(tables)):
        got = sum(1 for e in tables.get(name, []) if e)
        if name not in EXPECTED:
            err(f"{name}: table not expected ({got} entries)")
        elif got != EXPECTED[name]:
            err(f"{name}: {got} nonzero entries, want {EXPECTED[name]}")
    return errors


def slots(tables):
    """(array, row, column, table) for every pointer the run-time fill sets."""
    out = []
    for esc, key in ((1, "0f"), (2, "0f38"), (3, "0f3a")):
        for v in range(4):
            name = "opattr_" + key + VARIANT_SUFFIX[v]
            if name in tables:
                out.append(("escape_map_table_ptrs", esc, v, name))
    for m, key in enumerate(MAPS[1:], start=1):
        for v in range(4):
            name = "opattr_" + key + VARIANT_SUFFIX[v]
            if name in tables:
                out.append(("vex_map_table_ptrs", m, v, name))
    for g in range(1, 28):
        for v in range(4):
            name = f"opattr_grp{g}" + VARIANT_SUFFIX[v]
            if name in tables:
                out.append(("modrm_group_table_ptrs", g, v, name))
    return out


def emit(tables, cc_path, h_path):
    names = sorted(tables, key=lambda n: (MAPS.index(n[7:].split("_")[0]) if n[7:].split("_")[0] in MAPS else 99,
                                          int(re.sub(r"\D", "", n.split("_")[1]) or 0) if n.startswith("opattr_grp") else 0, n))
    fill = slots(tables)
    if len(fill) != EXPECTED_SLOTS:
        raise MapError(f"{len(fill)} pointer slots, want {EXPECTED_SLOTS}")
    with open(h_path, "w") as h:
        h.write("// Generated by gen_opattr.py from opcode_map.txt: the attribute tables.\n")
        h.write("#pragma once\n\n#include \"coco/insn/insn_attr.h\"\n\nextern \"C\" {\n")
        for n in names:
            h.write(f"extern const insn_attr_t {n}[{len(tables[n])}];\n")
        h.write("}\n")
    with open(cc_path, "w") as c:
        c.write("// Generated by gen_opattr.py from opcode_map.txt: the attribute tables\n")
        c.write("// (constant data) and the run-time fill of the table-pointer arrays.\n")
        c.write("#include \"opattr_tables.h\"\n\nextern \"C\" {\n")
        for n in names:
            t = tables[n]
            c.write(f"\nconst insn_attr_t {n}[{len(t)}] = {{\n")
            for i in range(0, len(t), 8):
                c.write("  " + " ".join(f"{e:#010x}," for e in t[i:i + 8]) + f"  // {i:02x}\n")
            c.write("};\n")
        c.write("\n// Pointers are stored at run time: the image carries no load-time relocations.\n")
        c.write("void fill_insn_table_ptrs() {\n")
        for arr, row, col, n in fill:
            c.write(f"  {arr}[{row}][{col}] = {n};\n")
        c.write("}\n\n}  // extern \"C\"\n")


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: gen_opattr.py opcode_map.txt out.cc out.h\n")
        return 2
    try:
        tables = build(parse(argv[1]))
        errors = check(tables)
        if errors:
            for e in errors:
                sys.stderr.write(f"gen_opattr: {e}\n")
            return 1
        emit(tables, argv[2], argv[3])
    except MapError as e:
        sys.stderr.write(f"gen_opattr: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
