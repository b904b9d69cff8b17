#pragma once
// Hand-written images of the transit operators' DESFire cards, Irva's and Zel's, from the
// layouts' tables: every file's bytes written out field by field, the card keys those the QJ
// SAM model derives for the card (QjCardRig).

#include <string>
#include <vector>

#include "QjCardRig.h"

namespace CardsTest {

// ---- Records both operators' cards write alike ----

// Header A1 30; version 1; byte 3 0x29 (prepaid, autoReload, media type 2); byte 4 0x31
// (customer, staff type 3); algorithm 1A; the key version and centre given; provider 7; card
// id; alternative id; issued 2024-01-15, expires 2030-12-31 (BCD); user code 5; state 1;
// control flag ABCD; region 12; deposit 50; max balance 100000; max amount FFFFFFFF; product
// code 0x0102; extra info 1; a zero byte.
inline std::string qjCardInfoHex(uint8_t keyVersion, uint8_t idCenter, const std::string& cardId) {
  char keyVersionAndCenter[8];
  std::snprintf(keyVersionAndCenter, sizeof keyVersionAndCenter, "%02X%02X", keyVersion, idCenter);
  return "A130"
         "01"
         "29"
         "31"
         "1A" +
         std::string(keyVersionAndCenter) + "07" + cardId +
         "A1B2C3D4E5"
         "20240115"
         "20301231"
         "05"
         "01"
         "ABCD"
         "0C"
         "32"
         "000186A0"
         "FFFFFFFF"
         "0102"
         "01"
         "00";
}
// B2 30; issue status 2; start 2013-01-15 (2E2F); expiry word 0 (empty date); language 0x71;
// profile code 4; profile 1 (Irva's discount) code 3 until 2025-06-30 (46DE); profile 2
// (Ferrovy's discount) code 9 until 2013-01-15; sale 1; agency 0x11; 17 reserved EE; profile
// id 12345678; born 1980-02-29; 8 reserved DD.
const std::string ReservedA = std::string(34, 'E'), ReservedB = std::string(16, 'D');
const std::string ProfileHex =
    "B230"
    "02"
    "2E2F"
    "0000"
    "71"
    "04"
    "03"
    "46DE"
    "09"
    "2E2F"
    "01"
    "11" +
    ReservedA +
    "00BC614E"
    "19800229" +
    ReservedB;
// Status 1, group 2, type 3, route 0x0123, stop 0x0456, vehicle 0x1234, console 0x5678,
// login 2024-03-15T05:00:00Z: the utility record before its reserved bytes.
const std::string UtilityBodyHex =
    "010203"
    "0123"
    "0456"
    "00001234"
    "00005678"
    "38DE5000";
// Usage (Zel: transfer) record: byte 2 0xA5 (map version 2, check-out, 5 accumulated); serial
// `serial`; byte 5 0x47 (group 2, type 7); agency 8, zone 4; stage 1, route 2, stop 3;
// terminal 0x01020304; byte 18 0x52; pass region 1, agency 2, group 3, detail 4; used
// 2024-03-15T07:45:10Z; amount 250, penalty 0, 11 trips left; vehicle 0x1234; trip started
// 2024-03-15T07:30:00Z at SAM 0x99 and station 0x0304; bytes 48-49 34 12 (little-endian
// 0x1234); airport byte 0x09.
inline std::string usageHex(int serial) {
  char head[16];
  std::snprintf(head, sizeof head, "0000A5%02X00", serial);
  return head + std::string(
                    "47"
                    "08"
                    "04"
                    "0001"
                    "0002"
                    "0003"
                    "01020304"
                    "52"
                    "01020304"
                    "38DE7B4A"
                    "00FA"
                    "0000"
                    "000B"
                    "00"
                    "00001234"
                    "38DE7780"
                    "00000099"
                    "0304"
                    "3412"
                    "09"
                    "00");
}

namespace IrvaImage {

const std::string Aid = "415431";
const std::string CardId = "1122334455667788";

// Key version 1, centre 1.
const std::string CardInfoHex = qjCardInfoHex(1, 1, CardId);
// Product 0: map version 3 with the Irva flag; 'M'; region 12, agency 2, group 3, code 4;
// issued 2024-03-15T10:20:30Z (38DEA51E); uses its start date (0); starts 2024-03-16 (4470);
// 30 days, 100 trips, 90 minutes; normal zone, 5 allowed; expires after 365 days; device
// 0x0A0B0C0D; discount 7; stations 0x0102 -> 0x0201.
const std::string Product0Hex =
    "31"
    "4D"
    "0C020304"
    "38DEA51E"
    "00"
    "4470"
    "001E"
    "0064"
    "005A"
    "FF05"
    "016D"
    "0A0B0C0D"
    "07"
    "0102"
    "0201";
// Product 1: map version 2, no flag; 'B'; issued 2024-04-01T00:00:00Z; byte 10 = 1; starts
// 2024-04-01; zones 3 to 7.
const std::string Product1Hex =
    "20"
    "42"
    "0C020305"
    "39020000"
    "01"
    "4481"
    "0000"
    "000A"
    "0000"
    "0307"
    "0000"
    "00000001"
    "00"
    "0000"
    "0000";
// The utility body, 13 reserved bytes.
const std::string Util1Hex = UtilityBodyHex + std::string(26, '0');
// Top-up n: type 2, balance 1000 + n, transSN n, amount 500, SAM 0102030405060708, SAM
// transaction 9, loaded 2024-03-01T08:30:00Z, codes 1..6, zero.
inline std::string topupHex(int n) {
  char hex[80];
  std::snprintf(hex, sizeof hex,
                "082402%08X%08X000001F4010203040506070800000009"
                "38C28780"
                "01020304050600",
                1000 + n, n);
  return hex;
}

// A MACed value file that anyone may read (free GetValue) and that key `k` alone changes.
inline Json valueFileOf(unsigned k, uint32_t value, uint32_t upper) {
  Json file = valueFile(k << 12 | k << 8 | k << 4, value, 0, upper, 1);
  file["freeGetValue"] = true;
  return file;
}

inline std::string irvaKeyHex(uint8_t entry) {
  return qjCardKeyHex(entry, 1, 1, CardId);
}

inline Json application(std::vector<std::string> topups, std::vector<std::string> usages, uint32_t counter,
                        uint32_t purse = 1500, const std::string& profileHex = ProfileHex) {
  const unsigned dataFile0 = 0, backup = 1;
  return Json{
      {"keySettings", 0x0Fu},
      {"keySettings2", 0x05u},
      {"keys", {zeroKey(), zeroKey(), key(irvaKeyHex(0x33)), key(irvaKeyHex(0x34)), key(irvaKeyHex(0x35))}},
      {"files",
       {{"2", dataFile(dataFile0, 0xE000, CardInfoHex, 0)},
        {"4", dataFile(backup, 0xE220, profileHex, 1)},
        {"16", dataFile(backup, 0xE440, Product0Hex + Product1Hex, 1)},
        {"5", valueFileOf(4, purse, 100000)},
        {"12", valueFileOf(4, 20, 1000)},
        {"13", valueFileOf(4, 0, 1000)},
        {"14", valueFileOf(4, 954228736u, 0x7FFFFFFFu)},  // 2024-03-16T06:00:00Z
        {"15", valueFileOf(4, 0, 0x7FFFFFFFu)},
        {"26", valueFileOf(3, counter, 0x7FFFFFFFu)},
        {"27", dataFile(dataFile0, 0xE000, Util1Hex, 0)},
        {"20", cyclicFile(0xE330, 38, 11, std::move(topups), 1)},
        {"6", cyclicFile(0xE000, 52, 11, std::move(usages), 0)}}}};
}

inline Json irvaCard(std::vector<std::string> topups = {topupHex(1), topupHex(2), topupHex(3)},
                     std::vector<std::string> usages = {usageHex(1), usageHex(2)},
                     uint32_t counter = 2099999990u, const std::string& profileHex = ProfileHex) {
  return cardImage(std::string(32, '0'), 0x0F,
                   {{Aid, application(std::move(topups), std::move(usages), counter, 1500, profileHex)}});
}

}  // namespace IrvaImage

namespace ZelImage {

const std::string Aid = "314C5A";
const std::string CardId = "8877665544332211";
constexpr uint8_t IdCenter = 3, KeyVersion = 2;

const std::string CardInfoHex = qjCardInfoHex(KeyVersion, IdCenter, CardId);
// Header A0 B0, the utility body, 11 reserved bytes.
const std::string Util1Hex = "A0B0" + UtilityBodyHex + std::string(22, '0');
// Zel's transfer record is the usage record.
inline std::string transferHex(int serial) {
  return usageHex(serial);
}

inline std::string aesKey(uint8_t entry) {
  return qjCardKeyHex(entry, IdCenter, KeyVersion, CardId);
}

inline Json zelCard(std::vector<std::string> transfers = {transferHex(1), transferHex(2)}) {
  Json counter = valueFile(0x3330, 2099999995u, 0, 0x7FFFFFFF, 1);
  counter["freeGetValue"] = true;
  Json app{{"keySettings", 0x0Fu},
           {"keySettings2", 0x84u},  // four AES keys
           {"keys", {zeroKey(), zeroKey(), key(aesKey(0x33)), key(aesKey(0x34))}},
           {"files",
            {{"2", dataFile(0, 0xE000, CardInfoHex, 0)},
             {"4", dataFile(1, 0xE220, ProfileHex, 1)},
             {"6", cyclicFile(0xE000, 52, 21, std::move(transfers), 0)},
             {"26", counter},
             {"27", dataFile(0, 0xE000, Util1Hex, 0)}}}};
  return cardImage(std::string(32, '0'), 0x0F, {{Aid, app}});
}

}  // namespace ZelImage

}  // namespace CardsTest
