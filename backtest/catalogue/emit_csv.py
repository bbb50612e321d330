"""CSV column emitter of the message catalogue: for every message with a type code, the columns
a CSV file may name, each with where its value goes in the body and how it is read.

A column is named as the text dump names the value: a field by its name, a member of an element
field by the member's name, an array entry by the array's name, "_", its number from 1 and, for
element entries, "_" and the member's name. The count of a counted array is not a column: the
writer sets it to the highest entry number the file names. The two-array areas have no columns;
they are listed as refused, so a file that names them is told why.
"""

from emit_cpp import GENERATED_NOTE

# Reading kinds of the writer (tools/datawriter/CsvFields.h).
_KIND_BY_TYPE = {
    "int": None,  # signed or unsigned, below
    "double": "kDouble",
    "char": "kChar",
    "text": "kText",
    "time": "kTime",
    "enum": "kUnsigned",
    "instrument": "kInstrument",
    "tid": "kTid",
}
_REFUSED = {
    "shared": "the two-array area has no columns",
}


class EmitError(Exception):
    pass


def _scalar_kind(type_):
    if type_.kind == "int":
        return "kSigned" if type_.signed else "kUnsigned"
    kind = _KIND_BY_TYPE.get(type_.kind)
    if kind is None:
        raise EmitError("no CSV reading for %r" % type_)
    return kind


def _column(name, offset, type_, count=None):
    """One row of the table: name, offset, kind, width, text length, count field."""
    length = type_.length if type_.kind == "text" else 0
    count_offset, count_width, index = count if count else (0, 0, 0)
    return '  {"%s", %d, CsvKind::%s, %d, %d, %d, %d, %d, nullptr},' % (
        name, offset, _scalar_kind(type_), type_.size, length, count_offset, count_width, index)


def _refused(name, offset, why):
    return '  {"%s", %d, CsvKind::kRefused, 0, 0, 0, 0, 0, "%s"},' % (name, offset, why)


def _element_columns(struct, base_offset, prefix, count=None):
    rows = []
    for field in struct.all_fields():
        name = prefix + field.name
        rows.append(_column(name, base_offset + field.offset, field.type, count))
    return rows


def _message_columns(struct):
    rows = []
    fields = struct.all_fields()
    counts = {f.name: f for f in fields}
    for field in fields:
        t = field.type
        if field.count_of is not None:
            continue  # set from the entries named
        if t.kind in _REFUSED:
            rows.append(_refused(field.name, field.offset, _REFUSED[t.kind]))
        elif t.kind == "element":
            rows.extend(_element_columns(t.struct, field.offset, ""))
        elif t.kind == "array" and t.elem.kind == "element":
            count_field = counts.get(field.count) if field.count else None
            for i in range(t.length):
                count = None
                if count_field is not None:
                    count = (count_field.offset, count_field.type.size, i + 1)
                rows.extend(_element_columns(t.elem.struct, field.offset + i * t.elem.size,
                                             "%s_%d_" % (field.name, i + 1), count))
        elif t.kind == "array":
            for i in range(t.length):
                rows.append(_column("%s_%d" % (field.name, i + 1), field.offset + i * t.elem.size, t.elem))
        else:
            rows.append(_column(field.name, field.offset, t))
    names = [r.split('"')[1] for r in rows]
    if len(set(names)) != len(names):
        raise EmitError("%s: two columns of one name" % struct.name)
    return rows


def emit_source(catalogue):
    out = [GENERATED_NOTE]
    out.append("// The CSV columns of every message type of the catalogue.\n")
    out.append('#include "tools/datawriter/CsvFields.h"\n')
    out.append('#include "backtest/backtest_autogen.h"\n')
    out.append("namespace qn {\nnamespace datawriter {\nnamespace {\n")
    messages = catalogue.coded_messages
    for struct in messages:
        columns = _message_columns(struct)
        if not columns:
            raise EmitError("%s: no columns" % struct.name)
        out.append('static_assert(sizeof(%s) == %d, "%s: size");' % (struct.name, struct.size, struct.name))
        out.append("const CsvColumn k_%s[] = {" % struct.name)
        out.extend(columns)
        out.append("};\n")
    out.append("const CsvMessage kMessages[] = {")
    for struct in messages:
        out.append('  {"%s", %s, %d, k_%s, sizeof(k_%s) / sizeof(CsvColumn)},'
                   % (struct.name, struct.code, struct.size, struct.name, struct.name))
    out.append("};\n")
    out.append("}  // namespace\n")
    out.append("const CsvMessage* findCsvMessage(mtype_t type) {")
    out.append("  for (const CsvMessage& m : kMessages) {")
    out.append("    if (m.type == type) return &m;")
    out.append("  }")
    out.append("  return nullptr;")
    out.append("}\n")
    out.append("}  // namespace datawriter\n}  // namespace qn")
    return "\n".join(out) + "\n"
