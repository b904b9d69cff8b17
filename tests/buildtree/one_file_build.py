"""A build folder of one compilation, for scripts/clang-check's tests: g++ compiling `source`
(with `include` on the include path) into probe.o, as ninja and the compilation database have it."""
import json
import os


def write_build_folder(build, source, include):
    with open(os.path.join(build, "build.ninja"), "w") as file:
        file.write(f"rule cxx\n  command = g++ -c $in -o $out\nbuild probe.o: cxx {source}\ndefault probe.o\n")
    with open(os.path.join(build, "compile_commands.json"), "w") as file:
        json.dump([{"directory": build, "file": source,
                    "arguments": ["g++", "-std=c++20", "-Wall", "-Wextra", "-I", include, "-c", source,
                                  "-o", "probe.o"]}], file)
