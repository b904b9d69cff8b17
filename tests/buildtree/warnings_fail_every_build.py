#!/usr/bin/env python3
"""A compiler warning counts in every build while it is in the code: a small project compiled
through the build's own launcher (cmake/Launcher.cmake) and its warnings counted as scripts/test
counts them (cmake/kept-warnings), built three times without a change, fails all three; then
again from a clean build folder whose compilations ccache serves; and passes once the code is
mended. Each kind of warning: one g++ names its -W option for, and a macro defined twice, for
which it names none. Each way of running the compiler: the build's own launcher, and a launcher
set in the environment (CMAKE_CXX_COMPILER_LAUNCHER=ccache, a common setup), which runs after the
build's keep-warnings, not in its place; and the compiler colouring what it prints, whose escape
sequences stand inside the lines that name a warning. Only warnings count: the project lies in a folder whose
path holds ": warning: ", and its clean code prints a note (#pragma message) holding those words.

Usage: warnings_fail_every_build.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

# A note, not a warning, that holds the words of one.
CLEAN = '#pragma message "this is a note: warning: not one"\nint clean() { return 1; }\n'
WARNINGS = {
    "an unused variable (-Wunused-variable)": "int warned() { int unused = 0; return 1; }\n",
    "a macro defined twice (no -W option named)": "#define LIMIT 1\n#define LIMIT 2\nint warned() { return LIMIT; }\n",
}
LAUNCHERS = {
    "the build's own launcher": {},
    "CMAKE_CXX_COMPILER_LAUNCHER=ccache in the environment": {"CMAKE_CXX_COMPILER_LAUNCHER": "ccache"},
    "the build's own launcher, the compiler colouring its output (CMAKE_COLOR_DIAGNOSTICS=ON)":
        {"CMAKE_COLOR_DIAGNOSTICS": "ON"},
}
# How a compiler colouring its output starts its escape sequences.
ESCAPE = "\x1b["


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def main():
    source_dir = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as top:
        project = os.path.join(top, "checkout: warning: here", "project")
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as file:
            file.write("cmake_minimum_required(VERSION 3.25)\nproject(probe CXX)\n"
                       f"include({source_dir}/cmake/Launcher.cmake)\n"
                       "add_compile_options(-Wall -Wextra)\nadd_library(probe OBJECT clean.cpp warned.cpp)\n")
        with open(os.path.join(project, "clean.cpp"), "w") as file:
            file.write(CLEAN)
        kept = os.path.join(source_dir, "cmake", "kept-warnings")
        for launcher, variables in LAUNCHERS.items():
            if variables and not shutil.which("ccache"):
                print(f"skipped: {launcher}: no ccache")
                continue
            build = os.path.join(top, "build")
            shutil.rmtree(build, ignore_errors=True)
            # A store of its own: the shared one keeps nothing of this probe.
            environment = dict(os.environ, CCACHE_DIR=os.path.join(top, "ccache"), **variables)

            def build_and_count(what):
                configured = run(["cmake", "-G", "Ninja", "-S", project, "-B", build], env=environment)
                built = run(["cmake", "--build", build], env=environment)
                if configured.returncode or built.returncode:
                    failures.append(f"{launcher}, {what}: the build failed:\n{configured.stdout}{built.stdout}")
                    return None
                return run(["sh", kept, build], env=environment)

            for kind, text in WARNINGS.items():
                with open(os.path.join(project, "warned.cpp"), "w") as file:
                    file.write(text)
                for attempt in ("first", "second", "third", "from a clean build folder"):
                    if attempt.startswith("from"):
                        shutil.rmtree(build)
                    counted = build_and_count(f"{kind}, {attempt} build")
                    if counted and (counted.returncode == 0 or "warned.cpp" not in counted.stdout):
                        failures.append(f"{launcher}, {kind}: the {attempt} build passed:\n{counted.stdout}")
                    elif counted and "hold 1 compiler warnings" not in counted.stdout:
                        failures.append(f"{launcher}, {kind}: the {attempt} build counted other than one warning:\n"
                                        f"{counted.stdout}")
                    elif counted and "CMAKE_COLOR_DIAGNOSTICS" in variables and ESCAPE not in counted.stdout:
                        failures.append(f"{launcher}, {kind}: the compiler printed no colours:\n{counted.stdout}")
                with open(os.path.join(project, "warned.cpp"), "w") as file:
                    file.write("int warned() { return 1; }\n")
                counted = build_and_count(f"{kind}, mended")
                if counted and counted.returncode != 0:
                    failures.append(f"{launcher}, {kind}: the build of the mended code failed:\n{counted.stdout}")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
