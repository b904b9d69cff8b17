/*
 * Executes SAM commands that arrive as a name plus JSON arguments, on a QJsam object of this
 * process. The command name is looked up in a static table, the chosen handler reads its
 * arguments, makes one m_sam call and turns the status into an Error and, on success, into reply
 * JSON. Arguments are read before that call, so a request refused for a bad argument has changed
 * nothing in the SAM. The small structs read argument groups that several commands share, and the
 * record functions turn QJsam structures into JSON objects. The handler holds nothing but the SAM
 * pointer, so state between two commands lives behind m_sam.
 */
#include "Korvel/SAM/QJMqttHandler.h"

#include <cctype>
#include <set>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "core/Log.h"

namespace RFID {

using LinuxLib::Log;
using NFC::QJsam;
namespace Code = SamCommand;

namespace {

const char* const kQjHandlerPrefix = "[SAMCommand] ";
// A long long, because 4294967295 does not fit a signed 32-bit integer and would turn negative
// there.
constexpr long long kMaxU32 = 0xFFFFFFFFLL;
// The one failing status that handleUpdateIssuer treats as success. It is also in the table of
// qjSAMtoRFIDerror, so other commands still report it under its own code.
constexpr QJsam::ErrorCode kIdCenterError = 0x91A1;

// Asks for a number from 0 to 4294967295, exactly the range that the narrowing cast leaves
// unchanged.
uint32_t u32(const SamCommandArguments& args, const std::string& name) {
  return static_cast<uint32_t>(args.integer(name, 0, kMaxU32));
}

// The reply data of an operation that gives bytes.
Error qjHexResult(QJsam::ErrorCode status, const std::vector<uint8_t>& out, nlohmann::json& data) {
  // The callers pass the SAM call and its output buffer in one argument list. That works because
  // out is a reference whose bytes are read here, after the call has filled it. On failure data is
  // left alone, so partly filled output does not get into a reply.
  if (status) return QJMqttHandler::convertSamError(status);
  data = SamCommand::toHex(out);
  return {};
}

// For operations that only succeed or fail: status 0 becomes a default Error and the reply data
// stays untouched.
Error noResult(QJsam::ErrorCode status) {
  return status ? QJMqttHandler::convertSamError(status) : Error();
}

// Bytes that are not a BCD date become JSON null, so one unreadable date does not cost the caller
// the other figures of the record.
nlohmann::json dateJson(const std::vector<uint8_t>& bcd) {
  const auto text = QJMqttHandler::dateFromBCD(bcd);
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The start record of a host exchange. Byte strings go out as hex text and numbers as JSON
// numbers; keyType is added only on request, since handleInitKeyMessage wants it for some message
// types and not for others.
nlohmann::json initRecord(const QJsam::SAMinitData& d, bool withKeyType) {
  // nlohmann::json makes an object of a braced list only if each element is a pair that starts
  // with a string. An entry of another shape would silently turn the whole record into an array.
  nlohmann::json record{{"issuerId", d.issuerId},
                        {"keyVer", d.keyVer},
                        {"algoId", d.algoId},
                        {"samType", d.samType},
                        {"samId", SamCommand::toHex(d.samId)},
                        {"sign1", SamCommand::toHex(d.sign1)},
                        {"transSeq", d.transSeq},
                        {"randomNum", SamCommand::toHex(d.randomNum)}};
  if (withKeyType) record["keyType"] = d.keyType;
  return record;
}

// Extends the common start record by the two authentication fields and leaves keyType out.
nlohmann::json onlineAuthRecord(const QJsam::SAMinitData& d) {
  nlohmann::json record = initRecord(d, false);
  record["authRequired"] = d.authRequired;
  record["authMaxCnt"] = d.authMaxCnt;
  return record;
}

// The figures of a load: the SAM keeps them as its last load record and answers a reload
// with them.
template <class Load>
nlohmann::json loadFigures(const Load& r) {
  // A template because LoadRecord and SAMreloadResp are separate types with these same member
  // names. A figure added here shows up both in the reload reply and in the lastLoadRec of the
  // start record.
  return {{"transType", r.transType},
          {"samTransSN", r.samTransSN},
          {"hostTransSN", r.hostTransSN},
          {"valueBal", r.valueBal},
          {"countBal", r.countBal},
          {"daysBal", r.daysBal},
          {"minutesBal", r.minutesBal},
          {"transValueBal", r.transValueBal},
          {"transCountBal", r.transCountBal},
          {"transDaysBal", r.transDaysBal},
          {"transMinutesBal", r.transMinutesBal},
          {"date", dateJson(r.date)},
          {"keyVer", r.keyVer},
          {"algoId", r.algoId}};
}

nlohmann::json loadRecord(const QJsam::LoadRecord& r) {
  nlohmann::json record = loadFigures(r);
  record["transSubType"] = r.transSubType;
  return record;
}

// Balances stand next to their maxima, and the last load record is nested as an object of its own,
// so its valueBal does not collide with the current valueBal.
nlohmann::json reloadStartRecord(const QJsam::SAMinitReloadData& d) {
  return {{"issuerId", d.issuerId},
          {"keyVer", d.keyVer},
          {"algoId", d.algoId},
          {"samId", SamCommand::toHex(d.samId)},
          {"samTransSN", d.samTransSN},
          {"valueBal", d.valueBal},
          {"valueMaxBal", d.valueMaxBal},
          {"countBal", d.countBal},
          {"countMaxBal", d.countMaxBal},
          {"daysBal", d.daysBal},
          {"daysMaxBal", d.daysMaxBal},
          {"minutesBal", d.minutesBal},
          {"minutesMaxBal", d.minutesMaxBal},
          {"transSubType", d.transSubType},
          {"sign1", SamCommand::toHex(d.sign1)},
          {"slLlog", SamCommand::toHex(d.slLlog)},
          {"random", SamCommand::toHex(d.random)},
          {"lastLoadRec", loadRecord(d.lastLoadRec)}};
}

// Starts from the same figures as lastLoadRec and adds what only the reload response has, among it
// the signature bytes as hex.
nlohmann::json reloadRecord(const QJsam::SAMreloadResp& r) {
  nlohmann::json record = loadFigures(r);
  record["loadType"] = r.loadType;
  record["samId"] = SamCommand::toHex(r.samId);
  record["signInd"] = SamCommand::toHex(r.signInd);
  record["sign3"] = SamCommand::toHex(r.sign3);
  return record;
}

// The card's key set in the issuer's centre ("IDcenter", "VKSETissuer"): the arguments every
// card transaction names before its own.
struct CenterKeySet {
  uint8_t idCenter;
  uint8_t vkset;

  // A braced list is evaluated from left to right, so with several bad arguments the first one
  // named here is the one reported. The order must also match the order of the fields, as both are
  // uint8_t and a swap would compile.
  static CenterKeySet read(const SamCommandArguments& args) {
    return {args.byte("IDcenter"), args.byte("VKSETissuer")};
  }
};

// The SAM key ("IDkey") that ticket operations use with the centre's key set.
struct IssuerKey {
  uint8_t idKey;
  CenterKeySet set;

  static IssuerKey read(const SamCommandArguments& args) {
    return {args.byte("IDkey"), CenterKeySet::read(args)};
  }
};

// What a card authentication names: the SAM's card key ("key"), the card's challenge
// ("rndB"), the card's diversification input ("divinput") and the centre's key set.
struct CardAuthentication {
  uint8_t key;
  std::vector<uint8_t> rndB;
  std::vector<uint8_t> divInput;
  CenterKeySet set;

  // The order follows the fields: key, rndB, divInput, then the centre's set. rndB and divInput
  // have the same type, so the compiler would not notice an exchange.
  static CardAuthentication read(const SamCommandArguments& args) {
    return {args.byte("key"), args.hex("rndB"), args.hex("divinput"), CenterKeySet::read(args)};
  }
};

// What a ticket is enciphered for before its own data: the ticket key, the transaction type
// ("trt") and the card ("uid").
struct TicketTarget {
  IssuerKey issuer;
  uint8_t trt;
  std::vector<uint8_t> uid;

  // Nests the reads: IDkey, IDcenter and VKSETissuer come first, then trt and uid.
  static TicketTarget read(const SamCommandArguments& args) {
    return {IssuerKey::read(args), args.byte("trt"), args.hex("uid")};
  }
};

}  // namespace

QJMqttHandler::QJMqttHandler(std::shared_ptr<QJsam> sam) : m_sam(std::move(sam)) {}

// Built on the first call and shared by all handlers afterwards, which suits an object that lives
// for one command. The entries are member function pointers or pointers bound to leading
// arguments, so the table holds no particular handler; command supplies it at run time.
const SamCommandTable<QJMqttHandler>& QJMqttHandler::commands() {
  using H = QJMqttHandler;
  using Table = SamCommandTable<H>;
  // Binds the message type in front of the usual arguments, so that one handler serves several
  // command names. The number is passed on to initializeSAM and also decides the shape of the
  // reply.
  auto initKey = [](int type) { return Table::bound(&H::handleInitKeyMessage, type); };
  // The two flags select the command: (true, false) is addCommonKey, (false, true) is
  // updateIssuerKey. Both are bool, so mind the order: add first, issuer second.
  auto addUpdate = [](bool add, bool issuer) {
    return Table::bound(&H::handleAddUpdateKeyMessage, add, issuer);
  };
  auto initReload = [](bool load) { return Table::bound(&H::handleInitReloadSAM, load); };
  auto reload = [](bool load) { return Table::bound(&H::handleReloadSAM, load); };
  // Takes the QJsam method itself as the bound value, since the two decrypt operations have the
  // same signature.
  auto decryptTicket = [](DecryptTicket decrypt) {
    return Table::bound(&H::handleDecryptTicketData, decrypt);
  };
  // Command names are matched as the remote side sends them, so changing a key here breaks its
  // callers. The map is static like the table and constructed before it, hence it is destroyed
  // after it and outlives it.
  static const Table::Operations operations{
      {"authenticatePICCPart1", &H::handleAuthenticatePICCPart1Cmd},
      {"authenticatePICCPart2", &H::handleAuthenticatePICCPart2Cmd},
      {"generateMac", &H::handleGenerateMacCmd},
      {"generateMACforReload", &H::handleGenerateMacforReloadCmd},
      {"verifyMac", &H::handleVerifyMacCmd},
      {"initSAMforCardReload", &H::handleInitSAMforCardReload},
      {"debitSAMforCardReload", &H::handleDebitSAMforCardReload},
      {"checkIssueCertUL48", &H::handleCheckIssueCertUL48},
      {"encryptDecryptData", &H::handleEncryptDecryptData},
      {"decryptTpassData", decryptTicket(&QJsam::decryptTpassData)},
      {"encryptTpassData", &H::handleEncryptTpassData},
      {"decryptTvalueData", decryptTicket(&QJsam::decryptTvalueData)},
      {"encryptTvalueData", &H::handleEncryptTvalueData},
      {"initAddCommonKey", initKey(3)},
      {"initAddIssuerKey", initKey(4)},
      {"initUpdateCommonKey", initKey(5)},
      {"initUpdateIssuerKey", initKey(6)},
      {"initUpdateParameter", initKey(7)},
      {"addCommonKey", addUpdate(true, false)},
      {"addIssuerKey", addUpdate(true, true)},
      {"updateCommonKey", addUpdate(false, false)},
      {"updateIssuerKey", addUpdate(false, true)},
      {"updateParameter", &H::handleUpdateParameter},
      {"initLoadSAMbalance", initReload(true)},
      {"initUnloadSAMbalance", initReload(false)},
      {"loadSAMbalance", reload(true)},
      {"unloadSAMbalance", reload(false)},
      {"initUpdateIssuer", initKey(2)},
      {"updateIssuer", &H::handleUpdateIssuer},
      {"initOnlineAuth", initKey(10)},
      {"onlineAuth", &H::handleOnlineAuth},
      {"getSAMbalance", &H::handleGetSAMbalance},
      {"getSind", &H::handleGetSind},
      {"getIssuerKeyVersion", &H::handleGetIssuerKeyVersion},
  };
  static const Table table("QJ SAM", operations);
  return table;
}

// Passes on whether there is a SAM at all, because the handlers dereference m_sam without a check
// of their own.
Error QJMqttHandler::command(int /*channel*/, const std::string& name, const json& args, json& data) {
  return commands().run(*this, m_sam != nullptr, name, args, data);
}

// Keeps known SAM statuses distinguishable for the caller and folds the rest into one code, so
// that an unlisted status is not handed out as an error code nobody has defined.
Error::Code QJMqttHandler::qjSAMtoRFIDerror(QJsam::ErrorCode status) {
  static const std::set<QJsam::ErrorCode> known = [] {
    std::set<QJsam::ErrorCode> codes{0x6400, 0x6401, 0x6502, 0x6503, 0x6581, 0x6700, 0x6883, 0x6988, 0x6C00,
                                     0x6D00, 0x6E00, 0x6F00, 0x901E, 0x9101, 0x9103, 0x9104, 0x9105, 0x910B,
                                     0x910C, 0x910D, 0x9110, 0x9111, 0x9112, 0x9113, 0x9114, 0x9120, 0x9131,
                                     0x9132, 0x9133, 0x9141, 0x91A1, 0x91A2, 0x91A3};
    // Both ends belong to the range: 0x6A80 and 0x6A86 are known, while 0x6A87 is not and becomes
    // InternalError.
    const std::pair<QJsam::ErrorCode, QJsam::ErrorCode> ranges[] = {
        {0x6981, 0x6986}, {0x6A80, 0x6A86}, {0x9151, 0x915C}, {0xFF01, 0xFF08}};
    for (const auto& [first, last] : ranges)
      for (QJsam::ErrorCode code = first; code <= last; ++code) codes.insert(code);
    return codes;
  }();
  return known.count(status) ? static_cast<Error::Code>(status) : Code::InternalError;
}

// The text comes from the original status even if the code was folded, so an unlisted status can
// still be told by its text.
Error QJMqttHandler::convertSamError(QJsam::ErrorCode status) {
  return Error(qjSAMtoRFIDerror(status), QJsam::errorToStr(status));
}

// Checks the text against a fixed shape, collects its 14 digits and packs them in pairs.
// "2024-03-15T08:30:00Z" gives the digits 20240315083000 and the bytes 20 24 03 15 08 30 00 in
// hex. No time functions are involved, so the zone setting of the device cannot shift the result.
std::optional<QJMqttHandler::Bytes> QJMqttHandler::dateToBCD(const std::string& text) {
  // YYYY-MM-DDThh:mm:ssZ
  static const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths make the indexing of text in the loop valid for every position of the shape.
  if (text.size() != shape.size()) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < shape.size(); ++i) {
    // std::isdigit is undefined for negative values, which a plain char beyond ASCII can have;
    // hence the cast.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i]));
    // A 'd' in the shape demands a digit, another character demands itself. The separators are not
    // digits, so digits ends up with exactly the 14 figures.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    if (digit) digits += text[i];
  }
  // Positions count within digits, not within text: 4 is the month, 6 the day, 8 the hour, 10 the
  // minute and 12 the second. The digits were checked above, so std::stoi cannot throw.
  auto field = [&digits](size_t at) { return std::stoi(digits.substr(at, 2)); };
  if (field(4) < 1 || field(4) > 12 || field(6) < 1 || field(6) > 31 || field(8) > 23 || field(10) > 59 ||
      field(12) > 59)
    return std::nullopt;
  Bytes bcd;
  // Two digits per byte, the first in the high half: '2' and '4' give 2 << 4 | 4 = 0x24.
  for (size_t i = 0; i < digits.size(); i += 2)
    bcd.push_back(static_cast<uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
  return bcd;
}

// The way back for dates read from the SAM. It checks the length and the decimal digits but not
// the calendar, so seven zero bytes come out as "0000-00-00T00:00:00Z".
std::optional<std::string> QJMqttHandler::dateFromBCD(const Bytes& bcd) {
  if (bcd.size() != 7) return std::nullopt;
  std::string digits;
  for (const uint8_t byte : bcd) {
    // A half byte above 9 is no decimal digit: 0x1A is refused, whereas without the check its low
    // half would print as ':'.
    if ((byte >> 4) > 9 || (byte & 0x0F) > 9) return std::nullopt;
    digits += static_cast<char>('0' + (byte >> 4));
    digits += static_cast<char>('0' + (byte & 0x0F));
  }
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + "T" +
         digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2) + "Z";
}

// ---- Card transactions ----

Error QJMqttHandler::handleAuthenticatePICCPart1Cmd(const Arguments& args, json& data) {
  const auto card = CardAuthentication::read(args);
  Bytes out;
  return qjHexResult(m_sam->authenticatePICCPart1(card.key, card.rndB, card.divInput, card.set.idCenter,
                                                card.set.vkset, out),
                   out, data);
}

// Takes just the card's enciphered answer; the key and the diversification input were given in
// part 1, so part 1 has to run first on the same SAM object.
Error QJMqttHandler::handleAuthenticatePICCPart2Cmd(const Arguments& args, json&) {
  return noResult(m_sam->authenticatePICCPart2(args.hex("encRndAI")));
}

namespace {
// The input of the two MAC-making commands: at least one byte.
std::vector<uint8_t> macInput(const SamCommandArguments& args) {
  const auto input = args.hex("data");
  // Reported in the same way as a malformed argument, so an empty input does not reach the SAM.
  if (input.empty()) throw SamCommandArguments::Invalid("data");
  return input;
}
}  // namespace

Error QJMqttHandler::handleGenerateMacCmd(const Arguments& args, json& data) {
  const Bytes input = macInput(args);
  Bytes mac;
  return qjHexResult(m_sam->generateMAC(input, mac), mac, data);
}

Error QJMqttHandler::handleGenerateMacforReloadCmd(const Arguments& args, json& data) {
  const Bytes input = macInput(args);
  Bytes mac;
  return qjHexResult(m_sam->generateMACforReload(input, mac), mac, data);
}

Error QJMqttHandler::handleVerifyMacCmd(const Arguments& args, json&) {
  return noResult(m_sam->verifyMAC(args.hex("data")));
}

// Names the card as authenticatePICCPart1 does and adds the transaction type, so starting a reload
// takes one command.
Error QJMqttHandler::handleInitSAMforCardReload(const Arguments& args, json& data) {
  const auto card = CardAuthentication::read(args);
  const uint8_t trt = args.byte("trt");
  Bytes out;
  return qjHexResult(m_sam->initSAMforCardReload(card.key, card.rndB, card.divInput, card.set.idCenter,
                                               card.set.vkset, trt, out),
                   out, data);
}

// Goes with initSAMforCardReload: encRndAI is among its arguments, while key and rndB are not
// named again. The values are read into locals because C++ leaves the evaluation order of call
// arguments open; this way the first bad argument reported is the same on every build.
Error QJMqttHandler::handleDebitSAMforCardReload(const Arguments& args, json& data) {
  const auto set = CenterKeySet::read(args);
  const uint8_t trt = args.byte("trt");
  const Bytes divInput = args.hex("divinput");
  const Bytes transCnt = args.hex("transCnt");
  const Bytes amount = args.hex("balanceOrPriceAmt");
  const Bytes encRndAI = args.hex("encRndAI");
  const Bytes nativeCmd = args.hex("nativeCMD");
  Bytes out;
  return qjHexResult(m_sam->debitSAMforCardReload(set.idCenter, set.vkset, trt, divInput, transCnt, amount,
                                                encRndAI, nativeCmd, out),
                   out, data);
}

// The outcome is the status alone: a certificate the SAM does not accept comes back as an error,
// and a success carries no data.
Error QJMqttHandler::handleCheckIssueCertUL48(const Arguments& args, json&) {
  const auto issuer = IssuerKey::read(args);
  const Bytes uid = args.hex("uid");
  const Bytes issueDate = args.hex("issueDate");
  const Bytes issueCert = args.hex("issueCert");
  return noResult(m_sam->checkIssueCertUL48(issuer.idKey, issuer.set.idCenter, issuer.set.vkset, uid,
                                            issueDate, issueCert));
}

// One command for both directions; the boolean "encrypt" chooses, and the result is hex text
// either way.
Error QJMqttHandler::handleEncryptDecryptData(const Arguments& args, json& data) {
  const auto issuer = IssuerKey::read(args);
  const Bytes idEp = args.hex("IDep");
  const bool encrypt = args.boolean("encrypt");
  const Bytes input = args.hex("encDecData");
  Bytes out;
  return qjHexResult(m_sam->encryptDecryptData(issuer.idKey, issuer.set.idCenter, issuer.set.vkset, idEp,
                                             encrypt, input, out),
                   out, data);
}

// The table binds decrypt to one of the two QJsam methods, and it is called through the member
// pointer on the SAM object. A further ticket kind with the same signature needs just a table
// entry.
Error QJMqttHandler::handleDecryptTicketData(DecryptTicket decrypt, const Arguments& args, json& data) {
  const auto issuer = IssuerKey::read(args);
  const Bytes uid = args.hex("uid");
  const Bytes counter = args.hex("counter");
  const Bytes encData = args.hex("encData");
  Bytes out;
  return qjHexResult(
      ((*m_sam).*decrypt)(issuer.idKey, issuer.set.idCenter, issuer.set.vkset, uid, counter, encData, out),
      out, data);
}

Error QJMqttHandler::handleEncryptTpassData(const Arguments& args, json& data) {
  const auto ticket = TicketTarget::read(args);
  const Bytes counter = args.hex("counter");
  const Bytes plain = args.hex("plainData");
  Bytes out;
  return qjHexResult(
      m_sam->encryptTpassData(ticket.issuer.idKey, ticket.issuer.set.idCenter, ticket.issuer.set.vkset,
                              ticket.trt, ticket.uid, counter, plain, out),
      out, data);
}

// Differs from the pass ticket in naming a price and a remaining value where that one names a
// counter. With so many Bytes parameters in a row, the order has to be checked against QJsam by
// hand.
Error QJMqttHandler::handleEncryptTvalueData(const Arguments& args, json& data) {
  const auto ticket = TicketTarget::read(args);
  const Bytes passPrice = args.hex("passPrice");
  const Bytes remainValue = args.hex("remainValue");
  const Bytes plain = args.hex("plainData");
  Bytes out;
  return qjHexResult(
      m_sam->encryptTvalueData(ticket.issuer.idKey, ticket.issuer.set.idCenter, ticket.issuer.set.vkset,
                               ticket.trt, ticket.uid, passPrice, remainValue, plain, out),
      out, data);
}

// ---- Host exchanges ----

Error QJMqttHandler::handleInitKeyMessage(int messageType, const Arguments&, json& data) {
  QJsam::SAMinitData record;
  if (const auto status = m_sam->initializeSAM(static_cast<uint8_t>(messageType), record))
    return convertSamError(status);
  // Types 3 to 6 are the common and issuer key messages, whose record names a keyType. Types 2 and
  // 7 (issuer and parameter update) get the plain record and type 10 the online authentication
  // record.
  constexpr int onlineAuth = 10, firstKeyMessage = 3, lastKeyMessage = 6;
  if (messageType == onlineAuth)
    data = onlineAuthRecord(record);
  else
    data = initRecord(record, messageType >= firstKeyMessage && messageType <= lastKeyMessage);
  return {};
}

// One handler for four commands; isAdd and isIssuer go unchanged to the SAM. Note that the order
// of arguments in addUpdateKeySet differs from the order in which they are read.
Error QJMqttHandler::handleAddUpdateKeyMessage(bool isAdd, bool isIssuer, const Arguments& args, json& data) {
  const uint8_t algoId = args.byte("algoId");
  const uint8_t issuerId = args.byte("issuerId");
  const Bytes keyData = args.hex("keyData");
  const uint8_t keyVer = args.byte("keyVer");
  const uint8_t keyNum = args.byte("keyNum");
  const Bytes samId = args.hex("samId");
  const uint8_t keyType = args.byte("keyType");
  const uint8_t samType = args.byte("samType");
  // Only a warning: the request still goes to the SAM, whose status decides the answer.
  if (keyNum == 0)
    Log::warning("%sReceived keyNum==0 from host ===> SAM keys will not be updated", kQjHandlerPrefix);
  Bytes out;
  return qjHexResult(m_sam->addUpdateKeySet(isAdd, isIssuer, issuerId, samId, algoId, samType, keyVer,
                                            keyType, keyNum, keyData, out),
                     out, data);
}

Error QJMqttHandler::handleUpdateParameter(const Arguments& args, json& data) {
  const Bytes samId = args.hex("samId");
  const uint8_t samType = args.byte("samType");
  const Bytes paramId = args.hex("paramId");
  const Bytes paramValue = args.hex("paramValue");
  const Bytes hostRandom = args.hex("hostRandom");
  const uint32_t hostSN = u32(args, "hostSN");
  const Bytes sign2 = args.hex("sign2");
  // The SAM takes the serial number as four bytes, highest first: 258 is 0x00000102 and becomes 00
  // 00 01 02. The shifts give this order whatever the byte order of the processor.
  const Bytes hostSNBytes{static_cast<uint8_t>(hostSN >> 24), static_cast<uint8_t>(hostSN >> 16),
                          static_cast<uint8_t>(hostSN >> 8), static_cast<uint8_t>(hostSN)};
  Bytes out;
  return qjHexResult(
      m_sam->updateParameter(samId, samType, paramId, paramValue, hostRandom, hostSNBytes, sign2, out), out,
      data);
}

// First half of a balance load or unload: its record gives the host the balances, the random bytes
// and sign1. handleReloadSAM takes the host's answer to the SAM.
Error QJMqttHandler::handleInitReloadSAM(bool isLoad, const Arguments& args, json& data) {
  const uint8_t loadType = args.byte("loadType");
  QJsam::SAMinitReloadData record;
  if (const auto status = m_sam->initReloadSAM(isLoad, loadType, record)) return convertSamError(status);
  data = reloadStartRecord(record);
  return {};
}

Error QJMqttHandler::handleReloadSAM(bool isLoad, const Arguments& args, json& data) {
  const uint8_t loadType = args.byte("loadType");
  QJsam::SAMreloadReq request;
  request.valueBal = u32(args, "valueBal");
  request.countBal = u32(args, "countBal");
  request.daysBal = u32(args, "daysBal");
  request.minutesBal = u32(args, "minutesBal");
  request.hostTransSN = u32(args, "hostTransSN");
  const auto date = dateToBCD(args.text("date"));
  // dateToBCD reports a bad date by an empty optional, so it is turned here into the same refusal
  // as other bad arguments, before the SAM is asked.
  if (!date) throw SamCommandArguments::Invalid("date");
  request.date = *date;
  request.sign2 = args.hex("sign2");
  request.hostRandom = args.hex("hostRandom");
  QJsam::SAMreloadResp response;
  if (const auto status = m_sam->reloadSAM(isLoad, loadType, request, response))
    return convertSamError(status);
  data = reloadRecord(response);
  return {};
}

Error QJMqttHandler::handleUpdateIssuer(const Arguments& args, json& data) {
  const Bytes samId = args.hex("samId");
  const uint8_t issuerId = args.byte("issuerId");
  const Bytes sign2 = args.hex("sign2");
  Bytes out;
  QJsam::ErrorCode status = m_sam->updateIssuer(samId, issuerId, sign2, out);
  // This status counts as done, so the host gets code 0 together with the hex text of whatever out
  // holds. The log line is the only trace that the SAM did not report a plain success.
  if (status == kIdCenterError) {
    Log::info("%sID_CENTER_ERR received ===> Ignore error", kQjHandlerPrefix);
    status = 0;
  }
  return qjHexResult(status, out, data);
}

Error QJMqttHandler::handleOnlineAuth(const Arguments& args, json& data) {
  const Bytes samId = args.hex("samId");
  const Bytes hostRandom = args.hex("hostRandom");
  const Bytes sign2 = args.hex("sign2");
  Bytes out;
  return qjHexResult(m_sam->onlineAuth(samId, hostRandom, sign2, out), out, data);
}

// ---- Queries ----

Error QJMqttHandler::handleGetSAMbalance(const Arguments&, json& data) {
  QJsam::SAMbalanceData balance;
  // The reply is built only after a success, so a failed query does not send the figures of an
  // unfilled structure.
  if (const auto status = m_sam->getSAMbalance(balance)) return convertSamError(status);
  data = json{{"samTransSN", balance.samTransSN},
              {"valueBal", balance.valueBal},
              {"countBal", balance.countBal},
              {"daysBal", balance.daysBal},
              {"minutesBal", balance.minutesBal}};
  return {};
}

Error QJMqttHandler::handleGetSind(const Arguments& args, json& data) {
  QJsam::SindRequest request;
  request.idCenter = args.byte("idCenter");
  request.vkset = args.byte("vkset");
  request.trt = args.byte("trt");
  request.idEp = args.hex("idEp");
  // The three numbers are 32-bit values and go through u32; the one-byte fields above use the
  // narrower check of args.byte.
  request.ntEp = u32(args, "ntEp");
  request.mDa = u32(args, "mDa");
  request.balEp = u32(args, "balEp");
  QJsam::SindResponse r;
  if (const auto status = m_sam->getSind(request, r)) return convertSamError(status);
  data = json{{"idCenter", r.idCenter}, {"vkset", r.vkset},
              {"trt", r.trt},           {"idEp", SamCommand::toHex(r.idEp)},
              {"ntEp", r.ntEp},         {"mDa", r.mDa},
              {"balEp", r.balEp},       {"idSam", SamCommand::toHex(r.idSam)},
              {"ntSam", r.ntSam},       {"balSam", r.balSam},
              {"sind", r.sind},         {"alg", r.alg}};
  return {};
}

Error QJMqttHandler::handleGetIssuerKeyVersion(const Arguments&, json& data) {
  Bytes out;
  return qjHexResult(m_sam->getIssuerKeyVersion(out), out, data);
}

}  // namespace RFID
