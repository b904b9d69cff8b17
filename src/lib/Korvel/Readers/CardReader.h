#pragma once
// The base of every card template: one object reads, creates and writes one card layout on
// the tag in the field, with the SAM it was given. Besides the three operations the card
// manager calls, it gives the templates their prefixed log, the error setters and the rule
// that decides whether a card file needs writing.
//
// Every write and every create with data first checks the data against the keys the layout
// knows (DataKeys): a key it does not know fails the operation, naming the key, before any
// command reaches the card. Both also check the values against what the layout's codecs and
// files take, naming the first refused, before the card changes: a create every value; a write
// the values it changes against the card as last read (valuesTaken), so that a value the card
// cannot hold is never skipped as unchanged, while a record read and given back passes as the
// card holds it. A group given empty changes nothing: it is known or refused by name as any
// key, then the layout is given the group as the card last read holds it (a create: nothing of
// it, what a new card holds). An empty object where a value goes, and a log's count that the
// entries given do not fill, hold nothing the card would take: both are refused by name. The
// layout is given each value as its check read it (a whole number as an integer value, never
// the text it came as), so that what was checked is what is written.
//
// Then the layout works out from the data (and, for a write, the card as last read) everything
// it will send, each file's or page's bytes and each value, before the first command that
// changes the card: a refusal leaves the card as it was. A create gives its data to the
// layout's own create, which builds the new card's contents from them before it makes the card
// new, so that a create whose data cannot be written never wipes the card.

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "Korvel/Readers/DataKeys.h"
#include "Korvel/SAM/Key.h"
#include "Korvel/Values/Card.h"
#include "Korvel/Values/Error.h"
#include "NFC/Common/SAM.h"
#include "NFC/Common/Tag.h"
#include "core/Log.h"
#include "core/VariantMap.h"

namespace RFID {

class CardReader {
 public:
  // Key label -> (card key number, SAM key entry whose position() is the SAM's key number).
  using KeyTable = std::map<std::string, std::pair<int, std::shared_ptr<Key>>>;

  CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  virtual ~CardReader() = default;
  CardReader(const CardReader&) = delete;
  CardReader& operator=(const CardReader&) = delete;

  // Each returns a copy of the card record it stored as the active card, or an empty pointer
  // with the reason in error().
  // The layout's create of a card holding the data given (none: as a create leaves it), once
  // their keys and values have passed the checks above.
  std::shared_ptr<Card> create(bool prePerso, const LinuxLib::VariantMap& data = {});
  virtual std::shared_ptr<Card> read(unsigned usageLogs, unsigned topupLogs) = 0;
  // The layout's write, once every key of the data is one it knows and, with an active card,
  // every value it changes one the layout takes.
  std::shared_ptr<Card> write(const LinuxLib::VariantMap& data);
  virtual void resetCardState() {}

  const std::string& name() const { return m_name; }
  // The SAM the layout took from those it was given; none for a layout that chooses among them
  // at each step.
  const std::shared_ptr<NFC::SAM>& sam() const { return m_sam; }
  const Error& error() const { return m_error; }
  // The last error is the refusal of a create's or write's data (a key or value the layout does
  // not take), made before the card changed, perhaps after the card was read through a SAM: it
  // says nothing of the card or of the SAM.
  bool refusedTheData() const { return m_refusedTheData; }
  // The last error is a write's or create's failure that the card, read back after the
  // operation broke off, decided: nothing was written (not the new card), the card holds part
  // of it, or it could not be read back and may hold it. It says nothing of the SAM. Set by
  // failedAsTheCardShows and settleMade; any later error, and the start of the next create or
  // write, clear it.
  bool settledFromTheCard() const { return m_settledFromTheCard; }
  // Whether the last create or write sent the card a command that may change it, or had the
  // SAM spend value, whether or not it was answered: made again, it could change the card or
  // pay twice. A layout that does not tell its changes (tellsItsChanges) counts as having
  // sent one once its checks passed. The start of the next create or write clears it.
  bool sentAChange() const { return m_sentAChange; }
  // What the card must show for a create that changed it to be the new card: the data given,
  // what the create's read shows beyond them, and the failure that broke the create off.
  struct MadeToSettle {
    LinuxLib::VariantMap data;
    LinuxLib::VariantMap shown;
    std::string failure;
  };
  // The last error is a create that changed the card and was not read back because its SAM's
  // server has left its last call unanswered (samSilent): the card may hold the new card, and
  // another reader of the layout, on another server's SAM, can read it back (settleCreateOf).
  // Cleared as settledFromTheCard is.
  const std::optional<MadeToSettle>& createNotReadBack() const { return m_notReadBack; }
  // Reads the card back for a create another reader of the layout made and could not read back,
  // and answers as that create would have: the new card, or the failure saying what the card
  // holds (settledFromTheCard).
  std::shared_ptr<Card> settleCreateOf(const MadeToSettle& made);
  // A copy, or empty before the first successful operation.
  std::shared_ptr<Card> activeCard() const;

