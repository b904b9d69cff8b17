#include "NFC/Protocols/DESFire.h"

#include <algorithm>
#include <limits>
#include <map>

#include "NFC/Common/Crypto.h"
#include "NFC/Protocols/DESFireFields.h"
#include "core/ByteStream.h"
#include "core/String.h"

namespace NFC {

namespace {

using namespace desfire::commands;

constexpr uint8_t CmdFormat = 0xFC;
constexpr uint8_t CmdDeleteFile = 0xDF;
constexpr uint8_t CmdSelectApplication = 0x5A;
constexpr uint8_t CmdDeleteApplication = 0xDA;
constexpr uint8_t CmdSetFileSettings = 0x5F;
constexpr uint8_t CmdCreateApplication = 0xCA;
constexpr uint8_t CmdCreateDataFile = 0xCD;
constexpr uint8_t CmdCreateBackupFile = 0xCB;
constexpr uint8_t CmdCreateLinearRecordFile = 0xC1;
constexpr uint8_t CmdCreateCyclicRecordFile = 0xC0;
constexpr uint8_t CmdCreateValueFile = 0xCC;
constexpr uint8_t CmdGetVersion = 0x60;
constexpr uint8_t CmdFreeMem = 0x6E;
constexpr uint8_t CmdGetCardUID = 0x51;
constexpr uint8_t CmdGetApplicationIDs = 0x6A;
constexpr uint8_t CmdGetFileIDs = 0x6F;
constexpr uint8_t CmdGetKeySettings = 0x45;
constexpr uint8_t CmdGetFileSettings = 0xF5;

constexpr size_t VersionBlock = 7;
constexpr size_t UidSize = 7;

DESFire::Version::Block versionBlock(const Bytes& data, size_t at) {
  return {data[at], data[at + 1], data[at + 2], data[at + 3], data[at + 4], data[at + 5], data[at + 6]};
}

std::string blockText(const DESFire::Version::Block& block) {
  return LinuxLib::String::format("v%d.%d (%d/%d)", block.majorVersion, block.minorVersion, block.type,
                                  block.subType);
}

const std::map<DESFire::Error, std::string>& errorTable() {
  static const std::map<DESFire::Error, std::string> table{
      {0x00, "None"},
      {0x0C, "No changes done to backup files"},
      {0x0E, "Insufficient NV-Memory to complete command"},
      {0x1C, "Command code not supported"},
      {0x1E, "CRC or MAC does not match data. Padding not valid"},
      {0x40, "Invalid key number specified"},
      {0x7E, "Length of command string invalid"},
      {0x9D, "Current configuration/status does not allow the requested command"},
      {0x9E, "Value of the parameter(s) invalid"},
      {0xA0, "Requested Application ID not present on PICC"},
      {0xA1, "Unrecoverable error within the application, application will be disabled"},
      {0xAE, "Current authentication status does not allow the requested command"},
      {0xAF, "Additional data frame is expected to be send"},
      {0xBE, "Attempt to read/write data beyond the file's/record's limits"},
      {0xC1, "Unrecoverable error within PICC, PICC will be disabled"},
      {0xCA, "Previous command was not fully completed (not all frames were provided)"},
      {0xCD, "PICC was disabled by an unrecoverable error"},
      {0xCE, "Maximum number of allowed application was reached"},
      {0xDE, "Creation failed because of duplicate id"},
      {0xEE, "Could not complete NV-write operation due to loss of power"},
      {0xF0, "Specified file number does not exist"},
      {0xF1, "Unrecoverable error within file, file will be disabled"},
      {DESFire::NoSecureChannel, "No SAM or session to protect the data"},
      {DESFire::TooManyFrames, "Too many additional frames from PICC"},
      {DESFire::RndAMismatch, "RndA does not match that received from PICC"},
      {DESFire::MacMismatch, "Mismatching CMAC received from PICC"},
      {DESFire::Timeout, "Timeout waiting for transponder response"},
      {DESFire::InvalidResponseSize, "Invalid response size"},
      {DESFire::UnknownError, "Unknown error"},
  };
  return table;
}

}  // namespace

// ---- Records ----

uint8_t DESFire::KeySettings1::toByte() const {
  return static_cast<uint8_t>((allowChangeMasterKey & 1) | (freeDirectoryList & 1) << 1 |
                              (freeCreateDelete & 1) << 2 | (configurationChangeable & 1) << 3 |
                              (changeKeyAccessRights & 0x0F) << 4);
}

DESFire::KeySettings1 DESFire::KeySettings1::fromByte(uint8_t byte) {
  return {static_cast<uint8_t>(byte & 1), static_cast<uint8_t>(byte >> 1 & 1),
          static_cast<uint8_t>(byte >> 2 & 1), static_cast<uint8_t>(byte >> 3 & 1),
          static_cast<uint8_t>(byte >> 4)};
}

namespace {

// The card gives its storage as a power of two (the byte's upper seven bits), here divided by
// 2^`unit`. A byte no card sends may give a power beyond 64 bits: it is written as a power then.
std::string storageText(unsigned exponent, unsigned unit) {
  if (exponent < 64) return std::to_string((uint64_t{1} << exponent) >> unit);
  return "2^" + std::to_string(exponent - unit);
}

}  // namespace

std::string DESFire::Version::toString() const {
  const unsigned exponent = hardware.storageSize >> 1;
  const std::string storage = storageText(exponent, 0);
  const std::string title =
      LinuxLib::String::format("DESFire %s (%sK)", ("EV" + std::to_string(software.majorVersion)).c_str(),
                               storageText(exponent, 10).c_str());
  std::string text = "--- " + title + " -------------------------\n";
  text += "UID          : " + LinuxLib::String::toHex(uid) + "\n";
  text += "Vendor ID    : NXP (" + std::to_string(hardware.vendor) + ")\n";
  text += "Hardware     : " + blockText(hardware) + "\n";
  text += "Software     : " + blockText(software) + "\n";
  text += "Storage size : " + storage + " byte(s)\n";
  text += "Production   : " + LinuxLib::String::format("20%x (wk %x)", productionYear, productionWeek) + "\n";
  text += "Protocol     : " + std::to_string(software.protocol) + "\n";
  text += "----------------------------------------------";
  return text;
}

// ---- Set-up and helpers ----

DESFire::DESFire(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats)
    : Tag(std::move(iso14443), MifareDESFire, uid, ats) {}

DESFire::~DESFire() {
  std::fill(m_sessionKey.begin(), m_sessionKey.end(), 0x00);
}

std::string DESFire::errorstr(Error error) const {
  if (error == SamError) {
    if (m_qjSam) return m_qjSam->errorText(m_qjSamError);
    return m_sam ? m_sam->errorText(m_samError) : MifareSAM::errorToStr(m_samError);
  }
  const auto& table = errorTable();
  const auto found = table.find(error);
  return found == table.end() ? "Unknown error" : found->second;
}

DESFire::Error DESFire::checkResponse(bool exchanged, const Bytes& answer, size_t minLength) {
  if (!exchanged) return Timeout;
  if (answer.empty()) return InvalidResponseSize;
  if (answer.size() > 1 && answer.size() < minLength) return InvalidResponseSize;
  // A first byte that is none of the card's statuses is an answer that could not be read, not
  // the card refusing the command (which it may have carried out).
  if (!errorTable().count(answer[0])) return UnknownError;
  return answer[0];
}

bool DESFire::transmit(const Bytes& frame, Bytes& answer, const Log::Secrets& secrets) {
  answer.clear();
  ++m_framesSent;
  return m_iso14443->TDX4(frame, answer, secrets);
}

namespace {

// The part of a frame's trace mask that falls in the piece sent from frame offset `start`
// on, behind the piece's AF byte.
Log::Mask pieceMask(const Log::Mask& mask, size_t start) {
  constexpr size_t Unbounded = std::numeric_limits<size_t>::max();
  const size_t end = mask.length > Unbounded - mask.offset ? Unbounded : mask.offset + mask.length;
  const size_t from = std::max(mask.offset, start);
  if (from >= end) return Log::Mask::none();
  return {from - start + 1, end == Unbounded ? Unbounded : end - from, mask.shortest};
}

}  // namespace

DESFire::Error DESFire::plainCommand(const Bytes& frame, Bytes& data, const Exchange& exchange) {
  // Command pieces: the first MaxFrame bytes, then AF and up to MaxFrame - 1 bytes each.
  Bytes answer;
  size_t sent = std::min(frame.size(), MaxFrame);
  Error status = checkResponse(transmit(LinuxLib::slice(frame, 0, sent), answer, {exchange.traceHides, {}}),
                               answer, exchange.minLength);
  while (sent < frame.size()) {
    if (status != AdditionalFrame) return status;
    const size_t next = std::min(frame.size() - sent, MaxFrame - 1);
    const Bytes piece = desfire::concat({AdditionalFrame}, LinuxLib::slice(frame, sent, next));
    const Log::Secrets secrets{pieceMask(exchange.traceHides, sent), {}};
    sent += next;
    status = checkResponse(transmit(piece, answer, secrets), answer, exchange.minLength);
  }
  for (size_t frames = 1;; ++frames) {
    if (status != Success && status != AdditionalFrame) return status;
    data.insert(data.end(), answer.begin() + 1, answer.end());
    if (exchange.frameSizes) exchange.frameSizes->push_back(answer.size() - 1);
    if (status == Success) return status;
    if (frames == MaxAnswerFrames) return TooManyFrames;
    status = checkResponse(transmit({AdditionalFrame}, answer), answer, 1);
  }
}

DESFire::Error DESFire::command(const Bytes& frame, Bytes& data, const Exchange& exchange) {
  const desfire::PlainSend plain = [this](const Bytes& piece, Bytes& answer, const Exchange& how) {
    return plainCommand(piece, answer, how);
  };
  const Error status = m_channel->command(plain, frame, data, exchange);
  if (!m_channel->open()) endSession();
  return status;
}

void DESFire::endSession() {
  m_channel = std::make_unique<desfire::PlainChannel>();
}

DESFire::Error DESFire::sessionProtected(const Bytes& header, const Bytes& data, bool encipher, bool mac) {
  Exchange exchange;
  Bytes frame = header;
  if (encipher) {
    frame = desfire::concat(frame, encodeDataEV1Full(data, header));
    exchange.enciphersFrom = header.size();
  } else {
    frame = desfire::concat(frame, data);
    exchange.sendsMac = mac;
  }
  Bytes ignored;
  return command(frame, ignored, exchange);
}

DESFire::Error DESFire::command(const Bytes& frame) {
  Bytes ignored;
  return command(frame, ignored);
}

DESFire::Error DESFire::fail(MifareSAM::ErrorCode code) {
  m_samError = code;
  return SamError;
}

DESFire::Error DESFire::failQJ(QJsam::ErrorCode code) {
  m_qjSamError = code;
  return SamError;
}

// ---- SAM protection ----

template <typename OnMifareSam, typename OnQJsam>
DESFire::Error DESFire::throughSam(OnMifareSam onMifareSam, OnQJsam onQJsam) {
  if (m_sam) {
    if (const auto code = onMifareSam(*m_sam)) return fail(code);
    return Success;
  }
  if (m_qjSam) {
    if (const auto code = onQJsam(*m_qjSam)) return failQJ(code);
    return Success;
  }
  return NoSecureChannel;
}

DESFire::Error DESFire::encipherData(Bytes& data, uint8_t offset) {
  Bytes out;
  const Error status = throughSam([&](MifareSAM& sam) { return sam.encipherData(data, out, offset); },
                                  [&](QJsam& sam) { return sam.encipherData(data, out, offset); });
  if (status == Success) data = std::move(out);
  return status;
}

DESFire::Error DESFire::decipherData(Bytes& data, uint32_t plainLength) {
  Bytes out;
  const Error status = throughSam([&](MifareSAM& sam) { return sam.decipherData(data, out, plainLength); },
                                  [&](QJsam& sam) { return sam.decipherData(data, out, plainLength); });
  if (status == Success) data = std::move(out);
  return status;
}

DESFire::Error DESFire::generateMAC(const Bytes& data, Bytes& mac) {
  return throughSam([&](MifareSAM& sam) { return sam.generateMAC(data, mac, 0); },
                    [&](QJsam& sam) { return sam.generateMAC(data, mac); });
}

DESFire::Error DESFire::verifyMAC(const Bytes& answer) {
  return throughSam([&](MifareSAM& sam) { return sam.verifyMAC(answer, 0); },
                    [&](QJsam& sam) { return sam.verifyMAC(answer); });
}

DESFire::Error DESFire::generateMACforReload(const Bytes& data, Bytes& mac) {
  if (!m_qjSam) return NoSecureChannel;
  if (const auto code = m_qjSam->generateMACforReload(data, mac)) return failQJ(code);
  return Success;
}

bool DESFire::checksAnswerMac(const Bytes& givenMac) const {
  // A MAC made elsewhere (a remote SAM) is checked there; a local SAM, when attached, checks it
  // too. Answers of the native session carry no MAC.
  return !m_channel->native() && (givenMac.empty() || canProtect());
}

Bytes DESFire::macCovered(const Bytes& header, const Bytes& data) const {
  return m_channel->native() ? data : desfire::concat(header, data);
}

namespace {

// The setting byte as the card keeps it: MAC when bit 0 alone, enciphered when both.
DESFire::FileCommSet commSetOf(int byte) {
  if ((byte & 3) == 3) return DESFire::Enciphered;
  return (byte & 1) ? DESFire::MACed : DESFire::Plain;
}

}  // namespace

DESFire::Error DESFire::remember(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, Error status) {
  if (status == Success) m_files[fileNo] = {commSetOf(commSet), accessRights};
  return status;
}

bool DESFire::freelyChangeable(uint8_t fileNo) const {
  constexpr uint16_t FreeAccess = 0x0E;
  const auto known = m_files.find(fileNo);
  return known != m_files.end() && (known->second.accessRights & 0x0F) == FreeAccess;
}

// ---- Commands without data ----

DESFire::Error DESFire::format() {
  m_files.clear();
  return command({CmdFormat});
}
DESFire::Error DESFire::deleteFile(uint8_t fileNo) {
  m_files.erase(fileNo);
  return command({CmdDeleteFile, fileNo});
}
DESFire::Error DESFire::clearRecordFile(uint8_t fileNo) {
  return command({CmdClearRecordFile, fileNo});
}
DESFire::Error DESFire::commitTransaction() {
  return command({CmdCommit});
}
DESFire::Error DESFire::abortTransaction() {
  return command({CmdAbort});
}

DESFire::Error DESFire::selectApplication(uint32_t aid) {
  // The card drops any authentication at a selection, so this one never carries a MAC.
  endSession();
  m_files.clear();
  Bytes data;
  return plainCommand(LinuxLib::ByteBuilder({CmdSelectApplication}).le(aid, 3).take(), data, Exchange{});
}

DESFire::Error DESFire::deleteApplication(uint32_t aid) {
  return command(LinuxLib::ByteBuilder({CmdDeleteApplication}).le(aid, 3).take());
}

DESFire::Error DESFire::setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights) {
  // In a session the card takes the new settings enciphered, unless anyone may change them.
  const Bytes header{CmdSetFileSettings, fileNo};
  const Bytes settings = LinuxLib::ByteBuilder({commSet}).le(accessRights, 2).take();
  Exchange exchange;
  Bytes frame = desfire::concat(header, settings);
  if (!freelyChangeable(fileNo)) {
    if (channelOf<desfire::Ev2Channel>()) {
      exchange.encipherFrom = header.size();
    } else if (softwareSession()) {
      frame = desfire::concat(header, encodeDataEV1Full(settings, header));
      exchange.enciphersFrom = header.size();
    }
  }
  Bytes ignored;
  return remember(fileNo, commSet, accessRights, command(frame, ignored, exchange));
}

