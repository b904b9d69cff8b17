#pragma once
// What the data given to a write change against the record last read, so that a write can
// refuse, naming it, a change it would not carry to the card instead of dropping it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Layouts/RecordLayout.h"
#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/DataKeys.h"
#include "core/VariantMap.h"

namespace RFID {

// The first key of `given`, in key order, that `current` lacks or holds with another value and
// that `written` does not claim; none when the write carries every change.
std::optional<std::string> firstUnwrittenChange(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const std::function<bool(const std::string& key)>& written);

// The first key of `group` that `given` changes against `current` and that `stored` (the group
// as the card will hold it: the bytes a write sends, decoded) shows otherwise; none when the
// card will show every change as given.
std::optional<std::string> firstChangeNotStored(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const LinuxLib::VariantMap& stored, const std::string& group);

// Throws std::invalid_argument naming the first key of `group` that `given` changes and that
// `bytes`, the group's bytes as a write sends them, do not carry as given.
void requireStored(const RecordLayout& layout, const CardBytes& bytes, const LinuxLib::VariantMap& given,
                   const LinuxLib::VariantMap& current, const std::string& group);

// The unsigned number of at most `bits` bits under `key` (unsignedValue); a value it refuses is
// reported naming the key.
uint64_t unsignedAt(const LinuxLib::VariantMap& data, const std::string& key, unsigned bits);

// The indexes of the entries of a log array ("<array>/<n>/...") the data hold below
// "<array>/_size", in order: never more than the data hold, whatever the size says.
std::vector<unsigned> logEntryIndexes(const LinuxLib::VariantMap& data, const std::string& array);

// Whether `key` is a key of an entry of a log array below "<array>/_size".
bool inLogEntry(const LinuxLib::VariantMap& data, const std::string& array, const std::string& key);

// A write whose commit went unanswered: the data it was given and what it would have returned.
// Given the same data again once the card has been read anew, its result stands when the card
// shows the write's count (under `countKey`), so the write is not made a second time.
class UnconfirmedWrite {
 public:
  explicit UnconfirmedWrite(std::string countKey) : m_countKey(std::move(countKey)) {}
  void remember(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& result);
  // The write's outcome is known (the card read back holds it): the same data given again are
  // a new write.
  void forget() { m_write.reset(); }
  // The result remembered when `given` is its data and `read` shows its count; forgets it.
  std::optional<LinuxLib::VariantMap> tookEffect(const LinuxLib::VariantMap& given,
                                                 const LinuxLib::VariantMap& read);

