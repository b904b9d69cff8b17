/*
 * Checks how an error value turns its code into text, lets an explicit message take that text's
 * place, converts to bool and to JSON, and carries SAM metadata. One constant table of code and
 * text pairs drives three of the tests: the check of each code, the comparison with the NFC
 * layer's strings and the look-up from several threads. The other tests build their own values. A
 * text from 0x6400 up is pinned twice, here and against the NFC layer, so changing it means
 * changing both.
 */
#include "Korvel/Values/Error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "NFC/Protocols/QJsam.h"

using RFID::Error;

namespace {
namespace Error_test {

struct TextCase {
  // The type has to be signed and hold 32 bits: the rows include -1 and 0x7FFFFFFF, and brace
  // initialisation refuses a narrowing constant.
  Error::Code code;
  const char* text;
};

// Every code of the table, then codes it lacks.
const TextCase textCases[] = {
    {0, "No error"},
    {100, "Device I/O error"},
    {101, "Device not initialized"},
    {102, "Device RF not enabled"},
    {103, "Cannot execute in current state"},
    {104, "Command timeout"},
    {200, "Card not present"},
    {201, "Unknown card template"},
    {202, "Card read/write error"},
    {301, "No active SAM"},
    {305, "SAM Command is not supported"},
    {306, "Invalid or missing command parameter"},
    {307, "Invalid key size"},
    {900, "Unknown error"},
    {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
    {0x6401, "RC52x/RC663 interface error."},
    {0x6502, "SAM Key reference invalid."},
    {0x6503, "SAM Key usage counter number invalid."},
    {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
    {0x6700, "Wrong length of the APDU or wrong Lc byte."},
    {0x6883, "Final chained command expected; running command aborted, new command ignored."},
    {0x6981, "Command incompatible with file structure."},
    {27010, "Security status not satisfied (cryptogram incorrect)."},
    {0x6983, "Authentication method blocked."},
    {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
    {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
    {0x6986, "Command not allowed in current conditions."},
    {0x6988, "MAC Error."},
    {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
    {0x6A81, "Function not supported."},
    {0x6A82, "File not found."},
    {0x6A83, "Record not found."},
    {0x6A84, "There is insufficient memory space in record or file."},
    {0x6A85, "Lc inconsistent with TLV structure."},
    {0x6A86, "Incorrect value for parameter P1 and/or P2."},
    {0x6C00, "Incorrect Le value."},
    {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
    {0x6E00, "Class not supported."},
    {0x6F00, "No precise diagnosis."},
    {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
    {0x9101, "Incorrect data."},
    {0x9103, "Command order error."},
    {0x9104, "Transaction count exceeded."},
    {0x9105, "Duplication process error(Parameter update, PIN Update)."},
    {0x910B, "Chargeable amount exceeded."},
    {0x910C, "LSAM balance is insufficient."},
    {0x910D, "Transaction amount error."},
    {0x9110, "Unregistered algorithm."},
    {0x9111, "Key version inconsistence."},
    {0x9112, "Algorithm error."},
    {0x9113, "Encrypted/Decrypted data length."},
    {0x9114, "TRT value error by transaction type."},
    {0x9120, "Transaction status error"},
    {0x9131, "CERTISSUE error"},
    {0x9132, "CERTTRANS error"},
    {0x9133, "CERTLOAD error"},
    {0x9141, "Inconsistence between TYPESAM and command use"},
    {0x9151, "Pass applicable Zone error"},
    {0x9152, "Pass remaining count error"},
    {0x9153, "Pass in use"},
    {0x9154, "Error in amount before UL"},
    {0x9155, "Error in transaction count before UL"},
    {0x9156, "UL transaction amount error"},
    {0x9157, "UL EV1 PACK verification error"},
    {0x9158, "CSN inconsistent error"},
    {0x9159, "UL128 remaining count integrity error"},
    {0x915A, "UL128 remaining balance integrity error"},
    {0x915B, "Inconsistence error between UL128 data and card data"},
    {0x915C, "UL128 pass remained data error"},
    {0x91A1, "IDCENTER error"},
    {0x91A2, "IDCENTER is not exist in the LSAM"},
    {0x91A3, "Data element over flow error"},
    {0xFF01, "APDU transmit failed or no response received."},
    {0xFF02, "Received APDU data has wrong size."},
    {0xFF03, "ICC not present in selected slot."},
    {0xFF04, "ICC power on/off failed."},
    {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
    {0xFF06, "Set Communication settings failed."},
    {0xFF07, "Unexpected Answer-to-Reset received."},
    {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    // Not in the table.
    {304, "Unknown error"},
    {470, "Unknown error"},
    {-1, "Unknown error"},
    {0x6987, "Unknown error"},
    {0x9102, "Unknown error"},
    {0xFF09, "Unknown error"},
    {0x7FFFFFFF, "Unknown error"},
};

// Builds each error from its code alone, so the text can only come from the look-up. A code the
// table lacks must still give a text and keep its own number: 470 reads "Unknown error" but code()
// stays 470.
TEST(ErrorTest, EachCodeWithoutMessageHasItsTableText) {
  for (const auto& c : textCases) {
    const Error error(c.code);
    EXPECT_EQ(error.what(), c.text) << c.code;
    EXPECT_EQ(error.code(), c.code);
    // True means failure, and only zero is success, so -1 and unlisted codes count as failures
    // too.
    EXPECT_EQ(static_cast<bool>(error), c.code != 0) << c.code;
    // JSON equality compares the whole object, so an additional key would fail here as well as a
    // wrong value.
    EXPECT_EQ(error.toJson(), (nlohmann::json{{"code", c.code}, {"what", c.text}})) << c.code;
  }
}

// The SAM status words carry the texts the NFC layer gives them, character for character.
TEST(ErrorTest, SamStatusTextsAreTheNfcLayersTexts) {
  for (const auto& c : textCases) {
    // Drops the codes the comparison does not cover: 900 or -1 by number, and 0x6987 or 0xFF09 by
    // their fallback text. The row written as 27010 is 0x6982, so it stays in.
    if (c.code < 0x6400 || std::string(c.text) == "Unknown error") continue;
    const std::string nfc = NFC::QJsam::errorToStr(static_cast<NFC::QJsam::ErrorCode>(c.code));
    const std::size_t textStart = nfc.find(") ");
    // Must stop the test here: npos + 2 wraps round to 1, and the next line would then compare a
    // meaningless substring.
    ASSERT_NE(textStart, std::string::npos) << nfc;
    // Skips the bracket and the space. In "(6982) Security status" the match is at index 5, so the
    // text starts at 7.
    EXPECT_EQ(nfc.substr(textStart + 2), c.text) << std::hex << c.code;
  }
}

TEST(ErrorTest, DefaultIsSuccess) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(none.what(), "No error");
  EXPECT_TRUE(none.samMetadata().is_null());
  // Compares the serialised string, which works because nlohmann::json sorts object keys, putting
  // "code" before "what". It also shows that null metadata adds no key.
  EXPECT_EQ(none.toJson().dump(), R"({"code":0,"what":"No error"})");
}

// A message replaces only the text. The bool conversion still follows the code, so 202 is a
// failure whatever it says and 0 is a success even with a message.
TEST(ErrorTest, MessageWinsOverTheTableButNotOverTheCode) {
  const Error failed(202, "readDataFile: Invalid response size");
  EXPECT_TRUE(failed);
  EXPECT_EQ(failed.what(), "readDataFile: Invalid response size");
  EXPECT_EQ(failed.toJson(),
            (nlohmann::json{{"code", 202}, {"what", "readDataFile: Invalid response size"}}));

  const Error note(0, "all fine, really");
  EXPECT_FALSE(note);
  EXPECT_EQ(note.what(), "all fine, really");

  EXPECT_EQ(Error(304, "").what(), "Unknown error");
}

TEST(ErrorTest, SamMetadataTravelsWithCopiesAndClonesButNotInToJson) {
  const nlohmann::json balance = {{"samTransSN", 17}, {"countBal", 3}, {"valueBal", 1500}};
  Error error(202, "getSAMbalanceData: (6982) Security status not satisfied (cryptogram incorrect).",
              balance);
  EXPECT_EQ(error.samMetadata(), balance);
  EXPECT_EQ(
      error.toJson(),
      (nlohmann::json{
          {"code", 202},
          {"what", "getSAMbalanceData: (6982) Security status not satisfied (cryptogram incorrect)."}}));

  // The copy and the clone are made before the original's metadata changes below; made later, they
  // could not show whether the data is shared.
  const Error copy = error;
  const std::shared_ptr<Error> clone = error.clone();
  EXPECT_EQ(copy.samMetadata(), balance);
  EXPECT_EQ(clone->samMetadata(), balance);
  EXPECT_EQ(clone->code(), 202);
  EXPECT_EQ(clone->what(), error.what());

  // Replaces the metadata as a whole rather than merging it: samTransSN and countBal are gone
  // afterwards.
  error.setSamMetadata({{"valueBal", 0}});
  EXPECT_EQ(clone->samMetadata(), balance) << "a clone is a copy, not a view";
  EXPECT_EQ(error.samMetadata(), (nlohmann::json{{"valueBal", 0}}));
}

// The first look-ups of the table happen on several threads at once (run alone, this test is
// the process's first use of the table).
TEST(ErrorTest, FirstTextsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never reallocates and each thread writes only to
  // its own element, without a lock.
  std::vector<std::string> texts(8);
  for (std::size_t t = 0; t < texts.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&texts, t] {
      for (const auto& c : textCases) texts[t] += Error(c.code).what();
    });
  }
  // The join comes before any check: the strings may be read only once their writers are done, and
  // destroying a thread that is still joinable ends the process.
  for (auto& thread : threads) thread.join();
  std::string expected;
  // Joined in table order, so one wrong, missing or repeated text in any thread makes its whole
  // string differ.
  for (const auto& c : textCases) expected += c.text;
  for (const auto& text : texts) EXPECT_EQ(text, expected);
}

}  // namespace Error_test
}  // namespace