DESFire::Error DESFire::createApplication(uint32_t aid, const KeySettings1& keySettings1,
                                          const KeySettings2& keySettings2) {
  return command(LinuxLib::ByteBuilder({CmdCreateApplication})
                     .le(aid, 3)
                     .byte(keySettings1.toByte())
                     .byte(keySettings2.numberOfKeys)
                     .take());
}

DESFire::Error DESFire::createFile(uint8_t code, uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                   const Bytes& fields) {
  return remember(
      fileNo, commSet, accessRights,
      command(
          LinuxLib::ByteBuilder({code}).byte(fileNo).byte(commSet).le(accessRights, 2).bytes(fields).take()));
}

DESFire::Error DESFire::createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                       uint32_t size) {
  return createFile(CmdCreateDataFile, fileNo, commSet, accessRights,
                    LinuxLib::ByteBuilder().le(size, 3).take());
}

DESFire::Error DESFire::createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t size) {
  return createFile(CmdCreateBackupFile, fileNo, commSet, accessRights,
                    LinuxLib::ByteBuilder().le(size, 3).take());
}

DESFire::Error DESFire::createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                               uint32_t recordSize, uint32_t maxRecords) {
  return createFile(CmdCreateLinearRecordFile, fileNo, commSet, accessRights,
                    LinuxLib::ByteBuilder().le(recordSize, 3).le(maxRecords, 3).take());
}

