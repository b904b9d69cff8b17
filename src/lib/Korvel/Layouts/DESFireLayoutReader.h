#pragma once
// The behaviour every DESFire card layout shares, driven by the layout's tables: the read,
// write and create skeletons, the data-file, value-file and log-record planners, and the error
// naming (every writer reports failures under its own name; an exception in a writer, "Key
// not found: <key>" among them, becomes its error).
//
// A write is planned whole before the card changes: the layout's planner turns the data
// given, against the card as last read, into the steps that change the card (a data file's
// bytes, a value's move, the records to append), encoding and so checking every value; a
// refusal names the key while nothing has been sent. Only then are the steps sent, in the
// layout's order, and committed. A create plans the same steps against a new card, so that
// it learns before it makes the card new whether it can give it the data; it then sends them
// where the new card's files take their first contents (createdWith), and the value files are
// made holding the values given.
//
// A file whose group the data do not name, or whose bytes would not change, is planned as
// nothing: it is skipped without any card traffic.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "Korvel/Layouts/RecordLayout.h"
#include "Korvel/Readers/DESFireCardReader.h"
#include "core/VariantMap.h"

namespace RFID {

class DESFireLayoutReader : public DESFireCardReader {
 public:
  DESFireLayoutReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                      KeyTable&& keys, NFC::DESFire::FileCommSet comm);

 protected:
  // What one write or create sends, worked out before it sends anything: the steps that change
  // the card, in order, each with the writer it reports under. Planned against `base`, the
  // card as last read, or, without one, against a new card: its files as a create makes them.
  class Plan {
   public:
    using Send = std::function<bool()>;
    explicit Plan(const LinuxLib::VariantMap* base) : m_base(base) {}

    // The record the plan is made against; null for a new card.
    const LinuxLib::VariantMap* base() const { return m_base; }
    void add(const char* writer, Send send) { m_steps.emplace_back(writer, std::move(send)); }
    bool empty() const { return m_steps.empty(); }
    // For a new card: the bytes a data file holds once the create has made it, when they are
    // not zeros (an initial state the create writes before the plan is sent).
    void startsWith(uint8_t file, CardBytes bytes) { m_firstBytes[file] = std::move(bytes); }
    // The file table with the value of each value file the plan sets as its first value.
    std::vector<FileSpec> madeWithValues(std::vector<FileSpec> files) const;
    // The data were planned on an older reading of the card than the base: `writer` names `key`
    // in the refusal, made once the data are all planned (the first noted stands).
    void noteChanged(const char* writer, const std::string& key) {
      if (!m_changed) m_changed.emplace(writer, key);
    }

   private:
    friend class DESFireLayoutReader;
    const LinuxLib::VariantMap* m_base;
    std::optional<std::pair<std::string, std::string>> m_changed;
    LogCapacities m_logs;  // the logs planned, as the answer shows them
    std::vector<std::pair<const char*, Send>> m_steps;
    std::map<uint8_t, uint32_t> m_firstValues;
    std::map<uint8_t, CardBytes> m_firstBytes;
  };
  using Steps = std::function<bool(LinuxLib::VariantMap& data)>;
  // Adds the layout's steps for the data to the plan; false with the error set (naming the
  // key) when it refuses them. Sends nothing.
  using Planner = std::function<bool(const LinuxLib::VariantMap& data, Plan& plan)>;

