"""The message catalogue as data: structs, fields, types and layouts read from messages.desc.

The model is shared by every emitter (C++ structs and dumps, Python bindings). It checks the
description against itself while loading: widths against types, every byte of a struct
covered exactly once, natural alignment of every field, bases and counts that exist. It also
works out where the tables hold more bytes than natural alignment gives, so the emitters can
reserve them explicitly. Standard library only (Python 3.8+).
"""

import re

# Scalar kinds: name -> (width, alignment, C++ type).
_INTEGERS = {
    "u8": (1, "std::uint8_t"),
    "u16": (2, "std::uint16_t"),
    "u32": (4, "std::uint32_t"),
    "u64": (8, "std::uint64_t"),
    "i32": (4, "std::int32_t"),
    "i64": (8, "std::int64_t"),
}

# The trading enums that bodies hold, with their storage width.
_ENUMS = {
    "side_t": 1,
    "tif_t": 1,
    "spec_hedge_type_t": 1,
    "oid_type_t": 1,
    "liquidity_t": 1,
    "privilege_t": 1,
    "dir_t": 4,
    "mktdest_t": 4,
    "ostatus_t": 4,
    "cxlstatus_t": 4,
    "oreason_t": 4,
    "cflag_t": 4,
}

# Basic-library value types: name -> (kind, width, alignment, C++ type).
_VALUES = {
    "timeval": ("time", 8, 4, "timeval_t"),
    "instrument": ("instrument", 48, 4, "instrument_t"),
    "tid": ("tid", 8, 4, "tid_t"),
}

DUMP_OPTIONS = ("oflags", "fixed2")


class CatalogueError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


class Type:
    """One field type.

    kind is one of: int, double, char, text, time, instrument, tid, enum, array, element,
    shared. Integers carry `signed` and `width`; text carries `length` and `storage`
    ("char" or "cstr"); enums carry `enum`; arrays carry `elem` (a Type) and `length`;
    element types carry `struct`; shared areas carry `first`, `second` (Structs) and `length`.
    """

    def __init__(self, kind, size, align, cpp, **extra):
        self.kind = kind
        self.size = size
        self.align = align
        self.cpp = cpp
        self.signed = False
        self.width = size
        for key, value in extra.items():
            setattr(self, key, value)

    def __repr__(self):
        return "Type(%s, %s)" % (self.kind, self.cpp)


class Field:
    def __init__(self, struct, offset, width, name, type_, dump=None, count=None, line=0):
        self.struct = struct
        self.offset = offset
        self.width = width
        self.name = name
        self.type = type_
        self.dump = dump  # None, "oflags" or "fixed2"
        self.count = count  # name of the count field of a counted array
        self.count_of = None  # for a count field: the array field it counts
        self.line = line

    @property
    def is_counted_array(self):
        return self.count is not None

    @property
    def is_variable(self):
        """Members whose meaningful length changes per message: counted arrays, their
        counts and the two-array areas. They show only in the text dump."""
        return self.count is not None or self.count_of is not None or self.type.kind == "shared"

    @property
    def is_dumped(self):
        return self.count_of is None

    def __repr__(self):
        return "Field(%s.%s @%d)" % (self.struct.name, self.name, self.offset)


class Struct:
    def __init__(self, kind, name, base, code, size, section, line):
        self.kind = kind  # "message" or "element"
        self.name = name
        self.base = base  # Struct or None
        self.code = code  # mtype enumerator name or None
        self.size = size
        self.section = section  # the description's section heading
        self.line = line
        self.fields = []  # own fields, declaration order
        self.pads = []  # (offset, width) runs that belong to no field
        self.reserved = []  # (offset, width) runs that must be explicit members
        self.align = 1

    @property
    def is_message(self):
        return self.kind == "message"

    @property
    def has_code(self):
        return self.code is not None

    def all_fields(self):
        """Base fields first, then own fields: the dump and binding order."""
        base = self.base.all_fields() if self.base else []
        return base + self.fields

    def members(self):
        """Own fields and explicit reserved runs in offset order, as the C++ struct holds them."""
        items = [(f.offset, f) for f in self.fields] + [(off, (off, w)) for off, w in self.reserved]
        return [item for _, item in sorted(items, key=lambda pair: pair[0])]

    def dependencies(self):
        deps = []
        if self.base:
            deps.append(self.base)
        for field in self.fields:
            deps.extend(_type_structs(field.type))
        return deps

    def __repr__(self):
        return "Struct(%s)" % self.name