 protected:
  // The layout's own create and write, which create() and write() run once the data given
  // have passed the checks above. A create makes the card hold `data` over what a create
  // leaves, everything the data decide worked out before the card changes; broken off, it
  // leaves the old card, the new one with its data, or one whose read is refused until the
  // next create completes it, never a new card without its data.
  virtual std::shared_ptr<Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) = 0;
  virtual std::shared_ptr<Card> writeChecked(const LinuxLib::VariantMap& data) = 0;
  // For a create that changes nothing on the card (it takes the card as it is, or only reads
  // it): `made`, then, with data, their write, which works everything out before it changes
  // the card. A create that makes the card anew works its data out first and makes the card
  // with them (madeWith).
  std::shared_ptr<Card> thenWrite(std::shared_ptr<Card> made, const LinuxLib::VariantMap& data);
  // The answer of a create that made the card with the data: `made`, the new card as read, with
  // the data given over it (as a write answers the data it was given), kept as the active card.
  // A read that failed is made once more (readMadeAgain).
  std::shared_ptr<Card> madeWith(std::shared_ptr<Card> made, const LinuxLib::VariantMap& data);
  // The new card read again after its first read failed; empty, the error saying the card may
  // hold the new card, when it cannot be read back. Not read again through a silent SAM
  // (createNotReadBack, with `data`, the data the create was given).
  std::shared_ptr<Card> readMadeAgain(const LinuxLib::VariantMap& data = {});
  // What the read of the card the running create makes shows beyond the data given: what it
  // writes that the data do not name (the bytes of the files they leave blank). The settle
  // compares the card read back with it as with the data. The start of the next create clears it.
  void madeCardShows(LinuxLib::VariantMap shown) { m_madeCardShows = std::move(shown); }
  // What the card in the field shows of a create beyond what its read shows (the keys the
  // create gives it), asked after a read: whole, not (the card refused what a whole create
  // leaves), or unknown (no answer; the card's own refusal as the last error counts as not).
  enum class MadeShown { Whole, NotWhole, Unknown };
  virtual MadeShown showsMade() { return MadeShown::Whole; }
  // Whether a read shows the key as a create given it writes it: false for what the read
  // shows beside the card's fields (raw bytes), which a create does not write.
  virtual bool readShowsAsGiven(const std::string& /*key*/) const { return true; }
  // How many of the card changes this reader sent the card refused so far by a status of its
  // own, which leaves it as it was (a layout that counts them says so).
  virtual unsigned refusedChanges() const { return 0; }
  // Whether the layout calls sendsAChange before every command that may change the card and
  // every SAM step that spends value; else every create or write past its checks counts as
  // having changed the card.
  virtual bool tellsItsChanges() const { return false; }
  // Before a command that may change the card, or a SAM step that spends value.
  void sendsAChange() {
    m_sentAChange = true;
    ++m_changesSent;
  }
  // The error just set is the card's own answer refusing the command (an application or a file
  // that is not there, a key it refuses): the card answered, and its answer tells what it holds.
  void refusedByTheCard() { m_refusedByTheCard = true; }
  bool errorIsTheCardsRefusal() const { return m_refusedByTheCard; }
  // The answer of a create that failed, the error set. Before any change reached the card (none
  // sent, or each refused by the card) it stays the create's failure. After one, whatever failed
  // next (a change unanswered or refused, a selection, an authentication, this side or the SAM),
  // the card holds what only it can tell: it is read back in a new session and answered as the
  // create (madeWith) when it reads as made, the data given and what the create showed it would
  // leave (madeCardShows) included; failed, saying it is not the new card, when it reads
  // otherwise or the card refuses the read; failed, saying it may hold the new card, when the
  // card does not answer the read.
  std::shared_ptr<Card> settleMade(const LinuxLib::VariantMap& data);
  // Whether the SAM the layout took is another device's whose server has left its last call
  // unanswered and answered nothing since: asked again within the request, it would keep the
  // request waiting as long once more.
  bool samSilent() const;
  // The keys the layout's data may hold, with the checks of their values; asked once.
  virtual DataKeys dataKeys() const = 0;
  // Whether a write is refused whole for a value it changes that the checks refuse; false for
  // a layout whose write answers each entry of its data on its own.
  virtual bool writeChecksValues() const { return true; }
  // None, the error set naming the key, when the data change a value of the active card (there
  // must be one) to one the layout does not take: for a write that reads the card first. Else
  // the data as the write takes them (DataKeys::checkValues), which the write goes on with.
  std::optional<LinuxLib::VariantMap> valuesTaken(const LinuxLib::VariantMap& data);
  // The error just set refuses the data: a value the layout cannot write, found while it worked
  // out its write before sending any of it. Like the checks' refusals, it says nothing of the
  // card or of the SAM.
  void refusedByTheLayout() { m_refusedTheData = true; }
  // Fails the write with `failure`, what the card read back shows of it (settledFromTheCard).
  std::shared_ptr<Card> failedAsTheCardShows(const std::string& failure);
  // Called once the checks of keys and values have refused the data, the error set: a layout
  // whose every failure carries more than the error (the SAM's balance) adds it here.
  virtual void addFailureDetails() {}

