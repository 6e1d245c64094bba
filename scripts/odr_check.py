#!/usr/bin/env python3
# scripts/odr_check.py BUILD
# A test binary links all of one library's test files. This finds inline or template
# functions that two of its sources (test files or test headers) each define under one name:
# the linker keeps one of the two definitions, and the other file's tests run the wrong code.
import collections, concurrent.futures, glob, os, subprocess, sys

build = sys.argv[1]
SKIP = ("std::", "void std::", "__gnu", "boost::", "testing::", "nlohmann::")


def weak_symbols(obj):
    """(name, source) of each weak symbol the object defines outside the system's headers."""
    out = subprocess.run(["nm", "-l", "-C", "--defined-only", obj], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[1] not in "WVu":
            continue
        name, _, loc = parts[2].rpartition("\t")
        if not name or name.startswith(SKIP):
            continue
        path = os.path.realpath(os.path.join(os.path.dirname(obj), loc.rsplit(":", 1)[0]))
        if path.startswith("/usr/"):
            continue
        # The last two parts of the path: objects from a shared compiler cache may name
        # another checkout of the same tree.
        found.append((name, "/".join(path.split("/")[-2:])))
    return found


bad = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for d in sorted(glob.glob(f"{build}/**/CMakeFiles/*_test.dir", recursive=True)):
        objs = glob.glob(f"{d}/**/*.o", recursive=True)
        if len(objs) < 2:
            continue
        seen = collections.defaultdict(set)
        for syms in pool.map(weak_symbols, objs):
            for name, src in syms:
                seen[name].add(src)
        for name, srcs in seen.items():
            # A member the compiler writes itself (a destructor, say) is placed where a file
            # first needs it: one header plus test files that use its class is one definition.
            headers = [s for s in srcs if not s.endswith(".cpp")]
            if len(headers) == 1 and all(s.endswith("_test.cpp") for s in srcs - set(headers)):
                continue
            if len(srcs) > 1:
                bad += 1
                print(os.path.basename(d).removesuffix(".dir"), name[:200], sorted(srcs))
print(f"{bad} names defined in more than one source file")
sys.exit(1 if bad else 0)