def _type_structs(type_):
    if type_.kind == "element":
        return [type_.struct]
    if type_.kind == "array":
        return _type_structs(type_.elem)
    if type_.kind == "shared":
        return [type_.first, type_.second]
    return []


class Catalogue:
    def __init__(self, structs):
        self.structs = structs
        self.by_name = {s.name: s for s in structs}

    @property
    def messages(self):
        return [s for s in self.structs if s.is_message]

    @property
    def elements(self):
        return [s for s in self.structs if not s.is_message]

    @property
    def coded_messages(self):
        return [s for s in self.structs if s.is_message and s.has_code]

    def declaration_order(self):
        """Structs ordered so that every base and element type precedes its users; otherwise
        the description's order."""
        done, order = set(), []

        def visit(struct):
            if struct.name in done:
                return
            for dep in struct.dependencies():
                visit(dep)
            done.add(struct.name)
            order.append(struct)

        for struct in self.structs:
            visit(struct)
        return order


_STRUCT_RE = re.compile(r"^(message|element)\s+(\w+)((?:\s+\w+=\S+)*)\s*$")
_ARRAY_RE = re.compile(r"^(\w+)\[(\d+)\]$")
_SHARED_RE = re.compile(r"^shared<(\w+),(\w+),(\d+)>$")


def _parse_type(text, structs, where):
    if text in _INTEGERS:
        width, cpp = _INTEGERS[text]
        return Type("int", width, width, cpp, signed=text.startswith("i"), width=width, name=text)
    if text == "double":
        return Type("double", 8, 8, "double")
    if text == "char":
        return Type("char", 1, 1, "char")
    if text in _ENUMS:
        width = _ENUMS[text]
        return Type("enum", width, width, text, enum=text)
    if text in _VALUES:
        kind, width, align, cpp = _VALUES[text]
        return Type(kind, width, align, cpp)
    shared = _SHARED_RE.match(text)
    if shared:
        first, second, length = shared.group(1), shared.group(2), int(shared.group(3))
        for name in (first, second):
            if name not in structs or structs[name].is_message:
                raise CatalogueError("%s: unknown element struct %s" % (where, name))
        return Type("shared", length + 4, 2,
                    "shared_field_t<%s, %s, %d>" % (first, second, length),
                    first=structs[first], second=structs[second], length=length)
    array = _ARRAY_RE.match(text)
    if array:
        elem, length = array.group(1), int(array.group(2))
        if elem in ("char", "cstr"):
            cpp = "char" if elem == "char" else "cstr_array<%d>" % length
            return Type("text", length, 1, cpp, length=length, storage=elem)
        elem_type = _parse_type(elem, structs, where)
        if elem_type.kind not in ("int", "double", "element"):
            raise CatalogueError("%s: arrays of %s are not supported" % (where, elem))
        return Type("array", elem_type.size * length, elem_type.align,
                    "boost::array<%s, %d>" % (elem_type.cpp, length), elem=elem_type, length=length)
    if text in structs and not structs[text].is_message:
        struct = structs[text]
        return Type("element", struct.size, struct.align, struct.name, struct=struct)
    raise CatalogueError("%s: unknown type %s" % (where, text))


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


def parse(text, path="<catalogue>"):
    """Reads the description. Structs may use elements and bases described further down;
    each block is built once everything it names is built."""
    blocks, section = [], ""
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("##"):
            section = line.lstrip("#").strip()
            continue
        if line.startswith("#"):
            continue
        if _STRUCT_RE.match(line):
            blocks.append({"head": (number, line), "lines": [], "section": section})
        elif not blocks:
            raise CatalogueError("%s:%d: field outside a struct" % (path, number))
        else:
            blocks[-1]["lines"].append((number, line))

    by_name = {}
    for block in blocks:
        name = _STRUCT_RE.match(block["head"][1]).group(2)
        if name in by_name:
            raise CatalogueError("%s:%d: %s declared twice" % (path, block["head"][0], name))
        by_name[name] = block

    structs, building = {}, set()

    def build(name, where):
        if name in structs:
            return
        if name not in by_name:
            raise CatalogueError("%s: unknown struct %s" % (where, name))
        if name in building:
            raise CatalogueError("%s: %s refers to itself" % (where, name))
        building.add(name)
        block = by_name[name]
        for number, line in [block["head"]] + block["lines"]:
            for word in re.findall(r"[A-Za-z_]\w*", line):
                if word in by_name and word != name:
                    build(word, "%s:%d" % (path, number))
        structs[name] = _build_struct(block, structs, path)
        building.discard(name)

    for block in blocks:
        build(_STRUCT_RE.match(block["head"][1]).group(2), path)
    order = [structs[_STRUCT_RE.match(b["head"][1]).group(2)] for b in blocks]
    return Catalogue(order)