  // Logs "ERROR: Operation '<operation>' failed: <message>" and makes the last error 202 with
  // the text "<operation>: <message>" and no SAM metadata.
  virtual void setError(const std::string& operation, const std::string& message);
  void setEMVerror(const std::string& operation, const std::string& message, Error::Code code);
  // Replaces the SAM details of the last error; call it after the failing step's setError.
  void addSamMetadata(const nlohmann::json& metadata);
  // The create of a layout this side never personalises: refused by name, nothing sent.
  std::shared_ptr<Card> refuseToPersonalise();

  // One log line prefixed "[<name>] ".
  void log(LinuxLib::Log::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void log(LinuxLib::Log::Level level, const std::string& text);

  // Whether the card file holding `key` must be written: always without an active card;
  // otherwise only when the new data name the key and its value (a whole group for a key
  // with entries below it) differs from the active card's, text and type alike.
  bool dataChanged(unsigned fileId, unsigned fileSize, const std::string& key,
                   const LinuxLib::VariantMap& newData);

  std::shared_ptr<Card> m_activeCard;
  std::shared_ptr<NFC::Tag> m_tag;
  std::shared_ptr<NFC::SAM> m_sam;
  std::string m_name;
  Error m_error;

 private:
  // The error was set refusing the data, by the checks or by the layout while it planned.
  bool m_refusedTheData = false;
  // Whether a change of the running create may have reached the card: one sent that the card
  // did not refuse.
  bool createChangedTheCard() const;
  // The changes sent so far (sendsAChange), and the counts as the running create found them.
  unsigned m_changesSent = 0;
  unsigned m_sentAtCreate = 0;
  unsigned m_refusedAtCreate = 0;
  LinuxLib::VariantMap m_madeCardShows;
  bool m_refusedByTheCard = false;
  bool m_settledFromTheCard = false;
  std::optional<MadeToSettle> m_notReadBack;
  bool m_sentAChange = false;
  // A create runs its write (thenWrite) as part of itself: what the create sent stays marked.
  bool m_creating = false;
  friend class DESFireCommands;
  // False, the error set under `operation` naming the key and saying what was `unchanged`,
  // when the data hold a key the layout does not know, an empty object where a value goes, an
  // entry of an array its count leaves out that `current` does not hold the same, or a count
  // the entries given do not fill...
  bool knowsKeys(const std::string& operation, const std::string& unchanged, const LinuxLib::VariantMap& data,
                 const LinuxLib::VariantMap& current);
  // ...or a value, other than one `current` holds the same, that the layout does not take;
  // else the data as the layout takes them.
  std::optional<LinuxLib::VariantMap> takesValues(const std::string& operation, const std::string& unchanged,
                                                  const LinuxLib::VariantMap& data,
                                                  const LinuxLib::VariantMap& current);
  // Fails the create with `failure` of `made` and `what` was not done, saying that the card may
  // hold the new card, which another reader may read back (createNotReadBack).
  std::shared_ptr<Card> notReadBack(MadeToSettle made, const std::string& what);
  // run(), an exception out of it made the operation's error.
  std::shared_ptr<Card> guarded(const std::string& operation, const std::function<std::shared_ptr<Card>()>& run);
  const DataKeys& keys();
  void fail(const std::string& operation, const std::string& message, Error::Code code);
  void vlog(LinuxLib::Log::Level level, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));

  std::optional<DataKeys> m_dataKeys;
};

}  // namespace RFID