DESFire::Error DESFire::createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                               uint32_t recordSize, uint32_t maxRecords) {
  return createFile(CmdCreateCyclicRecordFile, fileNo, commSet, accessRights,
                    LinuxLib::ByteBuilder().le(recordSize, 3).le(maxRecords, 3).take());
}

DESFire::Error DESFire::createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                        uint32_t lowerLimit, uint32_t upperLimit, uint32_t value,
                                        bool limitedCreditEnabled, bool freeGetValue) {
  return createFile(CmdCreateValueFile, fileNo, commSet, accessRights,
                    LinuxLib::ByteBuilder()
                        .le(lowerLimit, 4)
                        .le(upperLimit, 4)
                        .le(value, 4)
                        .byte(static_cast<uint8_t>((limitedCreditEnabled ? 1 : 0) | (freeGetValue ? 2 : 0)))
                        .take());
}

// ---- Commands that return data ----

DESFire::Error DESFire::getVersion(Version& version) {
  Bytes data;
  std::vector<size_t> frames;
  Exchange exchange{8, &frames};
  const Error status = command({CmdGetVersion}, data, exchange);
  if (status != Success) return status;
  if (frames.size() != 3 || frames[0] < VersionBlock || frames[1] < VersionBlock || frames[2] < 14)
    return InvalidResponseSize;
  const size_t third = frames[0] + frames[1];
  version.hardware = versionBlock(data, 0);
  version.software = versionBlock(data, frames[0]);
  version.uid.assign(data.begin() + static_cast<long>(third), data.begin() + static_cast<long>(third + 7));
  version.batchNo.assign(data.begin() + static_cast<long>(third + 7),
                         data.begin() + static_cast<long>(third + 12));
  version.productionWeek = data[third + 12];
  version.productionYear = data[third + 13];
  return Success;
}

