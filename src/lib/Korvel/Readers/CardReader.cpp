/*
 * Runs create and write for one card on behalf of a concrete layout, which supplies the steps that
 * touch the card. Given data are first checked against the layout's keys; only then do those steps
 * run, inside guarded, so a refusal or a standard exception ends as a null card with m_error set.
 * When a create fails after it has changed the card, settleMade can read the card back and decide
 * what it holds. The methods share m_activeCard, the card as last known, and flags on how a
 * failure came about; fail clears several of these, so they are set after it.
 */
#include "Korvel/Readers/CardReader.h"

#include <cstdarg>
#include <stdexcept>

#include "Korvel/SAM/RemoteSam.h"
#include "core/LogText.h"

namespace RFID {

namespace {
constexpr Error::Code CardReadWriteError = 202;
}

CardReader::CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : m_tag(std::move(tag)), m_sam(std::move(sam)), m_name(name) {}

std::shared_ptr<Card> CardReader::create(bool prePerso, const LinuxLib::VariantMap& data) {
  const std::string unchanged = "the card was not changed";
  m_refusedTheData = false;
  m_settledFromTheCard = false;
  m_notReadBack.reset();
  m_sentAChange = false;
  if (!knowsKeys("create", unchanged, data, {})) return nullptr;
  const auto taken = takesValues("create", unchanged, data, {});
  if (!taken) return nullptr;
  const LinuxLib::VariantMap given = keys().forWrite(*taken, {});
  m_sentAtCreate = m_changesSent;
  m_refusedAtCreate = refusedChanges();
  m_madeCardShows = {};
  // A layout that does not report its changes is assumed to have sent one as soon as its steps
  // start.
  m_sentAChange = !tellsItsChanges();
  // Tells write, when it is called within the create, to keep m_sentAChange. guarded turns a
  // std::exception into null, so the flag is cleared below after such a failure too.
  m_creating = true;
  auto made = guarded("create", [&] { return createChecked(prePerso, given); });
  m_creating = false;
  return made;
}

std::shared_ptr<Card> CardReader::thenWrite(std::shared_ptr<Card> made, const LinuxLib::VariantMap& data) {
  if (!made || data.empty()) return made;
  return write(data);
}

std::shared_ptr<Card> CardReader::write(const LinuxLib::VariantMap& data) {
  const std::string unchanged = "nothing was written";
  m_refusedTheData = false;
  m_settledFromTheCard = false;
  m_notReadBack.reset();
  if (!m_creating) m_sentAChange = false;
  const LinuxLib::VariantMap current = m_activeCard ? m_activeCard->data() : LinuxLib::VariantMap{};
  if (!knowsKeys("write", unchanged, data, current)) return nullptr;
  // Without a card read, the layout judges the values once it has read one (valuesTaken); it is
  // given them as their checks read them all the same.
  const auto taken = m_activeCard ? valuesTaken(data) : std::optional(keys().takenForms(data));
  if (!taken) return nullptr;
  const LinuxLib::VariantMap given = keys().forWrite(*taken, current);
  if (!tellsItsChanges()) m_sentAChange = true;
  return guarded("write", [&] { return writeChecked(given); });
}

std::shared_ptr<Card> CardReader::guarded(const std::string& operation,
                                          const std::function<std::shared_ptr<Card>()>& run) {
  // The layouts refuse what they cannot write by their own errors; an exception that gets
  // through one still ends as the operation's error, never out of it.
  try {
    return run();
  } catch (const std::exception& e) {
    setError(operation, LinuxLib::LogText::excerpt(e.what()));
  }
  return nullptr;
}

// Ends a create that the card has taken. The values asked for are laid over those read back, so
// the answer also holds what a read does not show as given; the clone keeps the caller's changes
// out of m_activeCard.
std::shared_ptr<Card> CardReader::madeWith(std::shared_ptr<Card> made, const LinuxLib::VariantMap& data) {
  if (!made) made = readMadeAgain(data);
  if (!made || data.empty() || !m_activeCard) return made;
  for (const auto& [key, value] : data) m_activeCard->data().set(key, value);
  return m_activeCard->clone();
}

namespace {
const char* const kMayHoldTheNewCard = ", so it may hold the new card: read it before creating again";
}

std::shared_ptr<Card> CardReader::readMadeAgain(const LinuxLib::VariantMap& data) {
  // The card took the whole create: a read that failed (an answer lost on the way) is no
  // failed create. Once more, from a new session; a card that cannot be read back may hold it.
  if (samSilent())
    return notReadBack({data, m_madeCardShows, m_error.what()}, "the card was made but not read back");
  log(LinuxLib::Log::Warning, "WARN: The new card did not read back: reading it again.");
  if (auto made = read(0, 0)) return made;
  // The old text is copied into the new message before setError replaces it: "read: no answer"
  // becomes "create: read: no answer; the card was made but could not be read back", with the
  // warning after it.
  setError("create", m_error.what() + "; the card was made but could not be read back" + kMayHoldTheNewCard);
  return nullptr;
}

// True when at least one change sent in this create was not refused. With baselines of 5 sent and
// 1 refused, counts of 8 and 2 give 3 > 1, so the card has changed; counts of 6 and 2 give 1 > 1,
// which is false.
bool CardReader::createChangedTheCard() const {
  return m_changesSent - m_sentAtCreate > refusedChanges() - m_refusedAtCreate;
}

bool CardReader::samSilent() const {
  const auto* remote = dynamic_cast<const RemoteSam*>(m_sam.get());
  // A server that left (its call ended unanswered) is no better to read back through.
  return remote && (remote->retired() || remote->health().silent());
}

std::shared_ptr<Card> CardReader::notReadBack(MadeToSettle made, const std::string& what) {
  setError("create", made.failure + "; " + what + ": its SAM's server has left its last call unanswered" +
                         kMayHoldTheNewCard);
  // Set after setError, which clears both this flag and m_notReadBack. The method owns made by
  // value, so that clearing cannot empty it before it is stored.
  m_settledFromTheCard = true;
  m_notReadBack = std::move(made);
  m_activeCard.reset();
  return nullptr;
}

// A null result with m_error untouched means that every change sent was refused or none was sent,
// so the first failure stands as it is.
std::shared_ptr<Card> CardReader::settleMade(const LinuxLib::VariantMap& data) {
  if (!createChangedTheCard()) return nullptr;
  // The create's own error is saved here, before the read back can overwrite m_error.
  MadeToSettle made{data, m_madeCardShows, m_error.what()};
  // Not through a SAM that has just left the create unanswered: it would keep the request
  // waiting as long again.
  if (samSilent()) return notReadBack(std::move(made), "the card was not read back");
  log(LinuxLib::Log::Warning,
      "WARN: The create failed after it changed the card: the card is read back to learn what it holds.");
  return settleCreateOf(made);
}

// Sorts a failed create into three ends: the card is whole and is returned, it is not the new card
// and is to be created again, or it may hold it and must be read first. The argument must not
// refer into m_notReadBack, because setError resets that while lost and data still point into
// create.
std::shared_ptr<Card> CardReader::settleCreateOf(const MadeToSettle& create) {
  const std::string& lost = create.failure;
  const LinuxLib::VariantMap& data = create.data;
  m_activeCard.reset();
  const auto fail = [&](const std::string& holds) -> std::shared_ptr<Card> {
    setError("create", lost + "; " + holds);
    m_settledFromTheCard = true;
    m_activeCard.reset();
    return nullptr;
  };
  const auto notNew = [&](const std::string& why) {
    return fail("the card read back is not the new card (" + why + "): create it again");
  };
  const std::string mayHold = kMayHoldTheNewCard;
  const auto made = read(0, 0);
  if (!made) {
    // A card that refuses the read answered: what a whole create leaves it would have taken.
    if (errorIsTheCardsRefusal()) return notNew(m_error.what());
    return fail("the card could not be read back (" + m_error.what() + ")" + mayHold);
  }
  switch (showsMade()) {
    case MadeShown::Whole:
      break;
    case MadeShown::NotWhole:
      return notNew(m_error.what());
    case MadeShown::Unknown:
      if (errorIsTheCardsRefusal()) return notNew(m_error.what());
      return fail("the card read back did not show whether it is made (" + m_error.what() + ")" + mayHold);
  }
  const auto differs = [&](const std::string& key, const LinuxLib::Variant& value) {
    return !made->data().exists(key) || !sameValue(made->data()[key], value);
  };
  const auto reads = [&](const std::string& key) {
    return LinuxLib::LogText::excerpt(key) + " reads " +
           LinuxLib::LogText::excerpt(made->data().get(key).toString());
  };
  // The read asks for no log entries: their counts tell nothing here.
  static const std::string count = "/_size";
  for (const auto& [key, value] : data) {
    // Skips what a read cannot confirm: nulls, objects, keys the card does not show or shows in
    // another form, and counts. For "log/_size" the last 6 characters start at 9 - 6 = 3 and
    // match, so it is skipped. The size test comes first because a shorter key would wrap the
    // unsigned subtraction.
    if (value.isNull() || value.type() == LinuxLib::Variant::Map || !made->data().exists(key) ||
        !readShowsAsGiven(key) ||
        (key.size() >= count.size() && key.compare(key.size() - count.size(), count.size(), count) == 0))
      continue;
    if (differs(key, value)) return notNew(reads(key));
  }
  // Stricter than the loop above: a key in create.shown that is missing from the card read counts
  // as a difference.
  for (const auto& [key, value] : create.shown)
    if (differs(key, value)) return notNew(reads(key));
  log(LinuxLib::Log::Info, "The card holds the new card.");
  return madeWith(made, data);
}

// When the layout checks values on write, m_activeCard must be set, as it is dereferenced here.
// write calls this only with a card; a layout that calls it must have read one first.
std::optional<LinuxLib::VariantMap> CardReader::valuesTaken(const LinuxLib::VariantMap& data) {
  if (!writeChecksValues()) return keys().takenForms(data);
  return takesValues("write", "nothing was written", data, m_activeCard->data());
}

const DataKeys& CardReader::keys() {
  if (!m_dataKeys) m_dataKeys = dataKeys();
  return *m_dataKeys;
}

bool CardReader::knowsKeys(const std::string& operation, const std::string& unchanged,
                           const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& current) {
  if (data.empty()) return true;
  const auto refuse = [&](const std::string& key, const std::string& why) {
    setError(operation, LinuxLib::LogText::excerpt(key) + ": " + why + "; " + unchanged);
    addFailureDetails();
    m_refusedTheData = true;
    return false;
  };
  if (const auto unknown = keys().firstUnknown(data))
    return refuse(*unknown, "no such key in " + m_name + " card data");
  if (const auto empty = keys().firstEmptyValue(data))
    return refuse(*empty, "an empty object where a value goes, which holds nothing to write");
  if (const auto uncounted = keys().firstUncounted(data, current))
    return refuse(*uncounted, "an entry its array's _size does not count, which would not be written");
  // For ("log/_size", 2) the suffix is cut to leave "log", and the refusal names log/2 as the
  // entry missing under that count.
  if (const auto unfilled = keys().firstUnfilledCount(data, current)) {
    const auto& [sizeKey, index] = *unfilled;
    const std::string array = sizeKey.substr(0, sizeKey.size() - std::string("/_size").size());
    return refuse(sizeKey, "counts " + LinuxLib::LogText::excerpt(data[sizeKey].toString()) +
                               " entries, and none is given at " + LinuxLib::LogText::excerpt(array) + "/" +
                               std::to_string(index) + ", so the count would not be written");
  }
  return true;
}

std::optional<LinuxLib::VariantMap> CardReader::takesValues(const std::string& operation,
                                                            const std::string& unchanged,
                                                            const LinuxLib::VariantMap& data,
                                                            const LinuxLib::VariantMap& current) {
  if (data.empty()) return data;
  try {
    return keys().checkValues(data, current);
  } catch (const std::invalid_argument& e) {
    setError(operation, e.what() + ("; " + unchanged));
    addFailureDetails();
    m_refusedTheData = true;
  }
  return std::nullopt;
}

// A copy, so the caller cannot alter the values that write and dataChanged compare with.
std::shared_ptr<Card> CardReader::activeCard() const {
  return m_activeCard ? m_activeCard->clone() : nullptr;
}

void CardReader::setError(const std::string& operation, const std::string& message) {
  fail(operation, message, CardReadWriteError);
}

void CardReader::setEMVerror(const std::string& operation, const std::string& message, Error::Code code) {
  fail(operation, message, code);
}

// Each new error starts with these flags cleared, so that none sticks from an earlier failure. A
// caller that wants one sets it after this call, as failedAsTheCardShows does.
void CardReader::fail(const std::string& operation, const std::string& message, Error::Code code) {
  log(LinuxLib::Log::Error, "ERROR: Operation '%s' failed: %s", operation.c_str(), message.c_str());
  m_error = Error(code, operation + ": " + message);
  m_refusedTheData = false;
  m_refusedByTheCard = false;
  m_settledFromTheCard = false;
  m_notReadBack.reset();
}

std::shared_ptr<Card> CardReader::failedAsTheCardShows(const std::string& failure) {
  setError("write", failure);
  m_settledFromTheCard = true;
  return nullptr;
}

std::shared_ptr<Card> CardReader::refuseToPersonalise() {
  setError("create", "this side does not personalise " + m_name + " cards; the card was not changed");
  return nullptr;
}

void CardReader::addSamMetadata(const nlohmann::json& metadata) {
  m_error.setSamMetadata(metadata);
}

void CardReader::log(LinuxLib::Log::Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, format, args);
  va_end(args);
}