  // A new card record filled by `steps`; on success it becomes the active card and a copy is
  // returned. `text` is the reading line ("Reading Card.").
  std::shared_ptr<Card> readCard(const char* text, const Steps& steps);
  // Reads first when there is no active card, or when it shows no entry of a log the data give
  // entries of (logsToRead): a card this tap's reader read with its logs is not read again. Plans the
  // data, every value checked, then judges them against the card (a log given back that is not
  // the card's newest, a one-way counter named behind the card's value: "the card changed since
  // it was read"), then sends the plan and commits and merges the data given into the active
  // card (keptWrite). A write that breaks off after
  // the card may have kept part of it (a commit, or a data write, carried out or unanswered:
  // changesMayHaveStayed) has an outcome only the card knows: the card is read back (a new
  // session, so a transaction it still holds open ends) and the write is answered done when
  // it holds the write, failed ("nothing was written", or "holds part of the write") when it
  // holds the old data or part of the new, and failed saying it may hold the write when it
  // cannot be read back. A refusal while planning leaves the card and the active card as they
  // were. A failure after the first step leaves nothing of the write in the caches, since the
  // card drops what was not committed, and no active card: what the card holds after a
  // failure is read again before the next write.
  std::shared_ptr<Card> writeCard(const LinuxLib::VariantMap& data, const char* text, const Planner& planner);
  // The answer of a write the card holds: the data given, merged into the active card, each log
  // as the card now holds it.
  std::shared_ptr<Card> answerWritten(const LinuxLib::VariantMap& data, double start);
  // The counters of the card that move one way only (none by default): a write planned on an
  // older reading names one behind the card's value, or at it with a new transaction entry.
  virtual std::vector<OneWayCounter> oneWayCounters() const { return {}; }
  // After a write broke off that the card may have kept part of: the card read back decides
  // the write's answer.
  std::shared_ptr<Card> readBack(const LinuxLib::VariantMap& data, double start);
  // A create's plan of the data given against a new card; false with the error set when it
  // refuses them. The layout sends it (carryOut) where its files take their first contents,
  // under the key that made them, and makes its files with madeWithValues.
  bool planNewCard(const LinuxLib::VariantMap& data, const Planner& planner, Plan& plan);
  // Sends the plan's steps in order; the first failure ends it.
  bool carryOut(const Plan& plan);
  // Logs "Operation completed in %.2f msec." for a start taken with Clock::millis.
  void logCompleted(double start);

  // Runs a writer; an exception becomes the error of `writer` and a failure: a value refused
  // whatever the card holds (refusedAValue).
  bool guarded(const char* writer, const std::function<bool()>& body);
  // Whether a writer refused a value of the data (its codec's exception) since the planning
  // started: a fault of the data, before any judged against the card.
  void startPlanning() { m_refusedAValue = false; }
  bool refusedAValue() const { return m_refusedAValue; }
  // An empty label authenticates nothing; so does any label while the plan of a create is sent
  // (the key that made the files writes them all).
  bool authenticateFor(const std::string& label);
  // The key a label names authenticated: the key table's, unless the layout's keys are others.
  virtual bool authenticateKey(const std::string& label) { return authenticate(label); }
  // While set, the steps sent give a new card its first contents.
  void setFilling(bool on) { m_filling = on; }

  // Data files: the whole file in the layout's communication setting.
  bool readFields(uint8_t file, const RecordLayout& layout, const std::string& group,
                  LinuxLib::VariantMap& data);
  // Plans the file's bytes from the group the data give, when they differ from the base's;
  // `keyLabel` is authenticated before they are sent.
  bool planFields(Plan& plan, const char* writer, uint8_t file, const RecordLayout& layout,
                  const std::string& group, const LinuxLib::VariantMap& data, const std::string& keyLabel);
  // The bytes of the group the data give, when they differ from the base's (a null where the
  // base holds a value is refused by the codec; for a new card:
  // from the file as the create makes it, which also gives the rest of a group given only in
  // part); none when the
  // data do not name the group or change nothing. A group given only in part against a record
  // read throws (std::out_of_range "Key not found: <key>"), a refused value std::invalid_argument.
  std::optional<CardBytes> changedBytes(const Plan& plan, uint8_t file, const RecordLayout& layout,
                                        const std::string& group, const LinuxLib::VariantMap& data);

  // A file a read leaves out while a flag of the card's state is off: the key of its value or
  // group, and the flag's key.
  struct FlaggedFile {
    std::string key;
    std::string flag;
  };
  // False, the error set naming the key, when the data change a file whose flag is off, as the
  // data give it or else as the base holds it (off on a new card; a base that does not show it
  // tells nothing): the answer would show a value the next read does not. An empty group or a
  // null holds nothing to write.
  bool flaggedFilesShown(const LinuxLib::VariantMap& data, const Plan& plan,
                         const std::vector<FlaggedFile>& files);

