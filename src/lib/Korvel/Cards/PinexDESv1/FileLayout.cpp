/*
 * Turns the packed bits of a card file into named values by walking a table of Field entries, and
 * derives from the same tables the key patterns such a walk can write. A file has no fixed
 * offsets: bitmaps and counts read from the stream decide which fields follow, so table order is
 * bit order, and one wrong width or swapped entry shifts what comes after it. The make functions
 * build one table per kind of file, and the layout functions keep each as a shared constant.
 * decodeFile hands a table and the file's bytes to Decoder, which consumes the bytes from the
 * front and writes into the caller's map. keysOf reads no card data; it walks the tables with "#"
 * in place of running numbers.
 */
#include "Korvel/Cards/PinexDESv1/FileLayout.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "core/String.h"

namespace PinexDESv1 {

using LinuxLib::VariantMap;

namespace {

using Kind = Field::Kind;
constexpr int Always = Field::Always;

// The date and time shapes have a fixed width, which replaces whatever the caller passed; the
// other shapes keep the caller's number of bits. That is why the tables can give 0 as the width of
// a DateF field such as holder/birthDate.
unsigned widthOf(Shape shape, unsigned bits) {
  switch (shape) {
    case Shape::DateC:
      return DateDataCBits;
    case Shape::DateF:
      return DateDataFBits;
    case Shape::Time2:
      return Time2Bits;
    default:
      return bits;
  }
}

// The braces fill Field by position: kind, bit, bits, shape, key, inner fields, item pattern,
// step. The step stays empty here, so a failing value is reported under the step of the list
// around it.
Field value(int bit, unsigned bits, const char* key, Shape shape = Shape::Number) {
  return Field{Kind::Value, bit, widthOf(shape, bits), shape, key, {}, {}, {}};
}

// The 0 is a placeholder: widthOf puts in the width of the shape.
Field date(int bit, const char* key) {
  return value(bit, 0, key, Shape::DateC);
}

Field time(int bit, const char* key) {
  return value(bit, 0, key, Shape::Time2);
}

// Reads `bits` bits as a presence mask for the inner fields, whose own `bit` is their position in
// that mask. The bitmap adds nothing to the key prefix, so nested bitmaps still write keys at the
// level of their parent.
Field bitmap(int bit, unsigned bits, std::vector<Field> inner, const char* step = "") {
  return Field{Kind::Bitmap, bit, bits, Shape::Number, {}, std::move(inner), {}, step};
}

// Takes no bits of its own: it lets one presence bit announce several consecutive fields, or gives
// a run of fields a common step. Its inner fields have to be Always, because the decoder passes
// them an empty mask.
Field group(int bit, std::vector<Field> inner, const char* step = "") {
  return Field{Kind::Group, bit, 0, Shape::Number, {}, std::move(inner), {}, step};
}

// Reads a count of `bits` bits, stores it under countKey, then decodes the inner list that many
// times. `item` is the prefix pattern of one entry; its %d becomes the entry's index, starting at
// 0. As in a group, the inner fields have to be Always.
Field repeat(int bit, unsigned bits, const char* countKey, const char* item, const char* step,
             std::vector<Field> inner) {
  return Field{Kind::Repeat, bit, bits, Shape::Number, countKey, std::move(inner), item, step};
}

// Replaces the first %d only: "contract%d/" with 3 gives "contract3/". A pattern without %d comes
// back as it is, so layouts of a single file can ignore their number.
std::string numbered(const std::string& pattern, unsigned number) {
  const size_t at = pattern.find("%d");
  if (at == std::string::npos) return pattern;
  return pattern.substr(0, at) + std::to_string(number) + pattern.substr(at + 2);
}

// Every byte is one ISO-8859-1 character: nothing is lost and the text is valid UTF-8.
std::string latin1Text(const Bytes& bytes) {
  // Zero bytes are kept as characters too; the text is not cut or trimmed at padding.
  std::string text;
  for (const uint8_t byte : bytes) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      // Characters from 0x80 up take two bytes in UTF-8, the top two bits in the first and the low
      // six in the second: 0xE9 becomes 0xC3 0xA9.
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

// The texts of DateDataC and Time2 by calendar arithmetic: the same dates and times as
// popDateDataC and popTime2 give, without a time-zone lookup for every field.
std::string dateCText(unsigned days) {
  using namespace std::chrono;
  // Day 0 is 1 January 1997, so 31 gives 1997-02-01 and 365 gives 1998-01-01. A date field of
  // zeros therefore reads as a real date, not as an empty text.
  const year_month_day date{sys_days{year{1997} / January / 1} + std::chrono::days{days}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string time2Text(unsigned minutes) {
  constexpr unsigned MinutesPerDay = 24 * 60;
  // Minutes past the end of a day wrap instead of failing: 510 gives 08:30:00, 1439 gives
  // 23:59:00, and 1500 gives 01:00:00.
  minutes %= MinutesPerDay;
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:00", minutes / 60, minutes % 60);
  return text;
}

// Removes one field from the front of the stream and returns it in the form its shape asks for.
// Each call moves the position of all later fields, so it must run exactly once for each field
// present. The dates and times come out as text, Number as an unsigned integer.
LinuxLib::Variant take(const Field& field, Bytes& stream) {
  switch (field.shape) {
    case Shape::HexNumber:
      return LinuxLib::String::toUpper(LinuxLib::String::fromInteger(popBits(stream, field.bits), 16));
    case Shape::HexBytes:
      return LinuxLib::String::toHex(popVector(stream, field.bits));
    case Shape::Text:
      return latin1Text(popVector(stream, field.bits));
    case Shape::DateC:
      return dateCText(popBits(stream, DateDataCBits));
    case Shape::DateF:
      return popDateDataF(stream).toString("%Y-%m-%d");
    case Shape::Time2:
      return time2Text(popBits(stream, Time2Bits));
    case Shape::Number:
      break;
  }
  // Only Number reaches this line. The switch has no default, so a Shape added later would also
  // end up here and be read as a plain number until it gets its own case.
  return static_cast<unsigned>(popBits(stream, field.bits));
}

// Holds references to the stream and the map, so both must outlive it. fields and field call each
// other to descend the table; the position in the file is kept nowhere but in what is left of the
// stream.
class Decoder {
 public:
  Decoder(Bytes& stream, VariantMap& data) : m_stream(stream), m_data(data) {}

  // Decodes the fields that `present` announces (every Always field and each field whose
  // bit is set), reporting any failure (a take past the end) under `step` unless a field
  // names its own.
  void fields(const std::vector<Field>& list, const std::string& prefix, uint32_t present,
              const std::string& step) {
    for (const Field& f : list) {
      // Always is tested first so that it is never used as a shift count. Bit 0 is the lowest bit
      // of the mask: a mask of 5 takes the fields at bits 0 and 2, in table order, and skips the
      // one at bit 1 without consuming anything.
      if (f.bit != Always && !((present >> f.bit) & 1)) continue;
      const std::string& own = f.step.empty() ? step : f.step;
      try {
        field(f, prefix, own);
      } catch (const FieldError&) {
        // An inner list has already attached its step. Without this clause the handler below would
        // catch the error on each level outwards and replace the most precise step with the outer
        // one.
        throw;
      } catch (const std::exception& e) {
        throw FieldError(own, e.what());
      }
    }
  }

 private:
  void field(const Field& f, const std::string& prefix, const std::string& step) {
    switch (f.kind) {
      case Kind::Value:
        // The map is shared by the files of a card, so it is the prefix that keeps them apart;
        // writing a key twice keeps the later value.
        m_data[prefix + f.key] = take(f, m_stream);
        break;
      case Kind::Bitmap:
        // The mask is taken from the stream before the inner fields, as it precedes them on the
        // card.
        fields(f.inner, prefix, popBits(m_stream, f.bits), step);
        break;
      case Kind::Group:
        // The empty mask leaves only the Always fields of the list.
        fields(f.inner, prefix, 0, step);
        break;
      case Kind::Repeat: {
        const unsigned count = popBits(m_stream, f.bits);
        // The count is stored even when it is 0, so an empty list still shows its key.
        m_data[prefix + f.key] = count;
        // The count comes from the card and is not checked against the space left; a count too
        // large ends in a failed take, reported under the repeat's step. The entries decoded
        // before that stay in the map.
        for (unsigned i = 0; i < count; ++i) fields(f.inner, prefix + numbered(f.item, i), 0, step);
        break;
      }
    }
  }

  Bytes& m_stream;
  VariantMap& m_data;
};

// ---- The files ----

FileLayout makeEnvironment() {
  // The version and the two bitmaps are present in every file, the rest only when announced: a
  // file of zeros yields env/applicationVersionNumber 0 and no other key. The profile count has 4
  // bits, so at most 15 profiles can follow, under holder/profiles/0/ onwards.
  return {"readEnvFile",
          "",
          {
              value(Always, 6, "env/applicationVersionNumber"),
              bitmap(Always, 7,
                     {
                         value(0, 24, "env/networkId", Shape::HexNumber),
                         value(1, 8, "env/applicationIssuerId"),
                         date(2, "env/applicationValidityEndDate"),
                         value(3, 11, "env/payMethod"),
                         value(4, 16, "env/authenticator"),
                         value(5, 32, "env/selectList"),
                         bitmap(6, 2,
                                {
                                    value(0, 1, "env/dataCardStatus"),
                                    value(1, 10, "env/data2", Shape::HexBytes),
                                }),
                     }),
              bitmap(Always, 8,
                     {
                         bitmap(0, 2,
                                {
                                    value(0, 85, "holder/surname", Shape::Text),
                                    value(1, 85, "holder/forename", Shape::Text),
                                }),
                         bitmap(1, 2,
                                {
                                    value(0, 0, "holder/birthDate", Shape::DateF),
                                    value(1, 115, "holder/birthPlace", Shape::Text),
                                }),
                         value(2, 85, "holder/birthName", Shape::Text),
                         value(3, 32, "holder/idNumber"),
                         value(4, 24, "holder/countryAlpha"),
                         value(5, 32, "holder/company"),
                         repeat(6, 4, "holder/profilesNr", "holder/profiles/%d/", "fillHolderProfile",
                                {
                                    bitmap(Always, 3,
                                           {
                                               value(0, 24, "networkId"),
                                               value(1, 8, "profileNumber"),
                                               date(2, "profileValidityEndDate"),
                                           }),
                                }),
                         bitmap(7, 12,
                                {
                                    value(0, 4, "holder/dataCardStatus"),
                                    value(1, 4, "holder/dataTeleReglement"),
                                    value(2, 17, "holder/dataResidence"),
                                    value(3, 6, "holder/dataCommercialID"),
                                    value(4, 17, "holder/dataWorkPlace"),
                                    value(5, 17, "holder/dataStudyPlace"),
                                    value(6, 16, "holder/dataSaleDevice"),
                                    value(7, 16, "holder/dataAuthenticator"),
                                    date(8, "holder/dataProfileStartDate1"),
                                    date(9, "holder/dataProfileStartDate2"),
                                    date(10, "holder/dataProfileStartDate3"),
                                    date(11, "holder/dataProfileStartDate4"),
                                }),
                     }),
          }};
}

// An entry takes 12 bits (3 of bitmap, 4 of priority, 5 of index) and 24 with provider and type.
// In the 29 bytes, or 232 bits, that the reader passes, nine full entries fit with the count (4 +
// 216 = 220); a tenth would need 244 and fails the decode.
FileLayout makeContractList() {
  // Bit 0 of an entry's bitmap announces nothing that is read.
  return {"readContractListFile",
          "",
          {
              repeat(Always, 4, "activeContracts/contractsNr", "activeContracts/contractList/%d/", "fillContractList",
                     {
                         bitmap(Always, 3,
                                {
                                    value(1, 4, "providerId"),
                                    value(2, 8, "type"),
                                }),
                         value(Always, 4, "priority"),
                         value(Always, 5, "index"),
                     }),
          }};
}

// From the date stamp up to and including the event data: what a special event holds.
std::vector<Field> eventFields() {
  // Date and time come before the bitmap and are always there, so an event file of zeros still
  // yields 1997-01-01 and 00:00:00. The keys carry no file prefix, which lets event logs and
  // special events share the list.
  return {
      date(Always, "eventDateStamp"),
      time(Always, "eventTimeStamp"),
      bitmap(Always, 28,
             {
                 value(0, 8, "eventDisplayData"),
                 value(1, 24, "eventNetworkId"),
                 value(2, 8, "eventCode"),
                 value(3, 8, "eventResult"),
                 value(4, 8, "eventServiceProvider"),
                 value(5, 8, "eventNotokCounter"),
                 value(6, 24, "eventSerialNumber"),
                 value(7, 16, "eventDestination"),
                 value(8, 16, "eventLocationId"),
                 value(9, 8, "eventLocationGate"),
                 value(10, 16, "eventDevice"),
                 value(11, 16, "eventRouteNumber"),
                 value(12, 8, "eventRouteVariant"),
                 value(13, 16, "eventJourneyRun"),
                 value(14, 16, "eventVehicleId"),
                 value(15, 8, "eventVehicleClass"),
                 value(16, 5, "eventLocationType"),
                 value(17, 10, "eventEmployee"),
                 value(18, 10, "eventLocationReference"),
                 value(19, 8, "eventJourneyInterchanges"),
                 value(20, 16, "eventPeriodJourneys"),
                 value(21, 16, "eventTotalJourneys"),
                 value(22, 16, "eventJourneyDistance"),
                 value(23, 16, "eventPriceAmount"),
                 value(24, 16, "eventPriceUnit"),
                 value(25, 5, "eventContractPointer"),
                 value(26, 16, "eventAuthenticator"),
                 bitmap(27, 5,
                        {
                            date(0, "eventData/dateFirstStamp"),
                            time(1, "eventData/timeFirstStamp"),
                            value(2, 1, "eventData/simulation"),
                            value(3, 2, "eventData/trip"),
                            value(4, 2, "eventData/routeDirection"),
                        }),
             }),
  };
}

FileLayout makeEventLog() {
  std::vector<Field> fields = eventFields();
  // These two follow the event data on the card, so they have to be appended after the shared
  // fields. Both are Always: the number and the bitmap are read even when the event's own bitmap
  // is empty.
  fields.push_back(value(Always, 4, "specialEventNumber"));
  fields.push_back(bitmap(Always, 4,
                          {
                              value(0, 24, "specialEvent/networkId"),
                              value(1, 8, "specialEvent/provider"),
                              value(2, 2, "specialEvent/seriousness"),
                              value(3, 5, "specialEvent/pointer"),
                          }));
  // The outer group exists for its step: a failure inside the event is reported as fillEventLog
  // rather than under the numbered name of the file.
  return {"readEventLog%dFile", "eventLog%d/", {group(Always, std::move(fields), "fillEventLog")}};
}

FileLayout makeSpecialEvent() {
  return {"readSpecialEvent%dFile", "specialEvent%d/", {group(Always, eventFields(), "fillSpecialEvent")}};
}

// Everything hangs on the first bitmap, so a contract file of zeros adds no key at all. In the
// inner 17-bit bitmap one bit can announce several values: bit 0 brings three zone numbers of 16
// bits each, 48 bits in all. Failures in that part are reported as fillContractData, others under
// the file's numbered step.
FileLayout makeContract() {
  // The 18th data field sits behind bit 17, which a 17-bit bitmap never sets: kept as the
  // card's issuer names it.
  return {"readContract%dFile",
          "contract%d/",
          {
              bitmap(Always, 7,
                     {
                         value(0, 8, "provider"),
                         value(1, 16, "tariff"),
                         value(2, 32, "serialNumber"),
                         value(3, 8, "passengerClass"),
                         bitmap(4, 2,
                                {
                                    date(0, "validityStartDate"),
                                    date(1, "validityEndDate"),
                                }),
                         value(5, 8, "status"),
                         bitmap(6, 17,
                                {
                                    group(0,
                                          {
                                              value(Always, 16, "dataValidityZones48_1"),
                                              value(Always, 16, "dataValidityZones48_2"),
                                              value(Always, 16, "dataValidityZones48_3"),
                                          }),
                                    group(1,
                                          {
                                              value(Always, 16, "dataJourneyOrigin2"),
                                              value(Always, 16, "dataJourneyDestination2"),
                                          }),
                                    group(2,
                                          {
                                              value(Always, 8, "dataValidityZone1"),
                                              value(Always, 8, "dataValidityZone2"),
                                          }),
                                    group(3,
                                          {
                                              date(Always, "dataSaleDate"),
                                              value(Always, 16, "dataSaleDevice"),
                                              value(Always, 8, "dataSaleAgent"),
                                          }),
                                    group(4,
                                          {
                                              value(Always, 11, "dataPayMethod"),
                                              value(Always, 16, "dataPriceAmount"),
                                              value(Always, 1, "dataReceiptDelivered"),
                                          }),
                                    value(5, 6, "dataPassengerTotal"),
                                    group(6,
                                          {
                                              value(Always, 14, "dataEndPeriod"),
                                              value(Always, 8, "dataSoldPeriod2"),
                                          }),
                                    group(7,
                                          {
                                              value(Always, 8, "dataSoldX"),
                                              value(Always, 5, "dataDebitSoldX"),
                                          }),
                                    value(8, 4, "dataVehicleAllowed"),
                                    value(9, 5, "dataLinkedContract"),
                                    time(10, "validityStartTime"),
                                    time(11, "validityEndTime"),
                                    date(12, "dataEndInhibitionDate"),
                                    date(13, "dataValidityLimitDate"),
                                    value(14, 14, "dataJourneyLine1"),
                                    value(15, 14, "dataJourneyLine2"),
                                    value(16, 16, "dataValidityJourneys"),
                                    value(17, 32, "dataSaleSecureDevice"),
                                },
                                "fillContractData"),
                     }),
          }};
}

}  // namespace

// Built on the first call and kept for the life of the program, as are the other layouts below, so
// callers may hold on to its address, as the reader's file tables do.
const FileLayout& environmentLayout() {
  static const FileLayout layout = makeEnvironment();
  return layout;
}

const FileLayout& contractListLayout() {
  static const FileLayout layout = makeContractList();
  return layout;
}

const FileLayout& eventLogLayout() {
  static const FileLayout layout = makeEventLog();
  return layout;
}

const FileLayout& specialEventLayout() {
  static const FileLayout layout = makeSpecialEvent();
  return layout;
}

const FileLayout& contractLayout() {
  static const FileLayout layout = makeContract();
  return layout;
}

namespace {

// The counterpart of numbered for key patterns: "eventLog%d/" becomes "eventLog#/", which stands
// for every log at once.
std::string anyNumber(const std::string& pattern) {
  const size_t at = pattern.find("%d");
  return at == std::string::npos ? pattern : pattern.substr(0, at) + "#" + pattern.substr(at + 2);
}

// Mirrors the prefixes Decoder builds and must change along with it, or the patterns would no
// longer match the decoded keys. Presence bits are ignored: a field is listed whether or not a
// given card announces it.
void addKeys(const std::vector<Field>& fields, const std::string& prefix, RFID::DataKeys& keys) {
  for (const Field& f : fields) {
    // Bitmaps and groups write no key of their own; a repeat writes its count, under the prefix
    // outside its entries.
    if (f.kind == Field::Kind::Value || f.kind == Field::Kind::Repeat) keys.add(prefix + f.key);
    // Only a repeat extends the prefix, giving for instance activeContracts/contractList/#/type.
    // For a plain value the inner list is empty and the recursion ends.
    addKeys(f.inner, f.kind == Field::Kind::Repeat ? prefix + anyNumber(f.item) : prefix, keys);
  }
}

}  // namespace

RFID::DataKeys keysOf(const FileLayout& layout) {
  RFID::DataKeys keys;
  addKeys(layout.fields, anyNumber(layout.prefix), keys);
  return keys;
}

// The stream is taken by value because decoding consumes it. Throws FieldError on failure, and the
// map then keeps what was decoded up to that point, so a caller must not treat it as a complete
// record. Bits left over after the last field are ignored.
void decodeFile(const FileLayout& layout, unsigned number, Bytes stream, VariantMap& data) {
  // The mask at the top is 0, so the outermost fields of a layout must be Always; one with a bit
  // number would never be read.
  Decoder(stream, data).fields(layout.fields, numbered(layout.prefix, number), 0, numbered(layout.step, number));
}

}  // namespace PinexDESv1
