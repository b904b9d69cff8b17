#include "Korvel/Cards/OrvoDESv1/WriteJournal.h"

#include "Korvel/Cards/OrvoDESv1/LogRecords.h"
#include "NFC/Common/Crypto.h"
#include "core/ByteStream.h"

namespace OrvoDESv1 {

namespace {
constexpr uint8_t Mark = 0x4A;
constexpr uint8_t RingWasFull = 0x01;
constexpr unsigned CheckedSize = WriteJournal::Size - 4;
}  // namespace

WriteJournal::Bytes WriteJournal::toBytes() const {
  LinuxLib::ByteBuilder out;
  out.byte(Mark).byte(overwrittenEntry ? RingWasFull : 0).be(size, 2).be(next, 2);
  const Bytes entry = overwrittenEntry ? *overwrittenEntry : Bytes(LogEntry::Size, 0);
  out.bytes(entry).be(balanceBefore, 4);
  Bytes bytes = out.take();
  bytes.resize(CheckedSize, 0);
  const uint32_t crc = NFC::Crypto::crc32(bytes);
  return LinuxLib::ByteBuilder().bytes(bytes).be(crc, 4).take();
}

std::optional<WriteJournal> WriteJournal::fromBytes(const Bytes& bytes) {
  if (bytes.size() < Size || !marked(bytes)) return std::nullopt;
  const Bytes checked(bytes.begin(), bytes.begin() + CheckedSize);
  const Bytes crc(bytes.begin() + CheckedSize, bytes.begin() + Size);
  if (LinuxLib::ByteReader(crc).be32() != NFC::Crypto::crc32(checked)) return std::nullopt;
  LinuxLib::ByteReader in(checked);
  in.byte();
  WriteJournal journal;
  const bool full = (in.byte() & RingWasFull) != 0;
  journal.size = in.be16();
  journal.next = in.be16();
  const Bytes entry = in.bytes(LogEntry::Size);
  if (full) journal.overwrittenEntry = entry;
  journal.balanceBefore = in.be32();
  return journal;
}

bool WriteJournal::marked(const Bytes& bytes) {
  return !bytes.empty() && bytes[0] == Mark;
}

}  // namespace OrvoDESv1
