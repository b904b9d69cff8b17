#pragma once
// The one result value of the card manager and of everything that reports to it: a code
// (0 is success), an optional message and optional details of a failing SAM command. SAM
// status words travel as the code unchanged (0x6982 is 27010).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace RFID {

class Error {
 public:
  using Code = int32_t;

  Error() = default;
  Error(Code code, const std::string& message = {}, const nlohmann::json& samMetadata = nullptr);
  virtual ~Error() = default;
  Error(const Error&) = default;
  Error(Error&&) = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) = default;

  Code code() const { return m_code; }
  // The message when there is one, else the fixed text of the code, else "Unknown error".
  // Never empty; safe to call from several threads at once.
  const std::string& what() const;
  // True exactly on failure (a code other than 0), whatever the message says.
  explicit operator bool() const { return m_code != 0; }

  // {"code": code, "what": what()}; the SAM metadata is published beside it, not in it.
  nlohmann::json toJson() const;

  void setSamMetadata(const nlohmann::json& metadata) { m_samMetadata = metadata; }
  nlohmann::json samMetadata() const { return m_samMetadata; }

  std::shared_ptr<Error> clone() const { return std::make_shared<Error>(*this); }

 private:
  Code m_code = 0;
  std::string m_message;
  nlohmann::json m_samMetadata;
};

}  // namespace RFID
