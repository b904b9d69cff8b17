#pragma once
// The OrvoDESv1 application: a purse, the passenger's details, a ring of 115 transaction
// entries behind a header, and a block flag with its date. Numbers are big-endian and dates
// are four bytes (day, month, year as a big-endian word).

#include <cstdint>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"

namespace OrvoDESv1 {

constexpr unsigned Aid = 0x000003;

namespace File {
constexpr uint8_t Balance = 0x00;
constexpr uint8_t Passenger = 0x01;
constexpr uint8_t Log = 0x02;
constexpr uint8_t Block = 0x03;
}  // namespace File

constexpr unsigned LogFileSize = 1846;  // header and 115 entries
constexpr uint32_t BalanceLimit = 0xFFFFFF;

// Day, month, year (big-endian) as "%Y-%m-%d"; a day or month byte of 0 reads as 1, and four
// zero bytes are the empty text both ways.
extern const RFID::FieldCodec DayMonthYear;

const RFID::RecordLayout& passengerLayout();  // group "cardInfo"
const RFID::RecordLayout& blockLayout();      // group "blockInfo"
const RFID::RecordLayout& logHeaderLayout();  // group "logInfo"

// In creation order.
const std::vector<RFID::FileSpec>& files();

}  // namespace OrvoDESv1
