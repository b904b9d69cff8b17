#pragma once
// The result codes of the TCP card protocol with their fixed texts.

#include <string>

namespace IPC::TCP {

class Error {
 public:
  enum Code : int {
    NoError = 0,
    CardNotFound = 1,
    ReadValueFile = 6,
    ReadDataFile2 = 8,
    InsufficientBalance = 14,
    UpperCreditLimitExceeded = 16,
    WriteValueFile = 10,
    WriteDataFile1 = 11,
    WriteDataFile3 = 13,
    CommandNotSupported = 22,
    CommandWrongSize = 23,
    CreateApplication = 28,
  };

  explicit Error(int code) : m_code(code) {}

  int code() const { return m_code; }
  // "Unknown." for a code without a text.
  std::string str() const;
  operator int() const { return m_code; }
  bool operator==(int code) const { return m_code == code; }
  bool operator!=(int code) const { return m_code != code; }

 private:
  int m_code;
};

}  // namespace IPC::TCP
