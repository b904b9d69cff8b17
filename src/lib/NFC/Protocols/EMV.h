#pragma once
// A contactless bank card handled by the payment terminal (tag type 0x200). It sends no card
// commands: the terminal runs the EMV transaction, and this tag forwards the token request
// and the transaction completion to the driver, and names the terminal's result codes.

#include <memory>
#include <string>
#include <vector>

#include "NFC/Common/Tag.h"

namespace NFC {

class EMV : public Tag {
 public:
  // Codes 0-39 are the terminal's transaction results, 200-209 come from the terminal driver.
  enum Error : int {
    None = 0,
    GeneralError = 200,
    MalformedMessage = 201,
    TimeoutError = 202,
    UseOnlyOneCard = 203,
    TapError = 204,
    SeePhone = 205,
    TripDataTooBig = 206,
    NoTicketsSelected = 207,
    AIDsConfigurationFailure = 208,
    IOError = 209,
    UnknownError = 999,  // the text of every code the table does not list
  };

  EMV(std::shared_ptr<ISO14443> channel, const Bytes& uid, const Bytes& ats);
  static std::shared_ptr<EMV> make(std::shared_ptr<ISO14443> channel, const Bytes& uid, const Bytes& ats);

  // 0 when the driver delivered; otherwise the driver's code, GeneralError when a failing
  // driver gave none. The driver appends to `tokens`; 0 with no token appended is possible.
  int read(std::vector<std::string>& tokens);
  int write(const std::string& tripData, std::vector<std::string>& tokens);

  static std::string errorstr(int code);

 private:
  static int failureCode(bool delivered, int code);
};

}  // namespace NFC
