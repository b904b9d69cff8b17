#pragma once
// The behaviour every DESFire card layout shares, driven by the layout's tables: the read,
// write and create skeletons, the data-file reader and writer (a file whose group the data do
// not name, or whose bytes would not change, is skipped without any card traffic), the value
// file writer that moves a purse or counter by its difference, the log-record arrays, and the
// error naming (every writer reports failures under its own name; an exception in a writer,
// "Key not found: <key>" among them, becomes its error).
//
// A layout derives from this class, gives its tables and its own order of steps, and names
// for each writer the key it authenticates (an empty label: the key already authenticated).
//
// A layout that checks first has its write steps run twice: once with nothing that changes
// the card sent (setCheckingOnly), so that every value it refuses is refused before the card
// changes, then for real. Its steps must give the same result both times.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"
#include "Korvel/Readers/DESFireCardReader.h"
#include "core/VariantMap.h"

namespace RFID {

class DESFireLayoutReader : public DESFireCardReader {
 public:
  DESFireLayoutReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                      KeyTable&& keys, NFC::DESFire::FileCommSet comm, bool checkFirst = false);

 protected:
  using Steps = std::function<bool(LinuxLib::VariantMap& data)>;
  using WriteSteps = std::function<bool(const LinuxLib::VariantMap& data)>;

  // A new card record filled by `steps`; on success it becomes the active card and a copy is
  // returned. `text` is the reading line ("Reading Card.").
  std::shared_ptr<Card> readCard(const char* text, const Steps& steps);
  // Reads first when there is no active card; runs `steps`, commits, and makes the data given
  // the active card's. A failure leaves nothing of the write in the caches, since the card
  // drops what was not committed, and no active card: what the card holds after a failure is
  // read again before the next write.
  std::shared_ptr<Card> writeCard(const LinuxLib::VariantMap& data, const char* text,
                                  const WriteSteps& steps);
  // Logs "Operation completed in %.2f msec." for a start taken with Clock::millis.
  void logCompleted(double start);

  // Runs a writer; an exception becomes the error of `writer` and a failure.
  bool guarded(const char* writer, const std::function<bool()>& body);
  // An empty label authenticates nothing.
  bool authenticateFor(const std::string& label);

  // Data files: the whole file in the layout's communication setting.
  bool readFields(uint8_t file, const RecordLayout& layout, const std::string& group,
                  LinuxLib::VariantMap& data);
  bool writeFields(const char* writer, uint8_t file, const RecordLayout& layout, const std::string& group,
                   const LinuxLib::VariantMap& data, const std::string& keyLabel);
  // Whether the data name the group and its bytes differ from the active card's; a group the
  // data name but cannot fill throws (std::out_of_range "Key not found: <key>").
  bool groupChanged(uint8_t file, const RecordLayout& layout, const std::string& group,
                    const LinuxLib::VariantMap& data, CardBytes& bytes);

  // Value files as unsigned numbers under `key`.
  bool readValue(uint8_t file, const std::string& key, LinuxLib::VariantMap& data);
  struct ValueKeys {
    std::string debit;      // authenticated before a debit (empty: the key in use)
    std::string credit;     // authenticated before a credit
    bool mayGoUp = true;    // false: the file takes no credit
    bool mayGoDown = true;  // false: the file takes no debit
  };
  // Moves the file to the given value by a debit or a credit of the difference from the value
  // it holds (cached since the read, else read); absent, or equal to the active card's value
  // or the card's, sends nothing.
  bool writeValue(const char* writer, uint8_t file, const std::string& key, const LinuxLib::VariantMap& data,
                  const ValueKeys& keys);
  // The same for a value the layout computes: `known` is the active card's idea of the
  // card's value, if any. A move the file does not take throws std::invalid_argument naming
  // `key`.
  bool moveValue(uint8_t file, uint32_t wanted, std::optional<uint32_t> known, const ValueKeys& keys,
                 const std::string& key = "");

  // Log arrays under "<array>/<i>" with the count under "<array>/_size", of at most
  // LogSizeBits bits as a write takes it (DataKeys::array); index 0 is newest.
  static constexpr unsigned LogSizeBits = 16;
  // How many records a record file holds now; 0 (the error recorded) when its settings
  // cannot be read.
  unsigned recordsPresent(uint8_t file);
  // How many of the asked records a log holds; 0 when asked none or its settings fail.
  unsigned logCount(uint8_t file, unsigned asked);
  // The unsigned number of at most `bits` bits under `key`; std::invalid_argument naming the
  // key for anything else.
  static uint64_t fieldValue(const LinuxLib::VariantMap& data, const std::string& key, unsigned bits);
  // A flag of data just read (false when absent).
  static bool flag(const LinuxLib::VariantMap& data, const std::string& key);
  bool readLogs(uint8_t file, const RecordLayout& layout, const std::string& array, unsigned count,
                LinuxLib::VariantMap& data);
  // Appends one record per new entry in index order, each committed on its own (the last by
  // the write's commit). An entry the data do not name is skipped, and so is one the card
  // already holds (among the newest records, as the active card shows them or as read from
  // the card): the entries of a read written back are not appended again.
  bool writeLogs(const char* writer, uint8_t file, const RecordLayout& layout, const std::string& array,
                 const LinuxLib::VariantMap& data, const std::string& keyLabel);

  // Creates the files in the table's order with the layout's communication setting.
  bool createFiles(const std::vector<FileSpec>& files);

  bool enciphered() const { return m_comm == NFC::DESFire::Enciphered; }
  NFC::DESFire::FileCommSet comm() const { return m_comm; }

 private:
  void logSkip(uint8_t file);
  // The newest entries of a log the card holds, at least `count` of those present, encoded.
  bool entriesOnCard(uint8_t file, const RecordLayout& layout, const std::string& array, size_t count,
                     std::vector<CardBytes>& entries);

  NFC::DESFire::FileCommSet m_comm;
  bool m_checkFirst;
  // Entries read from the card during one write, by file.
  std::map<uint8_t, std::vector<CardBytes>> m_entriesRead;
};

}  // namespace RFID
