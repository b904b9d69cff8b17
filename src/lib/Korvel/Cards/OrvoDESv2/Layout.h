#pragma once
// The OrvoDESv2 application: its files and the fields of each.

#include <cstdint>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"

namespace OrvoDESv2 {

constexpr unsigned DefaultAid = 0xA9C002;

namespace File {
constexpr uint8_t State = 0x00;
constexpr uint8_t Info = 0x01;
constexpr uint8_t PeriodPass0 = 0x02;
constexpr uint8_t PeriodPass1 = 0x03;
constexpr uint8_t StoredJourneys = 0x04;
constexpr uint8_t TransactionCounter = 0x05;
constexpr uint8_t Balance = 0x06;
constexpr uint8_t RemainingJourneys = 0x07;
constexpr uint8_t UsageLog = 0x08;
constexpr uint8_t TopupLog = 0x09;
}  // namespace File

const RFID::RecordLayout& stateLayout();
const RFID::RecordLayout& infoLayout();
const RFID::RecordLayout& periodPassLayout();
const RFID::RecordLayout& storedJourneysLayout();
const RFID::RecordLayout& usageLogLayout();
const RFID::RecordLayout& topupLogLayout();

// In creation order.
const std::vector<RFID::FileSpec>& files();

}  // namespace OrvoDESv2
