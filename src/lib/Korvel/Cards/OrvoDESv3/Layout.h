#pragma once
// The OrvoDESv3 application: its files and the fields of each.

#include <cstdint>
#include <string>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"

namespace OrvoDESv3 {

constexpr unsigned DefaultAid = 0xA9C003;

namespace File {
constexpr uint8_t State = 0x00;
constexpr uint8_t Info = 0x01;
constexpr uint8_t Product0 = 0x02;  // products 0-2 in files 0x02-0x04
constexpr uint8_t Balance = 0x08;
constexpr uint8_t TransactionCounter = 0x09;
constexpr uint8_t UsageLog = 0x0A;
constexpr uint8_t TopupLog = 0x0B;
}  // namespace File

const RFID::RecordLayout& stateLayout();
const RFID::RecordLayout& infoLayout();
const RFID::RecordLayout& productLayout();
const RFID::RecordLayout& topupLogLayout();
// "product0" .. "product2".
std::string productGroup(unsigned n);

// In creation order.
const std::vector<RFID::FileSpec>& files();

}  // namespace OrvoDESv3
