#pragma once
// The typed view of an OrvoDESv1 card record: named accessors over the card-data keys the
// reader fills, with every key present from the start (a new record holds the defaults).

#include <memory>
#include <string>

#include "Korvel/Cards/OrvoDESv1/LogRecords.h"
#include "Korvel/Values/Card.h"

namespace OrvoDESv1 {

// The passenger group: 0 an adult, any other value a student.
enum UserGroup : int { Adult = 0, Student = 1 };

class Card : public RFID::Card {
 public:
  static constexpr const char* TemplateName = "OrvoDESv1";

  explicit Card(const std::shared_ptr<NFC::Tag>& tag);
  // A record of this template from the card manager, as the typed view.
  explicit Card(const RFID::Card& record);
  Card(const Card& other);
  ~Card() override;

  static std::shared_ptr<Card> make(const std::shared_ptr<NFC::Tag>& tag);
  std::shared_ptr<RFID::Card> clone() const override;

  // Each raises std::out_of_range "Key not found: <key>" when its key is missing.
  uint32_t balance() const;
  UserGroup userGroup() const;
  std::string passengerName() const;
  std::string studentSN() const;
  LinuxLib::Date expiryDate() const;
  bool blocked() const;
  LinuxLib::Date blockDate() const;
  int logCapacity() const;
  int logSize() const;
  LogEntry lastLogEntry() const;

  void setBalance(unsigned balance);
  void setUserGroup(UserGroup group);
  void setPassengerName(const std::string& name);
  void setStudentSN(const std::string& sn);
  void setExpiryDate(const LinuxLib::Date& date);
  void setBlocked(bool blocked);
  void setBlockDate(const LinuxLib::Date& date);
  void setLastLogEntry(const LogEntry& entry);

  static void setDefaults(LinuxLib::VariantMap& data);
  // The "lastLog" keys of card data; a missing key raises "Key not found: <key>".
  static LogEntry lastLogEntryOf(const LinuxLib::VariantMap& data);
  static void setLastLogEntryOf(LinuxLib::VariantMap& data, const LogEntry& entry);
};

}  // namespace OrvoDESv1
