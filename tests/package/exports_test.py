"""What libqnbacktest.so exports: everything a strategy host or the Python module calls, and
nothing of the engine's inside (components, viewers, the database client, the matcher).

Usage: exports_test.py <path of libqnbacktest.so>
"""
import subprocess
import sys

# Demangled names (or their beginnings, ending in "(" or "::") a host or the module reaches.
REQUIRED = [
    "QNOMSApi::CreateOMSApi(",
    "QNOMSApi::GetApiVersion(",
    "QNOMSSpi::onEvent(",
    "QNOMSSpi::onTimer(",
    "vtable for QNOMSSpi",
    "typeinfo for QNOMSApi",
    "i",  # the host's contract-code parser
    "g_logLock",
    "qn::timeval_t::earliest",
    "qn::timeval_t::now(",
    "qn::date_t::today(",
    "qn::instrument_t::fromString(",
    "qn::ChinaInstrParserInterface::",
    "qn::OptionStaticFileLoader::loadShse(",
    "qn::OptionStaticFileLoader::loadSzse(",
    "qn::msg_print(",
    "qn::struct_print",
]

# Beginnings of names that belong to the engine's inside. (Instances of standard templates over
# the engine's enums are exported by the compiler as the standard library's own; they are left.)
FORBIDDEN = [
    "qn::backtest::",
    "CppTrader::",
    "tar::",
    "qn::QNMongoDB",
    "qn::BsonView",
    "qn::MongoDBInitor",
    "qn::ZDataViewer",
    "qn::DataFileViewer",
    "qn::ZstdData",
    "qn::detail::RecordBuffer",
]


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", path], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            names.append(parts[2])
    return names


def main():
    names = exported(sys.argv[1])
    failures = []
    for want in REQUIRED:
        if want.endswith("(") or want.endswith("::") or want.startswith("qn::struct_print"):
            found = any(n.startswith(want) for n in names)
        else:
            found = want in names
        if not found:
            failures.append("not exported: " + want)
    for name in names:
        entity = name
        for kind in ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
                     "guard variable for "):
            if entity.startswith(kind):
                entity = entity[len(kind):]
        if any(entity.startswith(piece) for piece in FORBIDDEN):
            failures.append("exported but internal: " + name)
    print("%d symbols exported" % len(names))
    for line in failures[:50]:
        print(line)
    if len(failures) > 50:
        print("... and %d more" % (len(failures) - 50))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
