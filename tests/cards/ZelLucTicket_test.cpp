// ZelLUC: SHA-224 and ECDSA P-224 against published vectors, tickets signed here with a key
// pair made by OpenSSL for the test, the key file search and the ticket's edge cases on the
// Ultralight EV1 model.
// ctest-labels: ultralight qjsam

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Korvel/Cards/ZelLUC/CardReader.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "NFC/Common/Crypto.h"
#include "core/Base64.h"
#include "tests/cards/IrvaLucRig.h"
#include "tests/cards/ZelSigning.h"

namespace {
namespace ZelLucTicket_test {

using namespace QjTicketTest;
namespace fs = std::filesystem;

// DER SubjectPublicKeyInfo of a P-224 point: id-ecPublicKey, secp224r1, the uncompressed point.
Bytes spkiOf(const Bytes& qx, const Bytes& qy) {
  // The lengths inside the prefix are fixed, so each coordinate has to be exactly 28 bytes,
  // leading zeros included. 3A is 58: the unused-bits byte, the 04 of an uncompressed point and 2
  // x 28. With the 24-byte prefix the key comes to 80 bytes.
  return join({fromHex("304E301006072A8648CE3D020106052B81040021033A0004"), qx, qy});
}

TEST(ZelLucCrypto, Sha224AndNistP224Signatures) {
  // FIPS 180-4, SHA-224 of "abc".
  EXPECT_EQ(toHex(NFC::Crypto::sha224("abc")), "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
  // NIST CAVP SigGen, P-224 with SHA-224: the message digest, Qx, Qy, r and s.
  struct Vector {
    const char *m, *qx, *qy, *r, *s;
  };
  const Vector vectors[] = {
      {"07eb2a50bf70eee87467600614a490e7600437d077ec651a27e65e67",
       "605495756e6e88f1d07ae5f98787af9b4da8a641d1a9492a12174eab",
       "f5cc733b17decc806ef1df861a42505d0af9ef7c3df3959b8dfc6669",
       "2fc2cff8cdd4866b1d74e45b07d333af46b7af0888049d0fdbc7b0d6",
       "8d9cc4c8ea93e0fd9d6431b9a1fd99b88f281793396321b11dac41eb"},
      {"bde0fbb390fb05d0b75df5bd0d0a4ea29516125f19830e3b0c93b641",
       "fa21f85b99d3dc18c6d53351fbcb1e2d029c00fa7d1663a3dd94695e",
       "e9e79578f8988b168edff1a8b34a5ed9598cc20acd1f0aed36715d88",
       "45145f06b566ec9fd0fee1b6c6551a4535c7a3bbfc0fede45f4f5038",
       "7302dff12545b069cf27df49b26e4781270585463656f2834917c3ca"},
      {"9fee01807ab6c43a794abf6dcd6118915252ca7d3a31a1ff96b88a8d",
       "1f249911b125348e6e0a473479105cc4b8cfb4fa32d897810fc69ffe",
       "a17db03b9877d1b6328329061ea67aec5a38a884362e9e5b7d7642dc",
       "70ccc0824542e296d17a79320d422f1edcf9253840dafe4427033f40",
       "e3823699c355b61ab1894be3371765fae2b720405a7ce5e790ca8c00"},
  };
  for (const Vector& v : vectors) {
    const Bytes key = spkiOf(fromHex(v.qx), fromHex(v.qy));
    const Bytes m = fromHex(v.m), r = fromHex(v.r), s = fromHex(v.s);
    // The vector's m is already the digest, so ecdsaVerify has to take it as it is and not hash it
    // again.
    EXPECT_TRUE(NFC::Crypto::ecdsaVerify(key, m, r, s)) << v.m;
    Bytes other = s;
    // Byte 27 is the last of the 28 in s, so a single changed bit at the very end must be enough
    // to fail.
    other[27] ^= 0x01;
    EXPECT_FALSE(NFC::Crypto::ecdsaVerify(key, m, r, other)) << v.m;
    EXPECT_FALSE(NFC::Crypto::ecdsaVerify(key, m, s, r)) << "r and s swapped";
  }
}

// 58 bytes of fields by hand: byte 0 zero (version 0 and the top of the RICS), two adults
// (bits 27-33: bit 32 set), "A" first in the TCN (bits 48-53: 33 = 100001).
Bytes handFields() {
  Bytes fields(58, 0x00);
  // Bit 32 is the top bit of byte 4. In a seven-bit field that ends at bit 33 it weighs 2, hence
  // two adults.
  fields[4] = 0x80;
  // 0x84 is 10000100, and its first six bits make 33: a character is stored as its ASCII code less
  // 32, and "A" is 65. The zeros after it stand for spaces, which decoding drops from the end.
  fields[6] = 0x84;
  fields[40] = 0x5A;
  return fields;
}

// Gives each test a key directory of its own holding the public half of m_signer, so tickets
// signed by m_signer verify and others do not. The directory list belongs to KeyFile, not to a
// reader, and outlives the test; TearDown has to put the default back.
class ZelLuc : public QjTicketRig {
 protected:
  void SetUp() override {
    QjTicketRig::SetUp();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/zelluc-keysXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    m_keys = m_root / "keys";
    // The mode is set explicitly afterwards because the one given at creation depends on the
    // umask, and the key search passes over directories that others can write to.
    fs::create_directory(m_keys);
    ::chmod(m_keys.c_str(), 0755);
    installKey(m_keys, m_signer.publicKey());
    // Replaces the whole list, so a key file installed on the machine cannot influence a test.
    ZelLUC::KeyFile::setDirectories({m_keys.string()});
  }
  void TearDown() override {
    ZelLUC::KeyFile::setDirectories(ZelLUC::KeyFile::defaultDirectories());
    fs::remove_all(m_root);
  }
  static void installKey(const fs::path& directory, const Bytes& key, mode_t mode = 0644) {
    const fs::path file = directory / ZelLUC::CardReader::PublicKeyFile;
    // The stream is a temporary, closed at the end of this statement, so the key is on disk before
    // the mode changes. An existing file is overwritten, which lets a test swap key or mode by
    // calling again.
    std::ofstream(file) << LinuxLib::Base64::encodeV(key) << "\n";
    ::chmod(file.c_str(), mode);
  }
  // A ticket is 114 bytes; two zeros fill it up to 116, the 29 pages from 4 to 32. This bypasses
  // the reader, so tickets it would refuse to write can be laid too.
  void layTicket(const Bytes& ticket) { putPages(4, join({ticket, Bytes(2, 0)})); }
  // Gives empty text when the read succeeds. Each call uses a new reader, so a changed key file or
  // directory list counts at once.
  std::string readError() {
    activate();
    auto ticket = reader("ZelLUC");
    const auto card = ticket->read(0, 0);
    return card ? "" : ticket->error().what();
  }

  SigningKey m_signer;
  fs::path m_root, m_keys;
};

TEST_F(ZelLuc, CreateProtectsADeliveredChipAndReadsBlank) {
  insertQjSam(16);
  // A blank ticket is read without a signature check, so create has to succeed with no key
  // installed.
  fs::remove(m_keys / ZelLUC::CardReader::PublicKeyFile);
  auto ticket = reader("ZelLUC");
  const auto card = ticket->create(false);
  ASSERT_NE(card, nullptr) << ticket->error().what();
  const Bytes derived = derivation();
  // The last byte of this page is the first page the password guards: 04 covers the ticket from
  // its first page on.
  EXPECT_EQ(pages(37, 1), fromHex("00000004"));
  // The top bit of the first byte is clear, so the password guards writing only and the ticket
  // stays readable without it.
  EXPECT_EQ(pages(38, 1), fromHex("00050000"));
  EXPECT_EQ(pages(39, 1), cut(derived, 0, 4)) << "password: answer bytes 0-3";
  EXPECT_EQ(pages(40, 1), join({cut(derived, 14, 2), Bytes(2, 0)})) << "PACK: answer bytes 14-15";
  EXPECT_EQ(pages(4, 29), Bytes(116, 0x00));
  const VariantMap& data = card->data();
  EXPECT_EQ(data["ticket/issuer_rics"].toUInt(), 0u);
  EXPECT_FALSE(data["ticket/specimen"].toBool());
  EXPECT_EQ(data["ticket/tcn"].toString(), "");
  // The seal parts are hex text, 28 bytes as 56 digits, so a blank ticket shows zeros here and not
  // empty text.
  EXPECT_EQ(data["ticket/seal_dsa_r"].toString(), std::string(56, '0'));

  // The chip now takes writes only after the password.
  installKey(m_keys, m_signer.publicKey());
  activate();
  auto next = reader("ZelLUC");
  VariantMap raw;
  // "raw" carries the complete signed ticket in base64. Unlike the blank read above, this write
  // checks the signature, which is why the key was installed again.
  raw["raw"] = LinuxLib::Base64::encodeV(m_signer.signedTicket(handFields()));
  m_card->journal().clear();
  ASSERT_NE(next->write(raw), nullptr) << next->error().what();
  EXPECT_EQ(count(kCmdPwdAuth), 2u) << "the pre-read and the write each present it";
}

TEST_F(ZelLuc, SignedTicketsReadAndEveryFlippedBitIsRefused) {
  insertQjSam(16);
  const Bytes ticket = m_signer.signedTicket(handFields());
  layTicket(ticket);
  auto reading = reader("ZelLUC");
  const auto card = reading->read(0, 0);
  ASSERT_NE(card, nullptr) << reading->error().what();
  const VariantMap& data = card->data();
  EXPECT_EQ(data["raw"].toString(), LinuxLib::Base64::encodeV(ticket));
  EXPECT_EQ(data["ticket/version"].toUInt(), 0u);
  EXPECT_EQ(data["ticket/number_of_adults"].toUInt(), 2u);
  EXPECT_EQ(data["ticket/tcn"].toString(), "A");
  // The ticket is 58 bytes of fields, then r in bytes 58-85 and s in 86-113.
  EXPECT_EQ(data["ticket/seal_dsa_r"].toString(), toHex(cut(ticket, 58, 28)));
  EXPECT_EQ(data["ticket/seal_dsa_s"].toString(), toHex(cut(ticket, 86, 28)));

  // The positions include the first and last byte of the fields, of r and of s, so a check that
  // left out an edge of any part would show. The lowest bit of each is flipped, always on a fresh
  // copy.
  for (const size_t at : {0, 1, 6, 40, 57, 58, 85, 86, 113}) {
    Bytes flipped = ticket;
    flipped[at] ^= 0x01;
    layTicket(flipped);
    EXPECT_EQ(readError(), "verifySignature: Signature verification failed: invalid signature")
        << "byte " << at;
  }
}

TEST_F(ZelLuc, WritesOnlyTicketsThatVerify) {
  insertQjSam(16);
  auto ticket = reader("ZelLUC");
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  auto* zel = dynamic_cast<ZelLUC::CardReader*>(ticket.get());
  ASSERT_NE(zel, nullptr);

  // Fields by key: lower-case letters of the TCN become spaces.
  VariantMap data = ZelLUC::CardReader::decodeData(m_signer.signedTicket(handFields()));
  // With "raw" gone, the ticket has to be built from the separate fields.
  data.erase("raw");
  // Six bits reach from code 32 to 95, and lower-case letters start at 97, so "a" and "b" cannot
  // be stored; the digit can.
  data["ticket/tcn"] = "ab1";
  data["ticket/train_number"] = "IC 12";
  Bytes fields = zel->encodeData(data);
  ASSERT_EQ(fields.size(), 114u);
  // The signature covers the 58 field bytes only, so the old seal is cut off. Signing the encoded
  // bytes and not the input matters, as the TCN has already changed in them.
  fields.resize(58);
  const Bytes signature = m_signer.sign(fields);
  data["ticket/seal_dsa_r"] = toHex(cut(signature, 0, 28));
  data["ticket/seal_dsa_s"] = toHex(cut(signature, 28, 28));
  ASSERT_NE(ticket->write(data), nullptr) << ticket->error().what();
  activate();
  auto back = reader("ZelLUC");
  const auto card = back->read(0, 0);
  ASSERT_NE(card, nullptr) << back->error().what();
  EXPECT_EQ(card->data()["ticket/tcn"].toString(), "  1");
  EXPECT_EQ(card->data()["ticket/train_number"].toString(), "IC 12");

  // Written back unchanged, the read result sends no page.
  m_card->journal().clear();
  ASSERT_NE(back->write(card->data()), nullptr) << back->error().what();
  EXPECT_TRUE(writtenPages().empty());

  // A forged ticket, a ticket of another length and a ticket missing a key write nothing.
  const Bytes before = pages(4, 29);
  VariantMap forged;
  Bytes bad = m_signer.signedTicket(handFields());
  bad[10] ^= 0x40;
  forged["raw"] = LinuxLib::Base64::encodeV(bad);
  VariantMap shortTicket;
  shortTicket["raw"] = LinuxLib::Base64::encodeV(cut(bad, 0, 100));
  VariantMap missing = card->data();
  // "raw" has to go as well, so that the write depends on the fields and notices the missing one.
  missing.erase("raw");
  missing.erase("ticket/seat_number");
  m_card->journal().clear();
  EXPECT_EQ(back->write(forged), nullptr);
  EXPECT_EQ(back->error().what(), "verifySignature: Signature verification failed: invalid signature");
  EXPECT_EQ(back->write(shortTicket), nullptr);
  // Finding the prefix at position 0 means the text starts with it; the rest of the message is
  // left open.
  EXPECT_EQ(back->error().what().rfind("verifySignature: ", 0), 0u);
  EXPECT_TRUE(writtenPages().empty());
  m_card->journal().clear();
  EXPECT_EQ(back->write(missing), nullptr);
  EXPECT_EQ(back->error().what(), "encodeData: Key not found: ticket/seat_number");
  // 0x30 is the chip's READ command. The fields are encoded only after the password step, so a
  // missing key is noticed then, but still before any page is written.
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{0x30, kCmdPwdAuth})) << "only the password step";
  EXPECT_EQ(pages(4, 29), before);
}

TEST_F(ZelLuc, KeyFileSearch) {
  insertQjSam(16);
  const Bytes ticket = m_signer.signedTicket(handFields());
  layTicket(ticket);
  const fs::path early = m_root / "early";
  fs::create_directory(early);
  ::chmod(early.c_str(), 0755);
  // The second key pair shows which file was used: with the forger's key in "early", an invalid
  // signature means that file was taken, and empty text means the search went on to m_keys.
  SigningKey forger;

  // No key anywhere: a signed ticket fails, a blank one reads.
  ZelLUC::KeyFile::setDirectories({early.string()});
  EXPECT_EQ(readError().rfind("verifySignature: ", 0), 0u);
  layTicket(Bytes(114, 0x00));
  EXPECT_EQ(readError(), "");
  layTicket(ticket);

  // The first directory that holds the file wins.
  ZelLUC::KeyFile::setDirectories({early.string(), m_keys.string()});
  EXPECT_EQ(readError(), "");
  installKey(early, forger.publicKey());
  EXPECT_EQ(readError(), "verifySignature: Signature verification failed: invalid signature");

  // A key that group or others could have planted is refused, file or directory alike.
  installKey(early, forger.publicKey(), 0664);
  EXPECT_EQ(readError(), "") << "the group-writable file is passed over";
  // The file gets its good mode back first, so that only the directory's mode can be the reason
  // for passing it over.
  installKey(early, forger.publicKey(), 0644);
  ::chmod(early.c_str(), 0777);
  EXPECT_EQ(readError(), "") << "the world-writable directory is passed over";

  // So is a key file owned by neither root nor this process's user (where the test may chown).
  installKey(early, forger.publicKey(), 0644);
  ::chmod(early.c_str(), 0755);
  // Giving a file to another user normally takes root, so an ordinary run stops at the first
  // condition and skips the check.
  if (::geteuid() == 0 && ::chown((early / ZelLUC::CardReader::PublicKeyFile).c_str(), 4321, 4321) == 0) {
    EXPECT_EQ(readError(), "") << "the foreign file is passed over";
  }

  // "~" is the home directory, and a list entry under it is skipped without one.
  const char* home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer hold the old value once HOME is set
  // again.
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", m_root.c_str(), 1);
  // HOME is now m_root, so "~/keys" leads to m_keys and the signer's key.
  ZelLUC::KeyFile::setDirectories({"~/keys"});
  EXPECT_EQ(readError(), "");
  ::unsetenv("HOME");
  // The list was not set again after HOME went away, so "~" is resolved at each search and not
  // when the list is given.
  EXPECT_EQ(readError().rfind("verifySignature: ", 0), 0u);
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(ZelLuc, PasswordOnlyWhereTheChipAsksForIt) {
  insertQjSam(16);
  layTicket(m_signer.signedTicket(handFields()));
  // Page 37 ends in 10 here, not in the 04 that create writes, and the read must then send no
  // password.
  putPages(37, fromHex("00000010"));
  m_card->journal().clear();
  auto ticket = reader("ZelLUC");
  ASSERT_NE(ticket->read(0, 0), nullptr) << ticket->error().what();
  EXPECT_EQ(count(kCmdPwdAuth), 0u);
}

TEST_F(ZelLuc, WithoutASamCreateLeavesTheChipOpen) {
  auto ticket = reader("ZelLUC");
  // Pages 37 to 40 hold the settings, the password and its acknowledgement. Without a SAM to
  // derive the password, create must leave all four as they were and only clear the ticket.
  const Bytes config = pages(37, 4);
  ASSERT_NE(ticket->create(false), nullptr) << ticket->error().what();
  EXPECT_EQ(pages(37, 4), config);
  EXPECT_EQ(pages(4, 29), Bytes(116, 0x00));
}

TEST_F(ZelLuc, AShortPasswordAnswerIsRefused) {
  // Eight bytes would be enough for the password in bytes 0-3 but not for the PACK in bytes 14-15,
  // so the answer is refused whole and not used in part.
  insertQjSam(8);
  auto ticket = reader("ZelLUC");
  EXPECT_EQ(ticket->create(false), nullptr);
  EXPECT_EQ(ticket->error().what(), "generatePassword: Invalid password size");
}

}  // namespace ZelLucTicket_test
}  // namespace