DESFire::Error DESFire::freeMem(uint32_t& bytes) {
  Bytes data;
  const Error status = command({CmdFreeMem}, data, Exchange{4});
  if (status != Success) return status;
  if (data.size() < 3) return InvalidResponseSize;
  bytes = LinuxLib::ByteReader(data).le24();
  return Success;
}

DESFire::Error DESFire::getCardUID(Bytes& uid) {
  Bytes data;
  // The card always enciphers its UID; a session holding the key deciphers it here, after
  // the SAM's native authentication it comes as it is.
  Exchange exchange{5};
  exchange.decipherAnswer = softwareSession() || channelOf<desfire::Ev2Channel>();
  exchange.plainLength = UidSize;
  const Error status = command({CmdGetCardUID}, data, exchange);
  if (status != Success) return status;
  if (data.empty()) return InvalidResponseSize;
  uid = data;
  return Success;
}

DESFire::Error DESFire::getApplicationIDs(std::vector<uint32_t>& list) {
  Bytes data;
  const Error status = command({CmdGetApplicationIDs}, data);
  if (status != Success) return status;
  if (data.size() % 3 != 0) return InvalidResponseSize;
  for (LinuxLib::ByteReader reader(data); !reader.atEnd();) list.push_back(reader.le24());
  return Success;
}

