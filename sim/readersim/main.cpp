// tessan-readersim: runs a reader-device model as a process, so the service (or a test) can
// open its device as it would the real reader. Cards and SAMs come from the models' state
// files; standard input takes control commands while it runs (see usage()).

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/models/common/Json.h"
#include "sim/models/readers/ElatecDevice.h"
#include "sim/readersim/ControlLoop.h"
#include "sim/readersim/ModelFiles.h"
#include "sim/readersim/MonetSim.h"
#include "sim/readersim/RemoteTerminals.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
  g_stop = 1;
}

const char* usage() {
  return "usage: tessan-readersim elatec --framing N [--card STATE.json]... [--sam STATE.json]...\n"
         "                        [--link PATH] [--version TEXT] [--serial] [--save-cards]\n"
         "       tessan-readersim --help\n"
         "  --framing N   1 ASCII, 2 binary, 17 ASCII with CRC, 18 binary with CRC\n"
         "  --card FILE   a card model's state; cards are in the field at start, searched in order\n"
         "  --sam FILE    a SAM model's state, into slot 0, then slot 1\n"
         "  --link PATH   also make PATH a symbolic link to the device\n"
         "  --version T   the reader's version text; --serial: not attached over USB\n"
         "  --save-cards  write each card's state to its --card file whenever a command changes\n"
         "                it, before the card's answer leaves, so what the card answered is kept\n"
         "                however the reader ends, and once more when stopped (quit, SIGINT,\n"
         "                SIGTERM, SIGHUP): into the folder it was loaded from, wherever that\n"
         "                folder was moved meanwhile (once it is deleted, to the path given, into\n"
         "                a folder made there again); exit status 1 when the card could not be\n"
         "                written back as it stopped\n"
         "  --help        print this text and exit\n"
         "Prints 'device: PATH', then reads commands on standard input:\n"
         "  cards | place N | remove N | fault N KIND CODE [NTH] | save N FILE | signals | beeps\n"
         "  | unplug | plug | quit\n"
         "  fault arms card N's next command of the code CODE (hex, a DESFire command's first byte:\n"
         "  C7 the commit), or its NTH from now: KIND lost (never reaches the card), unanswered\n"
         "  (carried out, its answer lost) or gone (carried out, then the card leaves the field\n"
         "  before it answers)\n"
         "  save writes card N's state as it is now, in the form --card reads\n"
         "  signals answers 'ok leds HH beeps N': the LEDs lit (hex) and the beeps so far\n"
         "  beeps answers 'ok COUNT HZ': the beeps so far and the last one's tone\n"
         "  unplug closes the device's pseudo terminal (and removes the link); plug opens a new\n"
         "  one on the same reader and answers 'ok device: PATH'\n"
         "Card and SAM state files: sim/examples/ in the source tree holds one for each model,\n"
         "with a README describing the format, for example\n"
         "  tessan-readersim elatec --framing 2 --card sim/examples/ultralight-ev1.json \\\n"
         "                  --sam sim/examples/mifare-sam-av2.json --link /tmp/rfid\n";
}

bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

struct Options {
  int framing = 0;
  std::vector<std::string> cards;
  std::vector<std::string> sams;
  std::string link;
  Sim::ElatecTwn::Identity identity;
  bool saveCards = false;
};

Options parse(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "elatec")
    throw std::invalid_argument("the device family must be 'elatec'");
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
      return argv[++i];
    };
    if (option == "--framing") {
      const std::string text = value();
      try {
        options.framing = std::stoi(text);
      } catch (const std::exception&) {
        throw std::invalid_argument("--framing: not a number: " + text);
      }
    } else if (option == "--card") {
      options.cards.push_back(value());
    } else if (option == "--sam") {
      options.sams.push_back(value());
    } else if (option == "--link") {
      options.link = value();
    } else if (option == "--version") {
      options.identity.version = value();
    } else if (option == "--serial") {
      options.identity.usbType = 0;
    } else if (option == "--save-cards") {
      options.saveCards = true;
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  if (!Sim::ElatecFraming::kindOf(options.framing))
    throw std::invalid_argument("--framing must be 1, 2, 17 or 18");
  if (options.sams.size() > Sim::ElatecTwn::kSlots) throw std::invalid_argument("at most two SAMs");
  return options;
}

// The reader's device, which can be unplugged (its pseudo terminal closed) and plugged in again.
class Socket {
 public:
  Socket(Sim::ElatecFraming::Kind framing, std::shared_ptr<Sim::ElatecTwn> reader, std::string link)
      : m_framing(framing), m_reader(std::move(reader)), m_link(std::move(link)) {
    plug();
  }
  ~Socket() { unplug(); }

  void plug() {
    if (m_device) return;
    m_device = std::make_unique<Sim::ElatecDevice>(m_framing, m_reader);
    if (!m_link.empty()) {
      std::filesystem::remove(m_link);
      std::filesystem::create_symlink(m_device->devicePath(), m_link);
    }
  }
  void unplug() {
    if (!m_link.empty()) std::filesystem::remove(m_link);
    m_device.reset();
  }
  std::string devicePath() const { return m_device ? m_device->devicePath() : ""; }

  // Runs `action` on the reader between two exchanges (at once while unplugged).
  template <typename Action>
  auto locked(Action&& action) {
    if (m_device) return m_device->locked(std::forward<Action>(action));
    return action(*m_reader);
  }

