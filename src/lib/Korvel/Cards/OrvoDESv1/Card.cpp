#include "Korvel/Cards/OrvoDESv1/Card.h"

#include "core/Log.h"

namespace OrvoDESv1 {

using LinuxLib::Date;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {
constexpr const char* DateFormat = "%Y-%m-%d";
}

void Card::setDefaults(VariantMap& data) {
  data.set("balance", 0);
  data.set("cardInfo/userGroup", 0);
  data.set("cardInfo/passengerName", "");
  data.set("cardInfo/studentSN", "");
  data.set("cardInfo/expiryDate", "");
  data.set("logInfo/capacity", LogHeader::DefaultCapacity);
  data.set("logInfo/size", 0);
  data.set("logInfo/next", 0);
  data.set("lastLog/amount", 0);
  data.set("lastLog/timestamp", "");
  data.set("lastLog/terminalID", "");
  data.set("blockInfo/blocked", false);
  data.set("blockInfo/date", "");
}

Card::Card(const std::shared_ptr<NFC::Tag>& tag) : RFID::Card(tag, TemplateName) {
  setDefaults(data());
  Log::warning("[OrvoDESv1::Card] created @ %p.", static_cast<void*>(this));
}

Card::Card(const RFID::Card& record) : RFID::Card(record) {
  Log::warning("[OrvoDESv1::Card] Copy C'tor @ %p.", static_cast<void*>(this));
}

Card::Card(const Card& other) : RFID::Card(other) {
  Log::warning("[OrvoDESv1::Card] Copy C'tor @ %p.", static_cast<void*>(this));
}

Card::~Card() { Log::warning("[OrvoDESv1::Card] destroyed @ %p.", static_cast<void*>(this)); }

std::shared_ptr<Card> Card::make(const std::shared_ptr<NFC::Tag>& tag) { return std::make_shared<Card>(tag); }

std::shared_ptr<RFID::Card> Card::clone() const { return std::make_shared<Card>(*this); }

uint32_t Card::balance() const { return data()["balance"].toUInt(); }
UserGroup Card::userGroup() const { return static_cast<UserGroup>(data()["cardInfo/userGroup"].toInt()); }
std::string Card::passengerName() const { return data()["cardInfo/passengerName"].toString(); }
std::string Card::studentSN() const { return data()["cardInfo/studentSN"].toString(); }
Date Card::expiryDate() const { return Date::fromString(data()["cardInfo/expiryDate"].toString(), DateFormat); }
bool Card::blocked() const { return data()["blockInfo/blocked"].toBool(); }
Date Card::blockDate() const { return Date::fromString(data()["blockInfo/date"].toString(), DateFormat); }
int Card::logCapacity() const { return data()["logInfo/capacity"].toInt(); }
int Card::logSize() const { return data()["logInfo/size"].toInt(); }

LogEntry Card::lastLogEntry() const { return lastLogEntryOf(data()); }

LogEntry Card::lastLogEntryOf(const VariantMap& data) {
  VariantMap map;
  map.set("amount", data["lastLog/amount"]);
  map.set("terminalID", data["lastLog/terminalID"]);
  map.set("timestamp", data["lastLog/timestamp"]);
  LogEntry entry;
  entry.fromMap(map);
  return entry;
}

void Card::setBalance(unsigned balance) { data().set("balance", balance); }
void Card::setUserGroup(UserGroup group) { data().set("cardInfo/userGroup", static_cast<int>(group)); }
void Card::setPassengerName(const std::string& name) { data().set("cardInfo/passengerName", name); }
void Card::setStudentSN(const std::string& sn) { data().set("cardInfo/studentSN", sn); }
void Card::setExpiryDate(const Date& date) { data().set("cardInfo/expiryDate", date.toString(DateFormat)); }
void Card::setBlocked(bool blocked) { data().set("blockInfo/blocked", blocked); }
void Card::setBlockDate(const Date& date) { data().set("blockInfo/date", date.toString(DateFormat)); }

void Card::setLastLogEntry(const LogEntry& entry) { setLastLogEntryOf(data(), entry); }

void Card::setLastLogEntryOf(VariantMap& data, const LogEntry& entry) {
  const VariantMap map = entry.toMap();
  data.set("lastLog/amount", map["amount"]);
  data.set("lastLog/terminalID", map["terminalID"]);
  data.set("lastLog/timestamp", map["timestamp"]);
}

}  // namespace OrvoDESv1
