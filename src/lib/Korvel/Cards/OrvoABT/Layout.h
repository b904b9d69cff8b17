#pragma once
// The OrvoABT application: its files and the fields of each.

#include <cstdint>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"

namespace OrvoABT {

constexpr unsigned Aid = 0xA9C005;
// The transaction counter's limit when the card's file settings cannot be read.
constexpr uint32_t DefaultCounterLimit = 0x752B7D;

namespace File {
constexpr uint8_t State = 0x00;
constexpr uint8_t Info = 0x01;
constexpr uint8_t ActionCounter = 0x05;
constexpr uint8_t TransactionCounter = 0x09;
constexpr uint8_t UsageLog = 0x0A;
constexpr uint8_t AccountToken = 0x0C;
constexpr uint8_t SerialNumber = 0x0F;
}  // namespace File

// "accountToken" and "sn": hexadecimal text right-aligned in the file, read back as the last
// eight bytes.
const RFID::RecordLayout& accountTokenLayout();
const RFID::RecordLayout& serialNumberLayout();

// In creation order.
const std::vector<RFID::FileSpec>& files();

}  // namespace OrvoABT
