"""What libqnbacktest.so exports: everything a strategy host or the Python module calls, and
nothing of the engine's inside (components, viewers, the database client, the matcher, the
basic library's detail namespaces); and that it carries the versioned SONAME hosts record.

Usage: exports_test.py <path of libqnbacktest.so> <ABI number> <source dir>
"""
import os
import re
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
    "qn::timeval_t::earliest",
    "qn::timeval_t::now(",
    "qn::date_t::today(",
    "qn::instrument_t::fromString(",
    "qn::ChinaInstrParserInterface::",
    "qn::OptionStaticFileLoader::loadShse(",
    "qn::OptionStaticFileLoader::loadSzse(",
    "qn::msg_print(",
    "qn::struct_print",
    "qn::LogErrorCapture::",  # the Python module's error texts (its header is not installed)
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

# Whole names of globals the library keeps to itself: a host with a global of the same name
# (`int i`) would otherwise have it bound to the library's object and overwritten at load.
FORBIDDEN_EXACT = ["i", "g_logLock"]

# A detail namespace of ours is the library's own; the few of its symbols that the installed
# headers' inline code and macros call from a host's own code are part of the ABI, each with the
# header that calls it (checked to still name it).
DETAIL = re.compile(r"\bqn::(?:\w+::)*detail::")
DETAIL_CALLED_BY_HEADERS = {
    "qn::detail::writeLogLine(": "QNBasic/QNLog.h",  # QN_LOG_ERROR, QN_LOG_INFO
    "qn::detail::logErrorStream(": "QNBasic/QNLog.h",
    "qn::detail::logInfoStream(": "QNBasic/QNLog.h",
    # SafeEnum::narrow, inline, calls its policy's narrowing.
    "qn::ProductSpread::detail::DetailTypePolicy::narrow(": "QNBasic/QNInstrumentProdSpreadCommon.h",
    # The text of the spread kind instrument_t carries (found by argument-dependent lookup).
    "qn::ProductSpread::detail::operator<<(": "QNBasic/QNInstrumentProdSpreadCommon.h",
}
KINDS = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "guard variable for ")


def soname(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    return found.group(1) if found else None


def detail_failures(names, src):
    failures = []
    for want, header in sorted(DETAIL_CALLED_BY_HEADERS.items()):
        last = re.sub(r"\($", "", want).split("::")[-1]
        with open(os.path.join(src, header)) as f:
            if last not in f.read():
                failures.append("%s no longer names %s: drop it from the exports" % (header, want))
    for name in names:
        if DETAIL.search(name) and not any(name.startswith(a) for a in DETAIL_CALLED_BY_HEADERS):
            failures.append("exported but in a detail namespace: " + name)
    return failures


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
    lib, abi, src = sys.argv[1], sys.argv[2], sys.argv[3]
    names = exported(lib)
    failures = []
    want_soname = "libqnbacktest.so." + abi
    have_soname = soname(lib)
    if have_soname != want_soname:
        failures.append("SONAME is %s, want %s (the ABI number of CMakeLists.txt)" % (have_soname, want_soname))
    for want in REQUIRED:
        if want.endswith("(") or want.endswith("::") or want.startswith("qn::struct_print"):
            found = any(n.startswith(want) for n in names)
        else:
            found = want in names
        if not found:
            failures.append("not exported: " + want)
    for name in names:
        entity = name
        for kind in KINDS:
            if entity.startswith(kind):
                entity = entity[len(kind):]
        if any(entity.startswith(piece) for piece in FORBIDDEN) or entity in FORBIDDEN_EXACT:
            failures.append("exported but internal: " + name)
    failures += detail_failures(names, src)
    print("%d symbols exported" % len(names))
    for line in failures[:50]:
        print(line)
    if len(failures) > 50:
        print("... and %d more" % (len(failures) - 50))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