 private:
  std::string m_countKey;
  std::optional<std::pair<LinuxLib::VariantMap, LinuxLib::VariantMap>> m_write;
};

// The entries of a log array as maps of their fields, index 0 first, up to "<array>/_size".
std::vector<LinuxLib::VariantMap> logEntries(const LinuxLib::VariantMap& data, const std::string& array);

// The first key of an entry given in a log array (below "<array>/_size") that is not among the
// entries the card holds (`known`): an entry shows what a known one shows for each of its
// keys. None when every entry given is known.
std::optional<std::string> firstUnknownEntry(const LinuxLib::VariantMap& given, const std::string& array,
                                             const std::vector<LinuxLib::VariantMap>& known);

// Whether `record` shows entries of each log the data give entries of (however many; none given:
// it shows enough). A record that shows none (read without the log, or with none of its entries)
// cannot tell an entry given back from a new one: a write reads the card first (logsToRead).
bool showsLogsGiven(const LinuxLib::VariantMap& record, const LinuxLib::VariantMap& given);

// How many entries of each log a write reads the card with before it plans on it: twice as many
// as the data give, so that the entries given back are found behind as many taken since they
// were read (logGiven).
unsigned logsToRead(const LinuxLib::VariantMap& given);

// What a write refused for a card that changed since its data were read says after the key.
extern const char* const ChangedSinceRead;

// How the entries of the log `array` the data give (index 0 the newest) stand against those
// `card`, the card as the tap knows it, shows: each entry given back matches one it holds; the
// others are new, but one given behind entries given back that are all the card shows: that one
// is older than every entry the card shows, so the card dropped it or holds it beyond what was
// read, and it is never new. A new entry given behind one given back completes a write of
// several entries the card holds in part (they go on the card in index order). `changed`: the
// entries given back are not the newest the card holds, as many as are given back, so the data
// were read before the card took another entry (data that give back none are read from any
// state of it).
struct LogGiven {
  std::vector<unsigned> fresh, back, gone;  // indexes given
  bool changed = false;
  // Whether a new entry goes ahead of every entry given back: a transaction the card has not
  // taken in any part.
  bool addsAhead() const { return !fresh.empty() && (back.empty() || fresh.front() < back.front()); }
};
LogGiven logGiven(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& card, const std::string& array);

// A counter of the card that moves one way only, the way its layout counts (a transaction or a
// usage counter): its key, its writer (who names it in a refusal), its direction, and the logs
// each new entry of which counts a transaction.
struct OneWayCounter {
  std::string writer;
  std::string key;
  bool countsUp = true;
  std::vector<std::string> transactionLogs;
};
// Where the value the data give under `key` stands against the one `card` holds, the way a
// counter counts: not named (or either no number, which the data's own checks refuse), behind the
// card's, at it, or ahead of it.
enum class CounterGiven { Unnamed, Behind, At, Ahead };
CounterGiven counterGiven(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& card, const std::string& key,
                          bool countsUp);

// Whether the data were planned on an older reading of the card than `card` (the card as the
// tap knows it): they name the counter behind the card's own value, or at it while they add an
// entry ahead of the card's to one of its transaction logs (logGiven: entries that complete a
// write the card holds in part are none).
bool plannedBefore(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& card, const OneWayCounter& counter);

// What a card read back shows of a write whose outcome only the card knew (it broke off after
// the card may have kept part of it): the first value the write changed against `before` that the card holds as given
// (`written`), and the first it holds as before (`unwritten`); a log entry given counts as
// written when the card holds it among the entries read. Values the read does not show, shows
// as neither, or `before` lacks (the card may have held them so already), tell nothing.
struct WriteShown {
  std::optional<std::string> written;
  std::optional<std::string> unwritten;
};
WriteShown writeShown(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& before,
                      const LinuxLib::VariantMap& read);

// The log arrays of a layout that a write appends to, each with the most entries it keeps on the
// card (its record file's; 0: as many as there are).
using LogCapacities = std::map<std::string, unsigned>;

// The card as a tap knows it once it holds a write: `before` (the record the write was planned
// against) with each value and group given set, and each log of `logs` given led by the entries
// it added (logGiven's new ones), the last appended first, as the card reads them, then those it
// held; never more than the log keeps.
LinuxLib::VariantMap writtenOver(const LinuxLib::VariantMap& before, const LinuxLib::VariantMap& given,
                                 const LogCapacities& logs);

// A write the card holds: `active` becomes the card as the tap knows it (writtenOver); the
// answer, a copy of it, holds the data given, each log of `logs` given as the card now holds it:
// the entries added, in the order given, then those given back, never more than the log keeps
// (an entry the card dropped is not shown).
std::shared_ptr<Card> keptWrite(Card& active, const LinuxLib::VariantMap& given, const LogCapacities& logs);

// The largest count of a log array ("<array>/_size") the data give; 0 without one.
unsigned largestLogCount(const LinuxLib::VariantMap& data);

// A write that broke off after the card may have kept part of it (a commit, or a data write,
// carried out or unanswered: DESFireCommands::changesMayHaveStayed; `lost`: the failing step's
// error), settled by the card: read back through the layout's own read (a new session, which
// ends a transaction the card still holds open), with as many log entries as the data give;
// `before` is the card as the tap knew it (writtenOver after each write answered done). Holds the write: `failure` empty and
// the reader's active card the one read. Otherwise `failure` says what the card holds: the old
// data ("nothing was written"), part of the write, or, when it cannot be read back or shows
// none of the changes, that it may hold the write.
struct ReadBack {
  bool holdsWrite() const { return failure.empty(); }
  std::string failure;
};
ReadBack readBackWrite(CardReader& reader, const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& before,
                       std::string lost);

}  // namespace RFID
