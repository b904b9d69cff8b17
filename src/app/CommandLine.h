#pragma once
// The program's options. The key-tool options (-k, -r, -m) act the moment they are read:
// parse() then returns the tool's exit code and reads no further option.

#include <functional>
#include <optional>
#include <string>

namespace IPC {

struct CommandLine {
  // -1: not given.
  int baudrate = -1;
  int listenPort = -1;
  bool global = false;
  bool verbose = false;
  bool toStderr = false;
  bool colour = false;
  std::string configPath = "tessan.conf";
  // Whether -f named the configuration file.
  bool configNamed = false;
  // The first argument after the options; empty when none.
  std::string device;

  // Runs one key-tool option ('k', 'r' or 'm') with its argument and the -f path given before
  // it (configNamed; the default when none); gives the exit code.
  using KeyTool =
      std::function<int(char option, const std::string& argument, const std::string& configPath, bool configNamed)>;

  // The exit code when the program ends here (-h, -V or a key-tool option), else nothing.
  // std::invalid_argument("Invalid option.") for an unknown option, a missing argument or a
  // -p that is not a whole number from 1 to 65535 (or -1), or a -b that is not one from 1 to
  // 4000000 (or -1).
  std::optional<int> parse(int argc, char* argv[], const KeyTool& keyTool);

  // -e and -c as parse() will read them, read before it without acting on any option and
  // without the option parser's diagnostics: the log is opened with them before its first
  // line, so the start-up lines reach standard error too and never fall back to the console.
  static CommandLine logOptions(int argc, char* argv[]);

  static const char* const HelpText;

 private:
  // Reads the options into this object up to one that ends the program (-h, -V, -k, -r, -m),
  // which `finish` carries out, giving the exit code.
  using Finish = std::function<int(char option, const std::string& argument)>;
  std::optional<int> read(int argc, char* argv[], const Finish& finish);
};

}  // namespace IPC
