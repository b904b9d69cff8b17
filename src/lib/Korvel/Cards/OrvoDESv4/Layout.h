#pragma once
// The OrvoDESv4 application: its files and the fields of each.

#include <cstdint>
#include <string>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"

namespace OrvoDESv4 {

constexpr unsigned DefaultAid = 0xA9C004;

namespace File {
constexpr uint8_t State = 0x00;
constexpr uint8_t Info = 0x01;
constexpr uint8_t Product0 = 0x02;  // products 0-2 in files 0x02-0x04
constexpr uint8_t ActionCounter = 0x05;
constexpr uint8_t Balance = 0x08;
constexpr uint8_t TransactionCounter = 0x09;
constexpr uint8_t UsageLog = 0x0A;
constexpr uint8_t TopupLog = 0x0B;
constexpr uint8_t AccountToken = 0x0C;
constexpr uint8_t CappingTrips = 0x0D;
constexpr uint8_t CappingPurse = 0x0E;
constexpr uint8_t SerialNumber = 0x0F;
}  // namespace File

// Byte 0 holds the product type (low nibble) and its value unit (high nibble, as text).
const RFID::RecordLayout& productLayout();
const RFID::RecordLayout& topupLogLayout();
const RFID::RecordLayout& accountTokenLayout();
const RFID::RecordLayout& cappingLayout();
const RFID::RecordLayout& serialNumberLayout();
std::string productGroup(unsigned n);

// In creation order.
const std::vector<RFID::FileSpec>& files();
// The serial-number file, which cards personalised before it existed get on their first
// serial-number write.
RFID::FileSpec serialNumberFile();

}  // namespace OrvoDESv4
