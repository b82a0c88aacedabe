#!/usr/bin/env python3
"""Compiles every source and header file of the project on its own.

The test build compiles up to 16 files as one (a unity build), so a file
that uses a class another file of its batch included still compiles there,
and a plain build then fails on it. This check parses each file alone, with
the flags its target compiles it with, and fails when one does not.

Two things keep it to a few minutes on two cores. The large library headers
(GoogleTest, fmt, JSON, HTTP, protobuf) come from one precompiled header, so
a missing include of one of those, or of a standard header they bring, is
not found here; a missing include of the project's own headers, and of every
other system header, is. And each file is parsed to its end and no further:
a failed assertion after its last line stops the compiler before it
instantiates the function templates the file used, which is most of the
time a file takes; an include missing only inside such an instantiation is
not found either.

Usage: check-includes.py BUILD_DIR [COMMANDS_DIR]. BUILD_DIR is a built
CMake build directory (its generated headers are used). The compilations'
flags come from COMMANDS_DIR/compile_commands.json when given: a directory
configured from the same source, say one that also names the benchmarks,
whose own paths are then read as BUILD_DIR's.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

TOP = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx")
HEADER_SUFFIXES = (".h", ".hpp")

# Parsed once per flag set instead of once per file.
PRECOMPILED = [
    "gtest/gtest.h",
    "gmock/gmock.h",
    "benchmark/benchmark.h",
    "fmt/format.h",
    "fmt/ranges.h",
    "spdlog/spdlog.h",
    "nlohmann/json.hpp",
    "re2/re2.h",
    "httplib.h",
    "google/protobuf/message.h",
    "google/protobuf/generated_message_reflection.h",
]

# Options that make objects rather than parse, or that only change code
# generation; dropping them lets one precompiled header serve all.
# Stops the compiler at the end of the file's own text (see above).
END_MESSAGE = "include check: parsed to the end"
END = f'static_assert(false, "{END_MESSAGE}");'

DROP_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROP = re.compile(r"^(-c|-MD|-MMD|-g\d?|-O\d?|-f(no-)?sanitize.*|-fno-omit-frame-pointer|-ffunction-sections|-fdata-sections)$")


def project_files():
    out = subprocess.run(["git", "-C", TOP, "ls-files", "-z"], check=True, capture_output=True).stdout
    for rel in out.decode().split("\0"):
        if rel.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
            yield os.path.join(TOP, rel)


def compile_flags(entry):
    """The entry's command as a list, without the compiler, its input and its outputs."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # A compiler launcher (ccache) comes before the compiler.
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args.pop(0)
    compiler, rest, flags = args[0], args[1:], []
    skip = False
    for a in rest:
        if skip:
            skip = False
        elif a in DROP_WITH_VALUE:
            skip = True
        elif DROP.match(a) or os.path.realpath(os.path.join(entry["directory"], a)) == os.path.realpath(entry["file"]):
            pass
        else:
            flags.append(a)
    return compiler, flags


def sources_of(entry):
    """The files an entry compiles: a unity batch's included files, else its own."""
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if not re.search(r"/Unity/unity_[^/]*\.(cxx|c)$", path):
        return [path]
    with open(path) as f:
        return [os.path.realpath(m.group(1)) for m in re.finditer(r'^#include "([^"]+)"', f.read(), re.M)]


