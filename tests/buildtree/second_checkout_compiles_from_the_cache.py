#!/usr/bin/env python3
"""A second checkout compiles nothing that the first compiled: a small project (a header in a
folder of its own, given by -I, and debug information, which names the folder compiled in)
built through the build's own launcher (cmake/Launcher.cmake) in one checkout, then in another
folder holding the same code, takes every object of the second build from ccache's store. Each
way of running ccache: the build's own launcher, and a launcher set in the environment
(CMAKE_CXX_COMPILER_LAUNCHER=ccache, a common setup, or ccache's path). The counts are ccache's own, of the second
build alone.

Usage: second_checkout_compiles_from_the_cache.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCES = {
    "include/probe.h": "#pragma once\nint twice(int value);\nint thrice(int value);\n",
    "twice.cpp": '#include "probe.h"\nint twice(int value) { return 2 * value; }\n',
    "thrice.cpp": '#include "probe.h"\nint thrice(int value) { return 3 * value; }\n',
}
LAUNCHERS = {
    "the build's own launcher": {},
    "CMAKE_CXX_COMPILER_LAUNCHER=ccache in the environment": {"CMAKE_CXX_COMPILER_LAUNCHER": "ccache"},
    "CMAKE_CXX_COMPILER_LAUNCHER naming ccache by its path": {"CMAKE_CXX_COMPILER_LAUNCHER": shutil.which("ccache") or ""},
}


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def checkout(top, name, source_dir):
    """A checkout of the probe project; its folder."""
    root = os.path.join(top, name)
    os.makedirs(os.path.join(root, "include"))
    with open(os.path.join(root, "CMakeLists.txt"), "w") as file:
        file.write("cmake_minimum_required(VERSION 3.25)\nproject(probe CXX)\n"
                   f"include({source_dir}/cmake/Launcher.cmake)\n"
                   "add_compile_options(-g)\nadd_library(probe OBJECT twice.cpp thrice.cpp)\n"
                   "target_include_directories(probe PRIVATE include)\n")
    for path, text in SOURCES.items():
        with open(os.path.join(root, path), "w") as file:
            file.write(text)
    return root


def stats(environment):
    counted = run(["ccache", "--print-stats"], env=environment)
    return dict(line.split("\t", 1) for line in counted.stdout.splitlines() if "\t" in line)


def main():
    source_dir = sys.argv[1]
    if not shutil.which("ccache"):
        print("skipped: no ccache")
        return 0
    failures = []
    for launcher, variables in LAUNCHERS.items():
        with tempfile.TemporaryDirectory() as top:
            # A store of its own: the shared one may hold the probe's objects already.
            environment = dict(os.environ, CCACHE_DIR=os.path.join(top, "ccache"), **variables)
            for name in ("CCACHE_BASEDIR", "CCACHE_NOHASHDIR"):
                environment.pop(name, None)
            for name in ("first", "second"):
                root = checkout(top, name, source_dir)
                build = os.path.join(root, "build")
                configured = run(["cmake", "-G", "Ninja", "-S", root, "-B", build], env=environment)
                # Counted from here: the compilations cmake makes as it configures are none of the build's.
                run(["ccache", "--zero-stats"], env=environment)
                built = run(["cmake", "--build", build], env=environment)
                if configured.returncode or built.returncode:
                    failures.append(f"{launcher}: the {name} checkout's build failed:\n{configured.stdout}{built.stdout}")
            counts = stats(environment)
            hits = int(counts.get("direct_cache_hit", 0)) + int(counts.get("preprocessed_cache_hit", 0))
            misses = int(counts.get("cache_miss", 0))
            print(f"{launcher}: the second checkout: {hits} compilations from the cache, {misses} compiled")
            if misses or hits != 2:
                failures.append(f"{launcher}: the second checkout compiled {misses} of its 2 files again"
                                f" ({hits} from the cache)")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


sys.exit(main())