  // Value files as unsigned numbers under `key`.
  bool readValue(uint8_t file, const std::string& key, LinuxLib::VariantMap& data);
  struct ValueKeys {
    std::string debit;      // authenticated before a debit (empty: the key in use)
    std::string credit;     // authenticated before a credit
    bool mayGoUp = true;    // false: the file takes no credit
    bool mayGoDown = true;  // false: the file takes no debit
  };
  // Plans the move of the file to the value given by a debit or a credit of the difference
  // from the value it holds; absent, or equal to the base's value, nothing. A move the file
  // does not take from the base's value (a counter given behind the card's) was planned on an
  // older reading of the card: noted, naming the key. On a new card the file is made holding
  // the value.
  bool planValue(Plan& plan, const char* writer, uint8_t file, const std::string& key,
                 const LinuxLib::VariantMap& data, const ValueKeys& keys);
  // The same for a value the layout computes: `known` is the base's idea of the card's value,
  // if any.
  void planMove(Plan& plan, const char* writer, uint8_t file, uint32_t wanted, std::optional<uint32_t> known,
                const ValueKeys& keys, const std::string& key);

  // Log arrays under "<array>/<i>" with the count under "<array>/_size", of at most
  // LogSizeBits bits as a write takes it (DataKeys::array); index 0 is newest.
  static constexpr unsigned LogSizeBits = 16;
  // How many records a record file holds now; 0 (the error recorded) when its settings
  // cannot be read. Learns the most it keeps.
  unsigned recordsPresent(uint8_t file);
  // How many of the asked records a log holds; 0 when asked none or its settings fail.
  unsigned logCount(uint8_t file, unsigned asked);
  // The most records a record file keeps, for a layout whose read does not ask its settings.
  void logKeeps(uint8_t file, unsigned records) { m_logCapacity[file] = records; }
  // The unsigned number of at most `bits` bits under `key`; std::invalid_argument naming the
  // key for anything else.
  static uint64_t fieldValue(const LinuxLib::VariantMap& data, const std::string& key, unsigned bits);
  // A flag of data just read (false when absent).
  static bool flag(const LinuxLib::VariantMap& data, const std::string& key);
  bool readLogs(uint8_t file, const RecordLayout& layout, const std::string& array, unsigned count,
                LinuxLib::VariantMap& data);
  // Plans one record per new entry given (logGiven against the base: those ahead of every entry
  // given back), every entry encoded now; entries given back that are not the newest the base
  // holds are noted naming the log. An entry the base holds is not appended again, nor one given
  // behind it that the base does not show (the card's beyond what was read, or one it dropped):
  // the card is not read for them. Sent, a write appends the new ones in index order, each
  // committed on its own (the last by the write's commit). A new card takes every entry, the
  // highest index first, so that it reads them at the indexes given.
  bool planLogs(Plan& plan, const char* writer, uint8_t file, const RecordLayout& layout,
                const std::string& array, const LinuxLib::VariantMap& data, const std::string& keyLabel);

  // Creates the files in the table's order with the layout's communication setting.
  bool createFiles(const std::vector<FileSpec>& files);
  // Whether the application `aid` lists each of the files, as a create that made them leaves
  // it (showsMade): a file missing is named in the error.
  MadeShown listsFiles(unsigned aid, const std::vector<FileSpec>& files);

  bool enciphered() const { return m_comm == NFC::DESFire::Enciphered; }
  NFC::DESFire::FileCommSet comm() const { return m_comm; }

 private:
  void logSkip(uint8_t file);
  // False, the error set, when the data planned were planned on an older reading of the card:
  // a change noted while planning, or a one-way counter (oneWayCounters).
  bool plannedOnThisCard(const LinuxLib::VariantMap& data, const Plan& plan);
  // Appends the entries, each committed on its own but the last.
  bool appendRecords(uint8_t file, const RecordLayout& layout, const std::vector<CardBytes>& entries,
                     const std::string& keyLabel);

  NFC::DESFire::FileCommSet m_comm;
  bool m_filling = false;
  bool m_refusedAValue = false;
  // The most records each record file keeps, once its settings were read.
  std::map<uint8_t, unsigned> m_logCapacity;
  // The logs of the write under way, for its answer.
  LogCapacities m_writtenLogs;
};

}  // namespace RFID