DESFire::Error DESFire::getFileIDs(Bytes& list) {
  Bytes data;
  const Error status = command({CmdGetFileIDs}, data);
  if (status == Success) list = data;
  return status;
}

DESFire::Error DESFire::getKeySettings(KeySettings1& keySettings1, KeySettings2& keySettings2) {
  Bytes data;
  const Error status = command({CmdGetKeySettings}, data, Exchange{3});
  if (status != Success) return status;
  if (data.size() < 2) return InvalidResponseSize;
  keySettings1 = KeySettings1::fromByte(data[0]);
  keySettings2.numberOfKeys = data[1];
  return Success;
}

DESFire::Error DESFire::getFileSettings(uint8_t fileNo, FileSettings& settings) {
  Bytes data;
  const Error status = command({CmdGetFileSettings, fileNo}, data, Exchange{5});
  if (status != Success) return status;
  if (data.size() < 4) return InvalidResponseSize;
  const int type = data[0];
  const size_t needed = type <= 1 ? 7 : type == 2 ? 17 : type <= 4 ? 13 : 4;
  if (data.size() < needed) return InvalidResponseSize;
  // The length is checked above: nothing below reads past the answer.
  LinuxLib::ByteReader reader(data);
  settings.fileType = reader.byte();
  settings.commSet = reader.byte();
  settings.accessRights = reader.le16();
  m_files[fileNo] = {commSetOf(settings.commSet), settings.accessRights};
  if (type <= 1) {
    settings.size = reader.le24();
  } else if (type == 2) {
    settings.size = reader.le32();
    settings.upperLimit = reader.le32();
    settings.limitedCreditValue = reader.le32();
    settings.limitedCreditEnabled = reader.byte() != 0;
  } else if (type <= 4) {
    settings.size = reader.le24();
    settings.upperLimit = reader.le24();
    settings.limitedCreditValue = reader.le24();
  }
  return Success;
}