def _build_struct(block, structs, path):
    number, line = block["head"]
    where = "%s:%d" % (path, number)
    head = _STRUCT_RE.match(line)
    kind, name = head.group(1), head.group(2)
    attrs = dict(item.split("=", 1) for item in head.group(3).split())
    unknown = set(attrs) - {"base", "code", "size"}
    if unknown or "size" not in attrs:
        raise CatalogueError("%s: bad struct line" % where)
    base = None
    if "base" in attrs:
        base = structs.get(attrs["base"])
        if base is None:
            raise CatalogueError("%s: unknown base %s" % (where, attrs["base"]))
        if base.is_message != (kind == "message"):
            raise CatalogueError("%s: base of another kind" % where)
    if kind == "element" and "code" in attrs:
        raise CatalogueError("%s: elements have no type code" % where)
    current = Struct(kind, name, base, attrs.get("code"), int(attrs["size"]), block["section"], number)
    for number, line in block["lines"]:
        where = "%s:%d" % (path, number)
        parts = line.split()
        if len(parts) == 3 and parts[2] == "-":
            current.pads.append((int(parts[0]), int(parts[1])))
            continue
        if len(parts) < 4:
            raise CatalogueError("%s: bad field line" % where)
        offset, width, fname, type_text = int(parts[0]), int(parts[1]), parts[2], parts[3]
        options = dict(item.split("=", 1) for item in parts[4:])
        if set(options) - {"dump", "count"}:
            raise CatalogueError("%s: unknown option" % where)
        type_ = _parse_type(type_text, structs, where)
        if type_.size != width:
            raise CatalogueError("%s: %s is %d bytes, not %d" % (where, type_text, type_.size, width))
        dump = options.get("dump")
        if dump is not None and dump not in DUMP_OPTIONS:
            raise CatalogueError("%s: unknown dump option %s" % (where, dump))
        if dump == "oflags" and type_.cpp != "std::uint32_t":
            raise CatalogueError("%s: oflags must be u32" % where)
        if dump == "fixed2" and type_.kind != "double":
            raise CatalogueError("%s: fixed2 must be double" % where)
        field = Field(current, offset, width, fname, type_, dump, options.get("count"), number)
        if field.count is not None:
            counts = [f for f in current.fields if f.name == field.count]
            if not counts or counts[0].type.kind != "int":
                raise CatalogueError("%s: count field %s missing or not an integer" % (where, field.count))
            if type_.kind != "array" or type_.elem.kind != "element":
                raise CatalogueError("%s: counted arrays hold element structs" % where)
            counts[0].count_of = field
        if any(f.name == fname for f in current.all_fields()):
            raise CatalogueError("%s: field %s declared twice" % (where, fname))
        current.fields.append(field)
    _finish(current)
    return current


def _finish(struct):
    """Check that fields and padding tile the struct and find the bytes that natural alignment
    does not account for."""
    where = "%s (line %d)" % (struct.name, struct.line)
    cursor = struct.base.size if struct.base else 0
    align = struct.base.align if struct.base else 1
    runs = sorted([(f.offset, f.width, f) for f in struct.fields] +
                  [(off, w, None) for off, w in struct.pads], key=lambda r: r[0])
    natural = cursor  # where the next member would sit without explicit reserved bytes
    pending = None  # start of an uncovered padding run
    for offset, width, field in runs:
        if offset != cursor:
            raise CatalogueError("%s: gap or overlap at byte %d (expected %d)" % (where, offset, cursor))
        if field is None:
            if pending is None:
                pending = offset
        else:
            if offset % field.type.align:
                raise CatalogueError("%s: %s at %d is not naturally aligned" % (where, field.name, offset))
            if align_up(natural, field.type.align) != offset:
                struct.reserved.append((pending, offset - pending))
            align = max(align, field.type.align)
            natural = offset + width
            pending = None
        cursor = offset + width
    if cursor != struct.size:
        raise CatalogueError("%s: members end at %d, size is %d" % (where, cursor, struct.size))
    if align_up(natural, align) != struct.size:
        struct.reserved.append((pending, struct.size - pending))
    if struct.size % align:
        raise CatalogueError("%s: size %d is not a multiple of alignment %d" % (where, struct.size, align))
    struct.align = align
