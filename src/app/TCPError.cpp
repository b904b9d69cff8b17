#include "src/app/TCPError.h"

#include <map>

namespace IPC::TCP {

std::string Error::str() const {
  static const std::map<int, std::string> texts{
      {0, "No error."},
      {1, "Card not found."},
      {2, "Card removed too quickly."},
      {3, "Invalid Application ID."},
      {4, "Authentication with Master Key failed."},
      {5, "Authentication failed."},
      {6, "Could not read Value file."},
      {7, "Could not read Data file #1."},
      {8, "Could not read Data file #2."},
      {9, "Could not read Data file #3."},
      {10, "Could not write Value file."},
      {11, "Could not write Data file #1."},
      {12, "Could not write Data file #2."},
      {13, "Could not write Data file #3."},
      {14, "Card has INSUFFICIENT balance."},
      {15, "Lower Debit Limit exceeded."},
      {16, "Upper Credit Limit exceeded."},
      {17, "Transaction not committed."},
      {18, "Wrong amount committed."},
      {19, "Card is EXPIRED."},
      {20, "Card is BLOCKED."},
      {21, "Card is already debited."},
      {22, "Command is not supported."},
      {23, "Command has wrong size."},
      {24, "SAM configuration failed."},
      {25, "SAM lock/unlock failed."},
      {26, "SAM is not inserted."},
      {27, "Failed to format Card."},
      {28, "Could not create application."},
      {29, "Could not create file."},
  };
  const auto text = texts.find(m_code);
  return text == texts.end() ? "Unknown." : text->second;
}

}  // namespace IPC::TCP
