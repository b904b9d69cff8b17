#include "src/app/CommandLine.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace IPC {

namespace {

// Options that take a number accept decimal text only: "-p abc" is an error, not port 0. The
// value is from 1 to `largest` (a port of 0 or a speed of 0 cannot be used), or -1, which
// stands for an option not given.
int number(const char* text, int largest) {
  int value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || stop == text || value == 0 || value < -1 || value > largest)
    throw std::invalid_argument("Invalid option.");
  return value;
}

}  // namespace

const char* const CommandLine::HelpText =
    "A sockets server for managing ORVO DESFire EV1 cards (Product ID#3).\n"
    "Usage:\n"
    "  tessan [options] /path/to/rfid/device\n"
    "Options:\n"
    "  -h, --help    : Print this screen and exit.\n"
    "  -V, --version : Print version and exit.\n"
    "  -v, --verbose : Print debug messages.\n"
    "  -g, --global  : Listen on any TCP address, not just localhost.\n"
    "  -p, --port    : Listen on the specified TCP port. Default is 1415.\n"
    "  -b, --baud    : Specifies serial port baud rate (in case of serial device).\n"
    "  -f, --config  : Specifies configuration file. Default is ./tessan.conf.\n"
    "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.\n"
    "  -c, --color   : Use colors for log messages. Default is OFF.\n"
    "  -k, --kst     : Reads keys from the specified file and creates an encrypted KST for SAM personalizaton.\n"
    "  -r, --read    : Reads a key store file and outputs its contents.\n"
    "  -m, --msk     : Generate a master key.\n"
    "Example:\n"
    "  tessan -v /dev/rfid\n"
    "\n";

std::optional<int> CommandLine::parse(int argc, char* argv[], const KeyTool& keyTool) {
  return read(argc, argv, [&](char option, const std::string& argument) {
    if (option == 'h') {
      std::fputs(HelpText, stdout);
      return 0;
    }
    if (option == 'V') return 0;
    return keyTool(option, argument, configPath, configNamed);
  });
}

CommandLine CommandLine::logOptions(int argc, char* argv[]) {
  CommandLine options;
  // The parser reorders the vector it is given: parse() reads the caller's as it came.
  std::vector<char*> arguments(argv, argv + argc);
  arguments.push_back(nullptr);
  const int diagnostics = opterr;
  opterr = 0;  // parse() prints them
  try {
    options.read(argc, arguments.data(), [](char, const std::string&) { return 0; });
  } catch (const std::invalid_argument&) {
    // parse() ends the program there; what came before still counts.
  }
  opterr = diagnostics;
  return options;
}

std::optional<int> CommandLine::read(int argc, char* argv[], const Finish& finish) {
  static const option longOptions[] = {
      {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, 'V'},
      {"verbose", no_argument, nullptr, 'v'},  {"baud", required_argument, nullptr, 'b'},
      {"global", no_argument, nullptr, 'g'},   {"port", required_argument, nullptr, 'p'},
      {"config", required_argument, nullptr, 'f'}, {"stderr", no_argument, nullptr, 'e'},
      {"color", no_argument, nullptr, 'c'},    {"kst", required_argument, nullptr, 'k'},
      {"read", required_argument, nullptr, 'r'}, {"msk", no_argument, nullptr, 'm'},
      {nullptr, 0, nullptr, 0}};
  // 0, not 1: the vector is read a second time, and a scan that stopped inside a group of
  // options ("-ek") leaves the parser's place in it behind.
  optind = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, "hVvb:gp:f:eck:r:m", longOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
      case 'V':
      case 'm':
        return finish(char(option), "");
      case 'k':
      case 'r':
        return finish(char(option), optarg);
      case 'v':
        verbose = true;
        break;
      case 'b':
        baudrate = number(optarg, 4000000);
        break;
      case 'g':
        global = true;
        break;
      case 'p':
        listenPort = number(optarg, 65535);
        break;
      case 'f':
        configPath = optarg;
        configNamed = true;
        break;
      case 'e':
        toStderr = true;
        break;
      case 'c':
        colour = true;
        break;
      default:
        throw std::invalid_argument("Invalid option.");
    }
  }
  if (optind < argc) device = argv[optind];
  return std::nullopt;
}

}  // namespace IPC
