#pragma once
// The DunevaDES application: its files and the fields of each. Numbers are little-endian and
// the 32-bit time fields are carried as plain numbers; the clients own their unit and epoch.

#include <cstdint>

#include "Korvel/Layouts/RecordLayout.h"

namespace DunevaDES {

constexpr unsigned Aid = 5;

namespace File {
constexpr uint8_t Info = 1;
constexpr uint8_t State = 2;
constexpr uint8_t Counters = 3;
constexpr uint8_t Contracts = 6;
constexpr uint8_t UsageLog = 7;
constexpr uint8_t TopupLog = 8;
}  // namespace File

constexpr unsigned InfoSize = 64, StateSize = 32, CountersSize = 64, ContractsSize = 448;
constexpr unsigned ContractCount = 5, ContractSize = 23;
constexpr unsigned LogRecordSize = 64, LogRecords = 5;
// A cyclic record file keeps one record fewer than it is made with.
constexpr unsigned LogKept = LogRecords - 1;
// A top-up record's signed part; its 4-byte MAC follows.
constexpr unsigned TopupSignedSize = 27, TopupMacSize = 4;

const RFID::RecordLayout& infoLayout();
const RFID::RecordLayout& stateLayout();
const RFID::RecordLayout& countersLayout();
const RFID::RecordLayout& contractLayout();
const RFID::RecordLayout& usageLogLayout();
// The signed 27 bytes of a top-up record.
const RFID::RecordLayout& topupLogLayout();

}  // namespace DunevaDES