void CardReader::vlog(LinuxLib::Log::Level level, const char* format, va_list args) {
  // The name goes into the format: a '%' in it must stay text.
  std::string prefixed = "[";
  // A name like A%B becomes "[A%%B] ", which prints as [A%B]; left single, the '%' would start a
  // conversion and could use up an argument meant for the rest.
  for (const char c : m_name) {
    prefixed += c;
    if (c == '%') prefixed += '%';
  }
  prefixed += "] ";
  prefixed += format;
  LinuxLib::Log::vprint(level, prefixed.c_str(), args);
}

void CardReader::log(LinuxLib::Log::Level level, const std::string& text) {
  LinuxLib::Log::print(level, "[" + m_name + "] " + text);
}

// Tells whether a file needs writing for this key. Without a card read there is nothing to compare
// with, so it does. A key with no new value, or with the value already held, is skipped: 5 held
// and 5 given returns false, 6 given returns true.
bool CardReader::dataChanged(unsigned fileId, unsigned fileSize, const std::string& key,
                             const LinuxLib::VariantMap& newData) {
  if (!m_activeCard) return true;
  const LinuxLib::Variant wanted = newData.get(key);
  if (!wanted.isNull() && !(wanted == m_activeCard->data().get(key))) return true;
  log(LinuxLib::Log::Info, "Skipping file          : id=%02x, size=% 4d", fileId, static_cast<int>(fileSize));
  return false;
}

}  // namespace RFID
