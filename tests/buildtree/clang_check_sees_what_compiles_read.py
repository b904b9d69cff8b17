#!/usr/bin/env python3
"""scripts/clang-check passes a compilation again without clang only while every file it read is
as it was: on a one-file build folder (a source including a header of its own), a check that
passed, then a `#warning` or a macro defined twice added to the header or the source (which the
preprocessed text does not show), fails the check; mended, it passes again.

Usage: clang_check_sees_what_compiles_read.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

from one_file_build import write_build_folder

HEADER = "#pragma once\nint twice(int value);\n"
SOURCE = '#include "probe.h"\nint twice(int value) { return 2 * value; }\n'
CHANGES = [
    ("a #warning in the header", "probe.h", HEADER + "#warning added to a header that passed\n"),
    ("a macro defined twice in the header", "probe.h", HEADER + "#define LIMIT 1\n#define LIMIT 2\n"),
    ("a #warning in the source", "probe.cpp", SOURCE + "#warning added to a source that passed\n"),
]


def main():
    check = os.path.join(sys.argv[1], "scripts", "clang-check")
    failures = []
    with tempfile.TemporaryDirectory() as top:
        code, build = os.path.join(top, "code"), os.path.join(top, "build")
        os.makedirs(code)
        os.makedirs(build)
        source = os.path.join(code, "probe.cpp")
        write_build_folder(build, source, code)
        environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(top, "cache"), JOBS="1")

        def write(name, text):
            with open(os.path.join(code, name), "w") as file:
                file.write(text)

        def checked():
            return subprocess.run([sys.executable, check, build], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=environment)

        for what, name, text in CHANGES:
            write("probe.h", HEADER)
            write("probe.cpp", SOURCE)
            for attempt in ("first", "remembered"):
                passed = checked()
                if passed.returncode != 0:
                    failures.append(f"{what}: the {attempt} check of the clean code failed:\n{passed.stdout}")
            write(name, text)
            failed = checked()
            if failed.returncode == 0 or "warning" not in failed.stdout:
                failures.append(f"{what}: the check passed:\n{failed.stdout}")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
