#pragma once
// The key tool's dialogue with the operator: prompts and results on one stream, errors on
// another, answers one line at a time. Secrets (passwords, seeds) are read without echo
// when the input is a terminal.

#include <iosfwd>
#include <string>

#include "core/Variant.h"

namespace KST {

class Console {
 public:
  // terminal: the descriptor behind in, for switching the echo off; -1 when there is none.
  Console(std::istream& in, std::ostream& out, std::ostream& err, int terminal = -1);
  // Standard input, output and error.
  static Console& standard();

  std::ostream& out() { return m_out; }
  std::ostream& err() { return m_err; }

  // Writes the prompt without a line end and reads one line, as text (empty at the end of
  // the input).
  LinuxLib::Variant input(const std::string& prompt);
  // The same, not echoed on a terminal; false at the end of the input.
  bool secretInput(const std::string& prompt, std::string& answer);

 private:
  bool readLine(std::string& line);

  std::istream& m_in;
  std::ostream& m_out;
  std::ostream& m_err;
  int m_terminal;
};

}  // namespace KST