DESFire::Error DESFire::getValue(uint8_t fileNo, uint32_t& value, bool enciphered) {
  if (enciphered && !canProtect()) return NoSecureChannel;
  Bytes data;
  Exchange exchange{5};
  exchange.decipherAnswer = enciphered && softwareSession();
  exchange.plainLength = 4;
  const Error status = command({CmdGetValue, fileNo}, data, exchange);
  if (status != Success) return status;
  if (enciphered && !softwareSession()) {
    if (const Error deciphered = decipherData(data, 4)) return deciphered;
  }
  if (data.size() < 4) return InvalidResponseSize;
  value = LinuxLib::ByteReader(data).le32();
  return Success;
}

DESFire::Error DESFire::readNativeSession(const Bytes& frame, Bytes& data, uint32_t plainLength) {
  constexpr size_t NativeMacSize = 4;
  Bytes gathered;
  const Error status = command(frame, gathered);
  if (status != Success) return status;
  // A file this side has seen says its setting; another one shows it by the MAC's length.
  const auto known = m_files.find(frame[1]);
  const bool maced = known != m_files.end()
                         ? known->second.commSet == MACed
                         : plainLength > 0 && gathered.size() == plainLength + NativeMacSize;
  if (maced) {
    if (gathered.size() < NativeMacSize) return InvalidResponseSize;
    if (const Error verified = verifyMAC(desfire::concat({Success}, gathered))) return verified;
    gathered.resize(gathered.size() - NativeMacSize);
  }
  data.insert(data.end(), gathered.begin(), gathered.end());
  return Success;
}

DESFire::Error DESFire::readFrames(const Bytes& frame, Bytes& data, uint32_t plainLength, bool enciphered) {
  if (!enciphered)
    return m_channel->native() ? readNativeSession(frame, data, plainLength) : command(frame, data);
  if (!canProtect()) return NoSecureChannel;
  // Deciphering only ever sees what this command gathered, never what the caller had.
  Bytes gathered;
  Exchange exchange;
  exchange.decipherAnswer = softwareSession();
  exchange.plainLength = plainLength;
  const Error status = command(frame, gathered, exchange);
  if (status != Success) return status;  // ciphertext is never handed out as data
  if (!softwareSession()) {
    if (const Error deciphered = decipherData(gathered, plainLength)) return deciphered;
  }
  data.insert(data.end(), gathered.begin(), gathered.end());
  return Success;
}

DESFire::Error DESFire::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data,
                                 bool enciphered) {
  return readFrames(desfire::fileFrame(CmdReadData, fileNo, offset, length), data, length, enciphered);
}

