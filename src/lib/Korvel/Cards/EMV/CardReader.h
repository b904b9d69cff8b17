#pragma once
// Contactless bank cards on the payment terminal. The card is never addressed: the terminal
// runs the EMV transaction and hands over texts (tokens). read asks for the token of the card
// on the terminal; write hands the terminal a journey's trip data to complete the transaction.
// Tokens and PANs are card data for the caller, never log lines.

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "NFC/Protocols/EMV.h"

namespace EMV {

class CardReader : public RFID::CardReader {
 public:
  // The SAM is kept by the base only: the terminal needs none.
  CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
  static std::shared_ptr<CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

  // The card manager's error code of a terminal result code.
  static RFID::Error::Code mapEMVerror(int terminalCode);

  static constexpr const char* TemplateName = "EMV";
  static constexpr const char* SentTripDataKey = "sentTripData";

 protected:
  // Both the same as read(0, 0).
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // `request` holds "tripData" with the journey's tickets under "tripData/tk". The record
  // returned is the request with the terminal's tokens, and the trip data text sent under
  // SentTripDataKey (the request's "tripData" entries stay as they are).
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& request) override;
  RFID::DataKeys dataKeys() const override;

 private:
  // The compact JSON text of the request's "tripData" object and of its "tk" member; false
  // with the error recorded when the request holds no such member.
  bool tripDataOf(const LinuxLib::VariantMap& request, std::string& tripData, std::string& tickets);
  void terminalError(const char* operation, int code);

  NFC::EMV m_terminal;
};

}  // namespace EMV