 private:
  Sim::ElatecFraming::Kind m_framing;
  std::shared_ptr<Sim::ElatecTwn> m_reader;
  std::string m_link;
  std::unique_ptr<Sim::ElatecDevice> m_device;
};

// One control command; the reply line.
std::string control(Socket& device, const std::string& command, std::istream& words) {
  if (command == "unplug") {
    device.unplug();
    return "ok";
  }
  if (command == "plug") {
    device.plug();
    return "ok device: " + device.devicePath();
  }
  if (auto reply = Sim::ControlLoop::cardCommand(device, command, words)) return *reply;
  if (command == "signals") {
    return device.locked([](Sim::ElatecTwn& reader) {
      char text[40];
      std::snprintf(text, sizeof text, "ok leds %02X beeps %d", reader.leds(), reader.beeps());
      return std::string(text);
    });
  }
  if (command == "beeps") {
    return device.locked([](Sim::ElatecTwn& reader) {
      return "ok " + std::to_string(reader.beeps()) + " " + std::to_string(reader.lastBeepFrequency());
    });
  }
  if (command == "save") {
    size_t index = 0;
    std::string path;
    if (!(words >> index >> path)) return "error: save needs a card number and a file";
    const Sim::Json state = device.locked([&](Sim::ElatecTwn& reader) -> Sim::Json {
      return index < reader.cards().size() ? reader.cards()[index]->saveState() : Sim::Json();
    });
    if (state.is_null()) return "error: no card " + std::to_string(index);
    try {
      Sim::saveJsonFile(path, state);
    } catch (const Sim::StateError&) {
      return "error: cannot write " + path;
    }
    return "ok";
  }
  return "error: unknown command '" + command + "'";
}

// A card's state file, written whenever the card changes and once more as the reader stops, each
// time between two exchanges (under the device's lock). A save that fails is said once, until
// one succeeds again.
class CardFile {
 public:
  CardFile(std::string path, size_t index) : m_file(std::move(path)), m_index(index) {}

  // Whether the state is in the file.
  bool save(const Sim::Json& state) {
    try {
      m_file.save(state);
      m_failing = false;
      return true;
    } catch (const Sim::StateError& e) {
      if (!m_failing)
        std::cerr << "tessan-readersim: card " << m_index << " not saved: " << e.what() << std::endl;
      m_failing = true;
      return false;
    }
  }

 private:
  Sim::StateFile m_file;
  size_t m_index;
  bool m_failing = false;
};

// Each card's state into its file once more as the reader stops, between two exchanges (no
// command half applied, none saving meanwhile): into its folder wherever it is now (its path
// once deleted); 1 when a file could not be written.
int saveCards(Socket& device, const std::vector<std::shared_ptr<CardFile>>& files) {
  return device.locked([&](Sim::ElatecTwn& reader) {
    int result = 0;
    for (size_t i = 0; i < reader.cards().size() && i < files.size(); ++i)
      if (!files[i]->save(reader.cards()[i]->saveState())) result = 1;
    return result;
  });
}

int run(const Options& options) {
  auto reader = std::make_shared<Sim::ElatecTwn>(options.identity);
  // Each card file's folder is taken as the card is loaded, to write the card into.
  std::vector<std::shared_ptr<CardFile>> cardFiles;
  for (const std::string& path : options.cards) {
    auto card = Sim::ModelFiles::loadCard(path);
    if (options.saveCards) {
      auto file = std::make_shared<CardFile>(path, cardFiles.size());
      card->keepStateWith([file](const Sim::Json& state) { file->save(state); });
      cardFiles.push_back(std::move(file));
    }
    reader->addCard(std::move(card));
  }
  for (size_t slot = 0; slot < options.sams.size(); ++slot) {
    Sim::ModelFiles::SamFile sam = Sim::ModelFiles::loadSam(options.sams[slot]);
    reader->insertSam(static_cast<int>(slot), sam.model, sam.atr);
  }
  Socket device(*Sim::ElatecFraming::kindOf(options.framing), reader, options.link);
  std::cout << "device: " << device.devicePath() << std::endl;

  Sim::ControlLoop::serve(
      [&device](const std::string& command, std::istream& words) { return control(device, command, words); },
      g_stop);
  return options.saveCards ? saveCards(device, cardFiles) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each ends the control loop, after which the cards are saved once more (--save-cards): a
  // terminal's Ctrl-C or its closing signals the whole group, the reader among them.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGHUP, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  if (asksForHelp(argc, argv)) {
    std::cout << usage() << Sim::RemoteTerminals::usage() << Sim::monetUsage();
    return 0;
  }
  if (argc >= 2 && Sim::RemoteTerminals::handles(argv[1]))
    return Sim::RemoteTerminals::run(argc, argv, g_stop);
  if (argc >= 2 && std::string(argv[1]) == "monet") {
    try {
      return Sim::runMonetReaderSim(argc, argv, g_stop);
    } catch (const std::invalid_argument& e) {
      std::cerr << "tessan-readersim: " << e.what() << "\n" << Sim::monetUsage();
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "tessan-readersim: " << e.what() << "\n";
      return 1;
    }
  }
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "tessan-readersim: " << e.what() << "\n" << usage();
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "tessan-readersim: " << e.what() << "\n";
    return 1;
  }
}
