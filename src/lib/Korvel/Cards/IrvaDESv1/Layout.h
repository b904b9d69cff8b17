#pragma once
// The files of the Irva card application and the fields of each, as the layout engine's
// tables. The card-information, profile, service-data and usage tables are built from parts
// the Zel card shares.

#include <cstdint>
#include <string>
#include <vector>

#include "Korvel/Layouts/RecordLayout.h"

namespace IrvaDESv1 {

constexpr unsigned Aid = 0x415431;

namespace File {
constexpr uint8_t CardInfo = 0x02;
constexpr uint8_t HolderProfile = 0x04;
constexpr uint8_t Purse = 0x05;
constexpr uint8_t UsageLog = 0x06;
constexpr uint8_t ProductCount0 = 0x0C;
constexpr uint8_t ProductCount1 = 0x0D;
constexpr uint8_t ProductStart0 = 0x0E;
constexpr uint8_t ProductStart1 = 0x0F;
constexpr uint8_t PassIssue = 0x10;
constexpr uint8_t TopupLog = 0x14;
constexpr uint8_t TransactionCounter = 0x1A;
constexpr uint8_t Util1 = 0x1B;
}  // namespace File

constexpr unsigned ProductSize = 32;
constexpr unsigned ProfileSize = 50;
// The two-byte tag and length that open a holder profile and a top-up record.
inline const std::vector<uint8_t> ProfileHeader{0xB2, 0x30};
inline const std::vector<uint8_t> TopupHeader{0x08, 0x24};
// The transaction counter counts down from here; the card data show transactions made.
constexpr uint32_t CounterStart = 2100000000u;

const RFID::RecordLayout& cardInfoLayout();
const RFID::RecordLayout& profileLayout();
const RFID::RecordLayout& productLayout();  // without the zone, see Zone
const RFID::RecordLayout& util1Layout();
const RFID::RecordLayout& topupLayout();
const RFID::RecordLayout& usageLayout();

// Bytes 19-20 of a product: 0xFF and an allowed count ("normal"), or a start and an end zone
// ("limited"), shown as four keys below the product.
namespace Zone {
void decode(const RFID::CardBytes& product, const std::string& group, LinuxLib::VariantMap& data);
void encode(const LinuxLib::VariantMap& data, const std::string& group, RFID::CardBytes& product);
}  // namespace Zone

// Parts the Zel card shares.
namespace Family {
// CARD_INFO bytes 2, 6-30 and 32-46.
std::vector<RFID::Field> cardInfoFields();
// The usage record; `stationKey` names the start station below "startTrip/".
std::vector<RFID::Field> usageFields(const char* stationKey);
// The service-data fields from `offset` on.
std::vector<RFID::Field> util1Fields(unsigned offset);
// The profile's dates, agency, holder id and birth date; the two extra profiles' expiry
// dates below `profile1` and `profile2`.
std::vector<RFID::Field> profileDateFields(const char* profile1, const char* profile2);
}  // namespace Family

}  // namespace IrvaDESv1
