#pragma once
// The files of the Zel card application: the Irva family's card information, profile, usage
// record and service data, with Zel's own keys where they differ.

#include <cstdint>

#include "Korvel/Layouts/RecordLayout.h"

namespace ZelDES {

constexpr unsigned Aid = 0x314C5A;

namespace File {
constexpr uint8_t CardInfo = 0x02;
constexpr uint8_t Profile = 0x04;
constexpr uint8_t TransferLog = 0x06;
constexpr uint8_t TransactionCounter = 0x1A;
constexpr uint8_t Util1 = 0x1B;
}  // namespace File

const RFID::RecordLayout& cardInfoLayout();
const RFID::RecordLayout& profileLayout();
const RFID::RecordLayout& transferLayout();
const RFID::RecordLayout& util1Layout();

}  // namespace ZelDES