def main():
    build = os.path.realpath(sys.argv[1])
    commands = os.path.realpath(sys.argv[2]) if len(sys.argv) > 2 else build
    with open(os.path.join(commands, "compile_commands.json")) as f:
        text = f.read()
    if commands != build:
        text = text.replace(json.dumps(commands)[1:-1], json.dumps(build)[1:-1])
    db = json.loads(text)
    own = {}  # file -> (compiler, flags)
    for entry in db:
        cf = compile_flags(entry)
        for s in sources_of(entry):
            own.setdefault(s, cf)
    generic = None
    for cf in own.values():
        if generic is None or len(cf[1]) > len(generic[1]):
            generic = cf

    def flags_for(path):
        # A file the build does not compile (a header, a benchmark or fuzz
        # target left out of this build) takes the flags of its nearest
        # compiled neighbour: same name, then same directory, then upwards.
        if path in own:
            return own[path]
        stem = os.path.splitext(path)[0]
        for suffix in SOURCE_SUFFIXES:
            if stem + suffix in own:
                return own[stem + suffix]
        d = os.path.dirname(path)
        while d.startswith(TOP):
            near = sorted(p for p in own if os.path.dirname(p) == d)
            if near:
                return own[near[0]]
            d = os.path.dirname(d)
        return generic

    files = sorted(project_files())
    jobs = [(p,) + flags_for(p) for p in files]

    # The libraries' configuration macros (and -pthread) are given to every
    # file alike, so that one precompiled header serves them all: they change
    # what the library headers declare, never which of the project's own
    # headers a file needs. The project's own macros stay with their files.
    def is_library_option(a):
        return a == "-pthread" or (a.startswith("-D") and not re.match(r"-D(QTEL|GUSTMOOR|TARROWIND|QUILLGATE)_", a))

    library = sorted({a for _, _, flags in jobs for a in flags if is_library_option(a)})
    compiler = generic[0]
    common = [a for a in generic[1] if re.match(r"-std=|-W", a)] + library
    pch_dir = os.path.join(build, "include-check")
    os.makedirs(pch_dir, exist_ok=True)
    pch = os.path.join(pch_dir, "libraries.h")
    with open(pch, "w") as f:
        f.write("".join(f"#include <{h}>\n" for h in PRECOMPILED))
    pch_cmd = [compiler, *common, "-x", "c++-header", pch, "-o", pch + ".gch"]

    # A header that its own source file includes first is checked with it.
    def checked_by_its_source(path):
        stem = os.path.splitext(path)[0]
        for suffix in SOURCE_SUFFIXES:
            if os.path.exists(stem + suffix):
                with open(stem + suffix) as f:
                    first = re.search(r'^#include\s+"([^"]+)"', f.read(), re.M)
                return bool(first) and os.path.realpath(os.path.join(TOP, first.group(1))) == path
        return False

    checks = []
    for path, comp, flags in jobs:
        if path.endswith(HEADER_SUFFIXES) and checked_by_its_source(path):
            continue
        own_flags = [a for a in flags if not is_library_option(a)]
        cmd = [comp, *own_flags, *library, "-Winvalid-pch", "-include", pch, "-fsyntax-only", "-Wfatal-errors",
               "-x", "c++", "-"]
        checks.append((path, cmd, f'#include "{path}"\n{END}\n'))

    workers = int(os.environ.get("QTEL_CHECK_JOBS", os.cpu_count() or 2))
    start = time.monotonic()

    def run(cmd, stdin=None):
        r = subprocess.run(cmd, input=stdin, capture_output=True, text=True, cwd=build)
        return r.returncode, r.stderr

    rc, err = run(pch_cmd)
    if rc != 0:
        print(f"cannot precompile the library headers:\n{err}", file=sys.stderr)
        return 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for (path, _, _), (_, err) in zip(checks, pool.map(lambda c: run(c[1], c[2]), checks)):
            # Each file ends in the failed assertion and nothing else. A
            # precompiled header that does not fit is parsed as text instead:
            # right, but the check's time would grow tenfold unseen.
            errors = [l for l in err.splitlines() if "error:" in l]
            if len(errors) != 1 or END_MESSAGE not in errors[0] or "invalid-pch" in err:
                failed.append((path, err))
    for path, err in failed:
        print(f"== {os.path.relpath(path, TOP)} does not compile on its own:\n{err}", file=sys.stderr)
    print(f"include check: {len(checks)} files, "
          f"{len(failed)} failed, {time.monotonic() - start:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
