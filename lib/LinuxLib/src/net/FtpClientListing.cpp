#include "net/FtpClientListing.h"

#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace LinuxLib::FtpListing {

namespace {

// A field of the line and where it starts.
struct Field {
  std::string_view text;
  size_t start;
};

// The first count blank-separated fields; fewer when the line has fewer.
std::vector<Field> leadingFields(std::string_view line, size_t count) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (fields.size() < count) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back({line.substr(pos, end - pos), pos});
    pos = end;
  }
  return fields;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isMonth(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (auto month : months)
    if (text.size() == 3 && std::tolower(text[0]) == std::tolower(month[0]) &&
        std::tolower(text[1]) == month[1] && std::tolower(text[2]) == month[2])
      return true;
  return false;
}

// "10:00" or "2021".
bool isTimeOrYear(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return text.size() == 4 && allDigits(text);
  return allDigits(text.substr(0, colon)) && allDigits(text.substr(colon + 1));
}

// "01-05-21" or "01-05-2021".
bool isDosDate(std::string_view text) {
  return text.size() >= 8 && allDigits(text.substr(0, 2)) && text[2] == '-' && allDigits(text.substr(3, 2)) &&
         text[5] == '-' && allDigits(text.substr(6));
}

// "10:00AM" or "22:15".
bool isDosTime(std::string_view text) {
  if (text.size() == 7 && (text.substr(5) == "AM" || text.substr(5) == "PM")) text = text.substr(0, 5);
  return text.size() == 5 && text[2] == ':' && allDigits(text.substr(0, 2)) && allDigits(text.substr(3));
}

// The text after a field and the one blank that ends it.
std::string_view after(std::string_view line, const Field& field) {
  size_t end = field.start + field.text.size() + 1;
  return end < line.size() ? line.substr(end) : std::string_view{};
}

// Permissions, links, owner, group, size, month, day, time or year, then the name. Some
// servers leave the group out, so the date is looked for after the size rather than counted.
std::optional<std::string_view> unixName(std::string_view line) {
  if (line.size() < 10 || line[0] != '-') return std::nullopt;  // '-': a regular file, nothing else
  auto fields = leadingFields(line, 9);
  for (size_t month = 4; month + 2 < fields.size(); ++month)
    if (allDigits(fields[month - 1].text) && isMonth(fields[month].text) && allDigits(fields[month + 1].text) &&
        isTimeOrYear(fields[month + 2].text))
      return after(line, fields[month + 2]);
  return std::nullopt;
}

// Date, time, "<DIR>" or the size, then the name after the blanks that align it.
std::optional<std::string_view> dosName(std::string_view line) {
  auto fields = leadingFields(line, 4);
  if (fields.size() < 4 || !isDosDate(fields[0].text) || !isDosTime(fields[1].text) || !allDigits(fields[2].text))
    return std::nullopt;  // a "<DIR>" line is no file
  return line.substr(fields[3].start);
}

bool acceptable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> fileName(const std::string& text) {
  std::string_view line = text;
  // The CR of the line end goes, and so do blanks some servers pad their lines with.
  size_t end = line.find_last_not_of(" \t\r");
  if (end == std::string_view::npos) return std::nullopt;
  line = line.substr(0, end + 1);
  auto name = unixName(line);
  if (!name) name = dosName(line);
  if (!name || !acceptable(*name)) return std::nullopt;
  return std::string(*name);
}

}  // namespace LinuxLib::FtpListing
