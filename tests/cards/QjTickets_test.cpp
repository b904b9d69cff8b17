// What the two QJ tickets (IrvaLUCv1, ZelLUC) share: the QJ SAM found by its kind wherever it
// stands in the device's SAM list, and one reading of the SAM's password answer, checked
// against the same model answer for both: the first 8 bytes for IrvaLUCv1, the first 16 for
// ZelLUC, password in the first four, PACK in the last two of that span.
// ctest-labels: ultralight qjsam

#include <gtest/gtest.h>

#include "tests/cards/IrvaLucRig.h"

namespace {
namespace QjTickets_test {

using namespace QjTicketTest;

struct Ticket {
  const char* layout;
  size_t span;  // the answer bytes the layout reads
};
const Ticket kTickets[] = {{"IrvaLUCv1", 8}, {"ZelLUC", 16}};

class QjTickets : public QjTicketRig {
 protected:
  // A blank ticket and a QJ SAM behind a MIFARE SAM, answering `derivationLength` bytes.
  RFID::CardReaderFactory::Sams samsBehindMifare(size_t derivationLength) {
    SetUp();
    auto mifare = insertMifareSam(0);
    return {mifare, insertQjSam(derivationLength, 1)};
  }
};

TEST_F(QjTickets, EachFindsTheQjSamBehindASamOfAnotherKind) {
  for (const Ticket& t : kTickets) {
    SCOPED_TRACE(t.layout);
    const auto sams = samsBehindMifare(16);
    auto ticket = reader(t.layout, sams);
    const auto created = ticket->create(false);
    ASSERT_NE(created, nullptr) << ticket->error().what();
    EXPECT_EQ(pages(37, 1), fromHex("00000004")) << "protected with the QJ SAM's password";
    activate();
    auto next = reader(t.layout, sams);
    EXPECT_NE(next->read(0, 0), nullptr) << next->error().what();
  }
}

TEST_F(QjTickets, OneAnswerReadByBothTicketsEachWithItsSpan) {
  const Bytes answer = derivation();  // the model's 16-byte answer
  for (const size_t length : {size_t{16}, size_t{8}, size_t{7}}) {
    for (const Ticket& t : kTickets) {
      SCOPED_TRACE(std::string(t.layout) + " with an answer of " + std::to_string(length) + " bytes");
      auto ticket = reader(t.layout, samsBehindMifare(length));
      const auto created = ticket->create(false);
      if (length < t.span) {
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(ticket->error().what().rfind("generatePassword: ", 0), 0u) << ticket->error().what();
        EXPECT_EQ(pages(37, 4), fromHex("000000FF"
                                        "00050000"
                                        "FFFFFFFF"
                                        "00000000"))
            << "configuration untouched";
        continue;
      }
      ASSERT_NE(created, nullptr) << ticket->error().what();
      EXPECT_EQ(pages(39, 1), cut(answer, 0, 4));
      EXPECT_EQ(pages(40, 1), join({cut(answer, t.span - 2, 2), Bytes(2, 0)}));
    }
  }
}

}  // namespace QjTickets_test
}  // namespace
