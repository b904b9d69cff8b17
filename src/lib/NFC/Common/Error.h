#pragma once
// The reader facade's last failure: which operation, a code and a readable reason. A value,
// copied and assigned, never shared.

#include <string>

namespace NFC {

class Error {
 public:
  Error() = default;
  Error(const std::string& operation, int code, const std::string& text)
      : m_operation(operation), m_code(code), m_text(text) {}

  const std::string& operation() const { return m_operation; }
  int code() const { return m_code; }
  const std::string& what() const { return m_text; }

 private:
  std::string m_operation;
  int m_code = 0;
  std::string m_text;
};

}  // namespace NFC
