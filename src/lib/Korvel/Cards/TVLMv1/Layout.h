#pragma once
// The TVLMv1 application: its files and the fields of the information file and a log record.

#include <cstdint>
#include <vector>

#include "Korvel/Layouts/FileTable.h"
#include "Korvel/Layouts/RecordLayout.h"

namespace TVLMv1 {

namespace File {
constexpr uint8_t CardInfo = 0;
constexpr uint8_t UsageCounter = 1;
constexpr uint8_t UsageLog = 2;
}  // namespace File

const RFID::RecordLayout& cardInfoLayout();
const RFID::RecordLayout& usageLogLayout();
// In creation order.
const std::vector<RFID::FileSpec>& files();

}  // namespace TVLMv1