DESFire::Error DESFire::readRecords(uint8_t fileNo, uint32_t firstRecord, uint32_t numberOfRecords,
                                    uint32_t plainLength, Bytes& data, bool enciphered) {
  return readFrames(desfire::fileFrame(CmdReadRecords, fileNo, firstRecord, numberOfRecords), data,
                    plainLength, enciphered);
}

// ---- Commands that carry data ----

DESFire::Error DESFire::writeFrames(const Bytes& header, const Bytes& payload, bool mac) {
  Bytes frame = header;
  frame.insert(frame.end(), payload.begin(), payload.end());
  Bytes data;
  const Error status = command(frame, data);
  if (status != Success || !mac) return status;
  Bytes answer{Success};
  answer.insert(answer.end(), data.begin(), data.end());
  return verifyMAC(answer);
}

DESFire::Error DESFire::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                                  const Bytes& givenMac) {
  const Bytes header = desfire::fileFrame(CmdWriteData, fileNo, offset, static_cast<uint32_t>(data.size()));
  if (softwareSession() && (encipher || mac) && givenMac.empty())
    return sessionProtected(header, data, encipher, mac);
  Bytes payload = data;
  if (encipher) {
    if (const Error status = encipherData(payload, 0)) return status;
  }
  if (mac) {
    Bytes macBytes = givenMac;
    if (macBytes.empty()) {
      if (const Error status = generateMAC(macCovered(header, payload), macBytes)) return status;
    }
    payload.insert(payload.end(), macBytes.begin(), macBytes.end());
  }
  return writeFrames(header, payload, mac && checksAnswerMac(givenMac));
}

DESFire::Error DESFire::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher,
                                    bool mac) {
  const Bytes header = desfire::fileFrame(CmdWriteRecord, fileNo, offset, static_cast<uint32_t>(data.size()));
  if (softwareSession() && (encipher || mac)) return sessionProtected(header, data, encipher, mac);
  Bytes payload = data;
  if (mac) {
    Bytes macBytes;
    if (const Error status = generateMAC(macCovered(header, data), macBytes)) return status;
    payload.insert(payload.end(), macBytes.begin(), macBytes.end());
  }
  if (encipher) {
    if (const Error status = encipherData(payload, 0)) return status;
  }
  return writeFrames(header, payload, mac && checksAnswerMac({}));
}

DESFire::Error DESFire::valueCommand(uint8_t code, uint8_t fileNo, uint32_t value, bool encipher, bool mac,
                                     bool reload, const Bytes& givenMac) {
  Bytes amount = LinuxLib::ByteBuilder().le(value, 4).take();
  if (softwareSession() && (encipher || mac) && !reload && givenMac.empty())
    return sessionProtected({code, fileNo}, amount, encipher, mac);
  if (encipher) {
    if (const Error status = encipherData(amount, 0)) return status;
  }
  Bytes frame = desfire::concat({code, fileNo}, amount);
  if (mac) {
    Bytes macBytes = givenMac;
    if (macBytes.empty()) {
      const Bytes covered = macCovered({code, fileNo}, amount);
      const Error status = reload ? generateMACforReload(covered, macBytes) : generateMAC(covered, macBytes);
      if (status != Success) return status;
    }
    frame.insert(frame.end(), macBytes.begin(), macBytes.end());
  }
  Bytes data;
  const Error status = command(frame, data);
  if (status != Success || !mac || !checksAnswerMac(givenMac)) return status;
  return verifyMAC(desfire::concat({Success}, data));
}

DESFire::Error DESFire::credit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                               const Bytes& givenMac) {
  return valueCommand(CmdCredit, fileNo, value, encipher, mac, reload, givenMac);
}

DESFire::Error DESFire::debit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reload,
                              const Bytes& givenMac) {
  return valueCommand(CmdDebit, fileNo, value, encipher, mac, reload, givenMac);
}

DESFire::Error DESFire::limitedCredit(uint8_t fileNo, uint32_t value) {
  Bytes amount = LinuxLib::ByteBuilder().le(value, 4).take();
  if (softwareSession()) return sessionProtected({CmdLimitedCredit, fileNo}, amount, true, false);
  if (const Error status = encipherData(amount, 0)) return status;
  return command(desfire::concat({CmdLimitedCredit, fileNo}, amount));
}

}  // namespace NFC
