#pragma once
// Chooses the card layout that reads a tag and builds its reader: by the tag's kind and what
// the card says about itself (DESFire applications in the card's order, Ultralight EV1 or C by
// GET_VERSION and a version mark), or by template name. The names are fixed; each layout
// registers its maker under its name, and a name whose layout is not registered is refused
// with a log line. The layouts' Ultralight version marks are registered the same way. Every
// refusal is one log line and an empty pointer.

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "Korvel/Values/Config.h"
#include "NFC/Common/SAM.h"
#include "NFC/Common/Tag.h"
#include "NFC/Protocols/Ultralight.h"
#include "core/Log.h"

namespace RFID {

class CardReaderFactory {
 public:
  using Sams = std::vector<std::shared_ptr<NFC::SAM>>;
  // A layout's reader for the tag, with the SAM manager's list; `aid` is the application to
  // serve (the template's default when none was asked), 0 for templates without one.
  using Maker = std::function<std::shared_ptr<CardReader>(std::shared_ptr<NFC::Tag> tag, const Sams& sams,
                                                          unsigned aid)>;
  // The version mark a layout leaves on its Ultralight tickets, read before any reader exists.
  using VersionReader = std::function<int(const std::shared_ptr<NFC::Ultralight>& ultralight)>;
  enum class UltralightChip { EV1, C };

  CardReaderFactory() = delete;

  // The template names, in the order a name is matched.
  static std::vector<std::string> templateNames();
  // Registers the layout of one of templateNames(); an empty maker withdraws it. Any other
  // name throws std::invalid_argument.
  static void registerTemplate(const std::string& name, Maker maker);
  static bool isRegistered(const std::string& name);
  // EV1: the mark that picks "OrvoLUCv2" when 2; C: the mark that picks "DunevaLUC" when 2.
  static void registerVersionReader(UltralightChip chip, VersionReader reader);

  // The first of the list, or none.
  static std::shared_ptr<NFC::SAM> firstSam(const Sams& sams);

  static std::shared_ptr<CardReader> create(const Config& config, std::shared_ptr<NFC::Tag> tag,
                                            const Sams& sams);
  static std::shared_ptr<CardReader> createFromTemplateName(const std::string& name,
                                                            std::shared_ptr<NFC::Tag> tag, const Sams& sams,
                                                            unsigned aid);
  static std::shared_ptr<CardReader> processDESFireCard(const std::map<int, std::string>& templates,
                                                        std::shared_ptr<NFC::Tag> tag, const Sams& sams);
  static std::shared_ptr<CardReader> processUltralightCard(const std::vector<std::string>& allowed,
                                                           std::shared_ptr<NFC::Tag> tag, const Sams& sams);

 private:
  // The template an Ultralight card asks for, or empty.
  static std::string ultralightTemplate(const std::vector<std::string>& allowed,
                                        const std::shared_ptr<NFC::Ultralight>& ultralight,
                                        const std::shared_ptr<NFC::Tag>& tag);
  static bool readVersion(UltralightChip chip, const std::shared_ptr<NFC::Ultralight>& ultralight,
                          int& version);
  // A new activation of the card in the field, as the next search would make.
  static void wake(const std::shared_ptr<NFC::Tag>& tag);
  static void log(LinuxLib::Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace RFID
