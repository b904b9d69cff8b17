#!/usr/bin/env python3
"""scripts/clang-check remembers a passed compilation by what clang read, as the compilation
means it, on a one-file build folder (a unity file including a source, which includes a header):
- a header saved while clang reads it (a `#warning` added just after clang read the header) is
  not remembered as passing: the next check fails on the warning;
- a second checkout with nothing changed (its unity file naming its own sources by their full
  paths) is passed without clang, on what the first checkout's check remembered.
clang++ is a stand-in that runs the machine's clang, and does the saving, or fails every check,
when told.

Usage: clang_check_remembers_what_clang_read.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

from one_file_build import write_build_folder

HEADER = "#pragma once\nint twice(int value);\n"
SOURCE = '#include "probe.h"\nint twice(int value) { return 2 * value; }\n'
# The stand-in clang++: the real one, then, once, a #warning added to $SAVE_DURING; or a failure
# of every check when $FAIL_CHECKS is set. Its version is the real one's.
STAND_IN = """#!/bin/sh
case " $* " in
  *" -fsyntax-only "*) ;;
  *) exec "$REAL_CLANG" "$@" ;;
esac
[ -z "$FAIL_CHECKS" ] || { echo "stand-in clang++: checked again"; exit 1; }
"$REAL_CLANG" "$@"
status=$?
if [ -n "$SAVE_DURING" ] && [ ! -e "$SAVE_DURING.saved" ]; then
  : > "$SAVE_DURING.saved"
  printf '#warning saved while clang read it\\n' >> "$SAVE_DURING"
fi
exit $status
"""


def checkout(top, name, source_dir):
    """A checkout holding scripts/clang-check, the probe's code and a build folder whose unity file
    names the source by its full path; the build folder."""
    root = os.path.join(top, name)
    code, build = os.path.join(root, "code"), os.path.join(root, "build")
    for folder in (os.path.join(root, "scripts"), code, build):
        os.makedirs(folder)
    shutil.copy(os.path.join(source_dir, "scripts", "clang-check"), os.path.join(root, "scripts"))
    for name, text in (("probe.h", HEADER), ("probe.cpp", SOURCE)):
        with open(os.path.join(code, name), "w") as file:
            file.write(text)
    unity = os.path.join(build, "unity_0.cxx")
    with open(unity, "w") as file:
        file.write(f'#include "{os.path.join(code, "probe.cpp")}"\n')
    write_build_folder(build, unity, code)
    return build


def main():
    source_dir = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as top:
        tools = os.path.join(top, "bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "clang++"), "w") as file:
            file.write(STAND_IN)
        os.chmod(os.path.join(tools, "clang++"), 0o755)
        environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(top, "cache"), JOBS="1",
                           PATH=tools + os.pathsep + os.environ["PATH"], REAL_CLANG=shutil.which("clang++"))

        def checked(build, **variables):
            script = os.path.join(os.path.dirname(build), "scripts", "clang-check")
            return subprocess.run([sys.executable, script, build], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=dict(environment, **variables))

        saving = checkout(top, "saving", source_dir)
        header = os.path.join(os.path.dirname(saving), "code", "probe.h")
        checked(saving, SAVE_DURING=header)
        after = checked(saving)
        if after.returncode == 0 or "saved while clang read it" not in after.stdout:
            failures.append(f"a header saved while clang read it: the next check passed:\n{after.stdout}")

        first, second = checkout(top, "first", source_dir), checkout(top, "second", source_dir)
        passed = checked(first)
        if passed.returncode != 0:
            failures.append(f"the first checkout's check failed:\n{passed.stdout}")
        again = checked(second, FAIL_CHECKS="1")
        if again.returncode != 0:
            failures.append(f"a second checkout with nothing changed was checked again:\n{again.stdout}")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
