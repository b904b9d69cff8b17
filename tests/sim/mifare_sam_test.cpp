// ctest-labels: crypto
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sim/models/common/Crypto.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/sim/SamAnswer.h"
#include "tests/support/TestSupport.h"

using Sim::Bytes;
using Sim::MifareSam;
using Sim::SamKeyEntry;
using TestSam::dataOf;
using TestSam::statusOf;
using TestSupport::fromHex;
namespace Crypto = Sim::Crypto;
using Crypto::Cipher;

namespace {
namespace mifare_sam_test {

// Builds a short APDU. The length byte is left out when there is no data, and a closing 00 asks
// for an answer: class 80, instruction 7C and data 01 give 80 7C 00 00 01 01 00. The length is one
// byte, so data beyond 255 bytes must be split by the caller, as the chained MAC test does.
Bytes apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, bool le = true) {
  Bytes command{cla, ins, p1, p2};
  if (!data.empty()) {
    command.push_back(uint8_t(data.size()));
    command.insert(command.end(), data.begin(), data.end());
  }
  if (le) command.push_back(0x00);
  return command;
}

// The result is as long as the first operand; the second must be at least that long, since it is
// indexed without a check.
Bytes xorBytes(Bytes a, const Bytes& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

Bytes rotl(const Bytes& b, size_t n) {
  return Sim::rotateLeft(b, n);
}

// Serves both as the all-zero key of a factory SAM and as the zero IV for AES, so its 16 bytes
// suit either use.
const Bytes zero16(16, 0x00);
const Bytes hostKey = fromHex("000102030405060708090A0B0C0D0E0F");

// The helpers talk to whatever SAM the target pointer names, so the same host protocol can run
// against a SAM made inside a test. A test that points it at a loop's local SAM must set it back
// before that SAM goes out of scope.
class SamFixture : public ::testing::Test {
 protected:
  // The answer is dereferenced unchecked, so this suits exchanges that are answered. A test that
  // expects silence calls exchange() itself.
  Bytes send(const Bytes& command) { return *target->exchange(command).frame; }
  uint16_t status(const Bytes& command) { return statusOf(send(command)); }

  // The host's side of the three passes, written from the published protocol.
  uint16_t threePass(uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& first, const Bytes& key,
                     const Bytes& macTail) {
    // The key length alone picks the cipher: 24 bytes mean AES-192, anything else is taken as
    // AES-128.
    const Cipher cipher = key.size() == 24 ? Cipher::Aes192 : Cipher::Aes128;
    const Bytes pass1 = send(apdu(cla, ins, p1, 0x00, first));
    // A refusal ends the run and its status is handed back without failing the test, so that tests
    // can also expect one, such as 6A82 for an unknown key version.
    if (statusOf(pass1) != 0x90AF) return statusOf(pass1);
    const Bytes rnd2 = dataOf(pass1);
    EXPECT_EQ(rnd2.size(), 12u);
    const Bytes rnd1 = fromHex("A1A2A3A4A5A6A7A8A9AAABAC");
    // Rnd2 has 12 bytes and the tail 4, which makes one 16-byte block. The tail ties the MAC to
    // the operation: zeros for host authentication, the mode first for lock and unlock.
    Bytes macInput = Sim::concat(rnd2, macTail);
    macInput.resize(16, 0x00);
    Bytes mac1;
    const Bytes full = Crypto::cmac(cipher, key, macInput);
    // The MAC is cut to 8 bytes by taking the odd offsets 1, 3, up to 15 of the full CMAC, not its
    // first half.
    for (size_t i = 1; i < 16; i += 2) mac1.push_back(full[i]);
    const Bytes pass2 = send(apdu(cla, ins, 0x00, 0x00, Sim::concat(mac1, rnd1)));
    if (statusOf(pass2) != 0x90AF) return statusOf(pass2);
    // 8 bytes of the SAM's MAC, 16 of enciphered RndB and 2 of status. RndB's cryptogram therefore
    // starts at offset 8 further down.
    EXPECT_EQ(pass2.size(), 26u);
    auto part = [](const Bytes& b, size_t o) { return Sim::slice(b, o, 5); };
    Bytes kxe;
    // The session vector is one block: bytes 7 to 11 of Rnd1, the same of Rnd2, the XOR of their
    // bytes 0 to 4, and a constant, so 5 + 5 + 5 + 1 = 16. Enciphering it under the host key gives
    // Kxe.
    if (cipher == Cipher::Aes128) {
      Bytes sv =
          Sim::concat(Sim::concat(part(rnd1, 7), part(rnd2, 7)), xorBytes(part(rnd1, 0), part(rnd2, 0)));
      sv.push_back(0x91);
      kxe = Crypto::encryptCbc(cipher, key, zero16, sv);
    } else {
      // A 24-byte key needs more than one block of output, so two vectors are enciphered. The
      // second takes its slices one byte off from the first and ends in another constant, which
      // keeps the two blocks different.
      Bytes sva =
          Sim::concat(Sim::concat(part(rnd1, 7), part(rnd2, 7)), xorBytes(part(rnd1, 0), part(rnd2, 0)));
      Bytes svb =
          Sim::concat(Sim::concat(part(rnd1, 6), part(rnd2, 6)), xorBytes(part(rnd1, 1), part(rnd2, 1)));
      sva.push_back(0x93);
      svb.push_back(0x94);
      const Bytes a = Crypto::encryptCbc(cipher, key, zero16, sva);
      const Bytes b = Crypto::encryptCbc(cipher, key, zero16, svb);
      // 32 bytes are folded into 24: the first half of a, the second half of a XORed with the
      // first half of b, then the second half of b.
      kxe = Sim::concat(Sim::concat(Sim::slice(a, 0, 8), xorBytes(Sim::slice(a, 8, 8), Sim::slice(b, 0, 8))),
                        Sim::slice(b, 8, 8));
    }
    const Cipher sessionCipher = kxe.size() == 24 ? Cipher::Aes192 : Cipher::Aes128;
    // The exchange of RndA and RndB runs under Kxe, not under the host key, so a wrong derivation
    // above shows up here as a wrong RndB and the SAM refuses the third pass.
    const Bytes rndB = Crypto::decryptCbc(sessionCipher, kxe, zero16, Sim::slice(pass2, 8, 16));
    const Bytes rndA = fromHex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
    // The host proves that it read RndB by returning it rotated left by two bytes, after its own
    // RndA. The 32 bytes are two whole blocks and need no padding.
    const Bytes pass3 =
        send(apdu(cla, ins, 0x00, 0x00,
                  Crypto::encryptCbc(sessionCipher, kxe, zero16, Sim::concat(rndA, rotl(rndB, 2)))));
    if (statusOf(pass3) != 0x9000) return statusOf(pass3);
    // The SAM proves itself in turn with RndA rotated by two. A mismatch fails the test, though
    // the status returned is still 9000.
    EXPECT_EQ(Crypto::decryptCbc(sessionCipher, kxe, zero16, dataOf(pass3)), rotl(rndA, 2));
    return 0x9000;
  }

  // Returns the final status of the run, 9000 when both sides agree, so callers compare it with
  // the success or the refusal they expect. Version 0 is what entries carry unless a test gives
  // them another.
  uint16_t authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer = 0, uint8_t cla = 0x80) {
    return threePass(cla, 0xA4, 0x00, {keyNo, keyVer, 0x00}, key, {0x00, 0x00, 0x00, 0x00});
  }
  // The tests use mode 0 to unlock, 1 to lock and 3 to activate. The mode goes out as P1 and again
  // inside the MAC input, so the two must agree. Activation sends three further bytes after the
  // key number and version.
  uint16_t lockUnlock(uint8_t mode, const Bytes& key, uint8_t keyNo, uint8_t keyVer = 0) {
    Bytes first{keyNo, keyVer};
    if (mode == 3) first.insert(first.end(), {0x00, 0x00, 0x00});
    return threePass(0x80, 0x10, mode, first, key, {mode, 0x00, 0x00, 0x00});
  }

  // ChangeKeyEntry data in the plain AV2 form: keys, DF AID, DF key, CEK, KUC, SET (low byte
  // first), versions, ExtSET.
  static Bytes entryData(const Bytes& keyA, uint16_t set, uint8_t extSet, uint8_t keyNoCek = 0) {
    // The key area is filled to 48 bytes, room for several versions, and 13 bytes of settings
    // follow, 61 in all. FF in the counter field ties the entry to no usage counter.
    Bytes data = keyA;
    data.resize(48, 0x00);
    data.insert(data.end(), {0x00, 0x00, 0x00, 0x00, keyNoCek, 0x00, 0xFF, uint8_t(set), uint8_t(set >> 8),
                             0x00, 0x00, 0x00, extSet});
    return data;
  }

  // Starts as a factory AV3, not yet activated. Tests either activate it through lockUnlock(3) or
  // call personalise(), after which host authentication works directly.
  MifareSam sam{MifareSam::Generation::AV3};
  MifareSam* target = &sam;
};

TEST(SimSamKeyEntry, WithKeysFillsFromKeyAOnAndSetsTypeClassVersionsAndSetBits) {
  const SamKeyEntry entry = SamKeyEntry::withKeys(Sim::SamKeyType::Aes192, Sim::SamKeyClass::OfflineCrypto,
                                                  Bytes(24, 0x41), {3, 4, 0}, SamKeyEntry::SetKeepIv);
  // A single 24-byte key takes the first position and the rest of the 48 bytes stays zero. So
  // version 3 finds the key and version 4 the zero key in the second position.
  EXPECT_EQ(entry.keys, Sim::concat(Bytes(24, 0x41), Bytes(24, 0x00)));
  EXPECT_EQ(entry.type(), Sim::SamKeyType::Aes192);
  EXPECT_EQ(entry.keyClass(), Sim::SamKeyClass::OfflineCrypto);
  EXPECT_EQ(entry.keyOfVersion(3), Bytes(24, 0x41));
  EXPECT_EQ(entry.keyOfVersion(4), Bytes(24, 0x00));
  EXPECT_TRUE(entry.hasSetBit(SamKeyEntry::SetKeepIv));
  EXPECT_FALSE(entry.hasSetBit(SamKeyEntry::SetLockUnlockKey));
  // 49 bytes are one more than the key area holds, and must be refused, not cut.
  EXPECT_THROW(SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, Bytes(49, 0x00)),
               std::invalid_argument);
}

TEST(SimKeyDiversification, An10922PublishedVector) {
  const nlohmann::json& v = TestSupport::vectors().at("an10922_diversification");
  const Bytes master = fromHex(v.at("master_key"));
  const Bytes input = Sim::concat(Sim::concat(fromHex(v.at("uid")), fromHex(v.at("aid"))),
                                  fromHex(v.at("system_identifier")));
  // Checks that the parts were joined in the published order before the result is compared, so
  // that a mistake in the vectors file is told apart from one in the algorithm.
  ASSERT_EQ(input, fromHex(v.at("diversification_input_m")));
  EXPECT_EQ(Sim::KeyDiversification::an10922(Cipher::Aes128, master, input),
            fromHex(v.at("diversified_key")));
  // K2 is the CMAC subkey for a padded last block. Checking it alone separates a subkey error from
  // an error in the rest of the derivation.
  EXPECT_EQ(Sim::KeyDiversification::cmacSubkey2(Cipher::Aes128, master), fromHex(v.at("cmac_subkey_k2")));
}

TEST(SimKeyDiversification, OtherKeyTypesAndShortInputs) {
  // Expected values from an independent Python implementation of AN10922 (subkeys by doubling).
  struct Case {
    Cipher cipher;
    const char* key;
    const char* input;
    const char* expected;
  } cases[] = {
      {Cipher::Aes128, "00112233445566778899AABBCCDDEEFF", "8804112233445566",
       "95803228E1C2A264ED60B696B8DF7DF8"},
      {Cipher::Aes192, "00112233445566778899AABBCCDDEEFF0102030405060708",
       "04782E21801D803042F54E585020416275", "CE39C8E1CD82D9A7BEDBE9D74AF59B23176755EE7586E12C"},
      {Cipher::TwoKeyTdes, "00112233445566778899AABBCCDDEEFF", "04782E21801D80",
       "79B959403FE27B5885129ABFE1E59A05"},
      {Cipher::ThreeKeyTdes, "00112233445566778899AABBCCDDEEFF0102030405060708", "04782E21801D80",
       "31E533DCE0350DB8728F4EB3243CF7E38159539496F3764B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sim::toHex(Sim::KeyDiversification::an10922(c.cipher, fromHex(c.key), fromHex(c.input))),
              c.expected)
        << c.input;
  }
  // AN10922 takes 1 to 31 bytes of input, since a constant byte is put before them and two AES
  // blocks hold 32. Inputs of 32 and of 0 bytes lie just outside on either side.
  EXPECT_THROW(Sim::KeyDiversification::an10922(Cipher::Aes128, fromHex(cases[0].key), Bytes(32, 1)),
               std::invalid_argument);
  EXPECT_THROW(Sim::KeyDiversification::an10922(Cipher::Aes128, fromHex(cases[0].key), {}),
               std::invalid_argument);
}

TEST_F(SamFixture, AtrsAreTheTwoTheReaderRecognises) {
  // 12 interface bytes, 15 characters and a check byte make 28. The check byte is the XOR of the
  // bytes after the first, so a change to any of them needs a new last byte: AV2 ends in 3B, AV3
  // in 11.
  EXPECT_EQ(
      MifareSam::AtrAv2,
      fromHex("3BDF18FF81F1FE43003F0383" +
              Sim::toHex(Bytes{'M', 'I', 'F', 'A', 'R', 'E', ' ', 'P', 'l', 'u', 's', ' ', 'S', 'A', 'M'}) +
              "3B"));
  EXPECT_EQ(
      MifareSam::AtrAv3,
      fromHex("3BDF18FF81F1FE43003F0783" +
              Sim::toHex(Bytes{'M', 'I', 'F', 'A', 'R', 'E', ' ', 'S', 'A', 'M', ' ', 'A', 'V', '3', '0'}) +
              "11"));
  EXPECT_EQ(MifareSam::AtrAv2.size(), 28u);
  EXPECT_EQ(MifareSam(MifareSam::Generation::AV2).atr(), MifareSam::AtrAv2);
  EXPECT_EQ(sam.atr(), MifareSam::AtrAv3);
}

TEST_F(SamFixture, VersionCarriesIdentityAndMode) {
  const Bytes version = send(fromHex("8060000000"));
  ASSERT_EQ(statusOf(version), 0x9000);
  ASSERT_EQ(version.size(), 33u);
  // The UID in the version answer is the model's own, so a loaded or changed identity must show up
  // at this place too.
  EXPECT_EQ(Sim::slice(version, 14, 7), sam.uid());
  EXPECT_EQ(version[30], 0xA3);
  MifareSam av2(MifareSam::Generation::AV2);
  EXPECT_EQ((*av2.exchange(fromHex("8060000000")).frame)[30], 0xA1);  // factory AV2: AV1 mode
}

TEST_F(SamFixture, ClassAndInstructionErrors) {
  // Class, instruction and length are refused with different codes. Entry 0x80 (128) and counter
  // 0x10 (16) are the first numbers past the 128 key entries and 16 usage counters, and have codes
  // of their own.
  EXPECT_EQ(status(fromHex("0060000000")), 0x6E00);
  EXPECT_EQ(status(fromHex("80EE000000")), 0x6D00);
  EXPECT_EQ(status(fromHex("8060")), 0x6700);
  EXPECT_EQ(status(fromHex("8064800000")), 0x6502);
  EXPECT_EQ(status(fromHex("806C100000")), 0x6503);
  // Queued bytes are what the SAM's random source hands out next, which makes the challenge below
  // predictable.
  sam.random().queue(fromHex("0A0B0C0D"));
  EXPECT_EQ(Sim::toHex(send(fromHex("8084000004"))),
            "0A0B0C0D"
            "9000");
  // An AV3 that is not activated takes only the commands that identify and activate it.
  EXPECT_EQ(status(apdu(0x80, 0xA4, 0, 0, {0, 0, 0})), 0x6986);
}

TEST_F(SamFixture, Av3ActivationThenHostAuthenticationWithRightAndWrongKey) {
  // A factory AV3 refuses host authentication with 6986, so activation with the zero master key in
  // entry 0 has to come first.
  ASSERT_EQ(lockUnlock(3, zero16, 0), 0x9000);
  EXPECT_TRUE(sam.activated());
  EXPECT_EQ(lockUnlock(3, zero16, 0), 0x6986);  // activated once only
  EXPECT_EQ(authenticateHost(zero16, 0), 0x9000);
  EXPECT_EQ(authenticateHost(hostKey, 0), 0x6982);  // the SAM finds the host's MAC wrong
  // Entry 0 holds no key of version 5, so the run ends at the first pass, before any MAC is
  // compared.
  EXPECT_EQ(authenticateHost(zero16, 0, 5), 0x6A82);
}

TEST_F(SamFixture, SessionKeyOfTheSamMatchesIndependentDerivation) {
  // Kxe values from an independent Python computation with Rnd1 A1..AC and Rnd2 B1..BC.
  struct Case {
    const char* key;
    Sim::SamKeyType type;
    const char* kxe;
  } cases[] = {
      {"000102030405060708090A0B0C0D0E0F", Sim::SamKeyType::Aes128, "0EC844C9F1929C49B1E6FDC480D8D056"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", Sim::SamKeyType::Aes192,
       "067CC92A6DAB7D4D92D64CD2FDAAC4CCD52340D648FA6D5D"},
  };
  for (const Case& c : cases) {
    // The passes are sent by hand here because the expected Kxe holds just for this Rnd1 and Rnd2,
    // while threePass takes whatever Rnd2 the SAM draws.
    MifareSam fresh(MifareSam::Generation::AV3);
    fresh.personalise({{1, SamKeyEntry::withKeys(c.type, Sim::SamKeyClass::Host, fromHex(c.key))}}, "");
    const Bytes rndB = fromHex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
    // The order matters: the SAM draws the 12 bytes of Rnd2 for the first pass and the 16 of RndB
    // for the second.
    fresh.random().queue(Sim::concat(fromHex("B1B2B3B4B5B6B7B8B9BABBBC"), rndB));
    ASSERT_EQ(statusOf(*fresh.exchange(apdu(0x80, 0xA4, 0, 0, {1, 0, 0})).frame), 0x90AF);
    Bytes macInput = fromHex("B1B2B3B4B5B6B7B8B9BABBBC00000000");
    const Cipher cipher = fromHex(c.key).size() == 24 ? Cipher::Aes192 : Cipher::Aes128;
    const Bytes full = Crypto::cmac(cipher, fromHex(c.key), macInput);
    Bytes mac1;
    for (size_t i = 1; i < 16; i += 2) mac1.push_back(full[i]);
    const Bytes pass2 =
        *fresh.exchange(apdu(0x80, 0xA4, 0, 0, Sim::concat(mac1, fromHex("A1A2A3A4A5A6A7A8A9AAABAC")))).frame;
    ASSERT_EQ(statusOf(pass2), 0x90AF);
    // The SAM does not give out Kxe, so the known value is tried on its cryptogram: RndB appears
    // if both sides derived the same key.
    EXPECT_EQ(Crypto::decryptCbc(cipher, fromHex(c.kxe), zero16, Sim::slice(pass2, 8, 16)), rndB) << c.key;
  }
}

TEST_F(SamFixture, LockedSamWaitsForUnlockAfterEachPowerOn) {
  // The three entries share one key value and differ in their number and the lock/unlock bit. A
  // refusal of entry 3 below must therefore come from the missing bit and not from a wrong key.
  SamKeyEntry master = SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey);
  SamKeyEntry unlockKey = SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey,
                                                {0, 0, 0}, SamKeyEntry::SetLockUnlockKey);
  SamKeyEntry plainHost = SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey);
  sam.personalise({{0, master}, {2, unlockKey}, {3, plainHost}}, "TMPL-001");
  ASSERT_TRUE(sam.locked());
  // A MAC command without a session key tells the states apart: 6985 while the SAM is locked, 6986
  // once it is open but has no key to use.
  const Bytes getMac = apdu(0x80, 0x7C, 0, 0, {0x01});
  EXPECT_EQ(status(getMac), 0x6985);
  EXPECT_EQ(status(fromHex("8060000000")), 0x9000);  // identification still works
  EXPECT_EQ(lockUnlock(0, zero16, 2), 0x6982);       // wrong key
  EXPECT_EQ(lockUnlock(0, hostKey, 3), 0x6985);      // not a lock/unlock key
  EXPECT_EQ(lockUnlock(0, hostKey, 2), 0x9000);
  EXPECT_EQ(status(getMac), 0x6986);  // unlocked; no key is active for a MAC yet
  // Unlocking does not outlast a power cycle: the same command is back to 6985 afterwards.
  sam.place();                        // power cycle
  EXPECT_EQ(status(getMac), 0x6985);
  EXPECT_EQ(authenticateHost(hostKey, 3), 0x9000);  // host authentication unlocks as well
  EXPECT_EQ(status(getMac), 0x6986);
  // Locking again (master key) closes the SAM at once.
  EXPECT_EQ(lockUnlock(1, hostKey, 0), 0x9000);
  EXPECT_EQ(status(getMac), 0x6985);
  EXPECT_EQ(lockUnlock(3, hostKey, 0), 0x6986);  // already active
}

TEST_F(SamFixture, KeyEntryChangesNeedTheChangeKeyAndKeepTheirByteForms) {
  ASSERT_EQ(lockUnlock(3, zero16, 0), 0x9000);
  // 0x2420 is stored low byte first, so it reads back below as 20 24, followed by the ExtSET byte
  // 01.
  const Bytes data = entryData(hostKey, 0x2420, 0x01, 0x00);
  EXPECT_EQ(status(apdu(0x80, 0xC1, 5, 0xFF, data, false)), 0x6982);  // no host authentication
  ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);
  // 60 bytes is the AV1 form without ExtSET. Once activated, the SAM wants 61 and refuses the
  // shorter one by its length.
  EXPECT_EQ(status(apdu(0x80, 0xC1, 5, 0xFF, Bytes(60, 0), false)), 0x6700);
  ASSERT_EQ(status(apdu(0x80, 0xC1, 5, 0xFF, data, false)), 0x9000);
  const Bytes entry = send(fromHex("8064050000"));
  EXPECT_EQ(Sim::toHex(entry),
            "000000000000000000FF2024"
            "01"
            "9000");
  // Type and lock/unlock bit are read from the store as well, which shows that the SET bytes were
  // understood and not merely echoed.
  EXPECT_EQ(sam.keyStore().entry(5).type(), Sim::SamKeyType::Aes128);
  EXPECT_TRUE(sam.keyStore().entry(5).hasSetBit(SamKeyEntry::SetLockUnlockKey));
  // Channel 1 has no authentication of its own.
  EXPECT_EQ(status(apdu(0x81, 0xC1, 5, 0xFF, data, false)), 0x6982);
  // KUC entries: limit low byte first, and the change key of the counter.
  EXPECT_EQ(Sim::toHex(send(fromHex("806C0C0000"))),
            "FFFFFFFF000000000000"
            "9000");
  // Six bytes: the limit in four, then the change key's number and version. The read below shows
  // the new limit and a count still at zero.
  ASSERT_EQ(status(apdu(0x80, 0xCC, 12, 0x80, fromHex("544D504C0000"), false)), 0x9000);
  EXPECT_EQ(Sim::toHex(send(fromHex("806C0C0000"))),
            "544D504C000000000000"
            "9000");
}

TEST_F(SamFixture, Av2LeavesAv1ModeThroughEncipheredMasterChangeAndActivation) {
  MifareSam av2(MifareSam::Generation::AV2);
  // From here the helpers speak to the local AV2; the fixture's AV3 plays no part in this test.
  target = &av2;
  // AV1-mode host authentication with the factory DES key (zero), written from the protocol.
  const Bytes rndA = fromHex("1122334455667788");
  const Bytes zero8(8, 0);
  EXPECT_EQ(status(apdu(0x80, 0xA4, 0, 0, {0, 0, 0})), 0x6700);  // the AV2 first pass is not understood yet
  // In AV1 mode the first part is just key number and version. The third byte of the later
  // protocol is what made the line above fail with a length error.
  const Bytes pass1 = send(apdu(0x80, 0xA4, 0, 0, {0, 0}));
  ASSERT_EQ(statusOf(pass1), 0x90AF);
  // The block is 8 bytes here, so RndB is too. The zero key has two equal halves, which makes
  // two-key triple DES act as single DES.
  const Bytes rndB = Crypto::decryptCbc(Cipher::TwoKeyTdes, zero16, zero8, dataOf(pass1));
  const Bytes pass2 =
      send(apdu(0x80, 0xA4, 0, 0,
                Crypto::encryptCbc(Cipher::TwoKeyTdes, zero16, zero8, Sim::concat(rndA, rotl(rndB, 1)))));
  ASSERT_EQ(statusOf(pass2), 0x9000);
  EXPECT_EQ(Crypto::decryptCbc(Cipher::TwoKeyTdes, zero16, zero8, dataOf(pass2)), rotl(rndA, 1));
  // The session key is the first 4 bytes of RndA and the first 4 of RndB. Repeating these 8 bytes
  // gives single DES in the form of a 16-byte triple DES key.
  const Bytes half = Sim::concat(Sim::slice(rndA, 0, 4), Sim::slice(rndB, 0, 4));
  const Bytes session = Sim::concat(half, half);
  // Entry 0 becomes an AES host key: 60 plain bytes, CRC16 (low byte first), two zeros, 3DES.
  Bytes plain = entryData(hostKey, 0x0020, 0x00);
  plain.pop_back();  // no ExtSET in AV1 mode
  // The CRC is taken over the 60 bytes before padding. With its 2 bytes and two zeros the plain
  // text is 64 bytes, eight whole DES blocks.
  const Bytes crc = Crypto::crcA(plain);
  plain.insert(plain.end(), {crc[0], crc[1], 0x00, 0x00});
  // The garbage has the right length, so it is its content that is refused. The host's session
  // survives this, as the proper cryptogram is accepted next without a new authentication.
  EXPECT_EQ(status(apdu(0x80, 0xC1, 0, 0xFF, Bytes(64, 0), false)), 0x6982);  // garbage cryptogram
  ASSERT_EQ(
      status(apdu(0x80, 0xC1, 0, 0xFF, Crypto::encryptCbc(Cipher::TwoKeyTdes, session, zero8, plain), false)),
      0x9000);
  EXPECT_EQ(Sim::toHex(send(fromHex("8064000000"))),
            "000000000000000000FF2000"
            "9000");  // 12 bytes in AV1 mode
  // Activation with the new master key switches to AV2 mode; the AV2 protocol works then.
  ASSERT_EQ(lockUnlock(3, hostKey, 0), 0x9000);
  // Activation changes the mode, and the version byte follows it from A1 to A2.
  EXPECT_EQ(av2.mode(), MifareSam::Mode::AV2);
  EXPECT_EQ(send(fromHex("8060000000"))[30], 0xA2);
  EXPECT_EQ(authenticateHost(hostKey, 0), 0x9000);
  EXPECT_EQ(send(fromHex("8064000000")).size(), 15u);  // ExtSET now included
  EXPECT_EQ(lockUnlock(3, hostKey, 0), 0x6986);
}

// The card's side of a DESFire authentication, from the published protocols, for checking
// the SAM at byte level.
struct CardSide {
  Sim::SamKeyType type;
  Cipher cipher;
  Bytes key;
  // The card's random number: 8 bytes for two-key triple DES, 16 for three-key triple DES and AES
  // in the cases below.
  Bytes rndB;
  Bytes encRndB;
  // The last cipher block the card sent. ISO and AES authentication go on from it, so the reader's
  // token decrypts correctly with this as IV and not with zero.
  Bytes lastIv;

  // Must run before answer(), which needs the IV left here. Calling it again gives the same
  // cryptogram, since RndB is fixed and the IV starts at zero.
  Bytes challenge() {
    const size_t block = Crypto::blockSize(cipher);
    encRndB = Crypto::encryptCbc(cipher, key, Bytes(block, 0), rndB);
    lastIv = Sim::slice(encRndB, encRndB.size() - block, block);
    return encRndB;
  }

  // Checks the reader's token and returns the card's final cryptogram, or nothing.
  std::optional<Bytes> answer(const Bytes& token) {
    const size_t block = Crypto::blockSize(cipher);
    const Bytes zero(block, 0);
    if (type == Sim::SamKeyType::DesfireNative) {
      // Native: the reader sent D(RndA), D(D(RndA) ^ RndB') in send mode.
      const Bytes d1 = Sim::slice(token, 0, 8);
      // The reader used DES decryption to send, so the card enciphers to undo it: E(D(RndA)) is
      // RndA.
      const Bytes rndA = Crypto::encryptCbc(cipher, key, zero, d1);
      // The second block was XORed with the first cipher block before the decryption, so d1 is
      // XORed out afterwards to leave the rotated RndB.
      const Bytes rndBRotated = xorBytes(Crypto::encryptCbc(cipher, key, zero, Sim::slice(token, 8, 8)), d1);
      if (rndBRotated != rotl(rndB, 1)) return std::nullopt;
      return Crypto::encryptCbc(cipher, key, zero, rotl(rndA, 1));
    }
    const Bytes plain = Crypto::decryptCbc(cipher, key, lastIv, token);
    const size_t n = rndB.size();
    // RndA and RndB have the same length n, so the second n bytes of the token must be RndB
    // rotated by one byte. If not, the SAM holds another key and no answer is given.
    if (Sim::slice(plain, n, n) != rotl(rndB, 1)) return std::nullopt;
    // The chain continues once more: the last block of the token is the IV for the card's closing
    // cryptogram.
    return Crypto::encryptCbc(cipher, key, Sim::slice(token, token.size() - block, block),
                              rotl(Sim::slice(plain, 0, n), 1));
  }
};

TEST_F(SamFixture, PiccAuthenticationAgreesWithTheCardForEveryKeyKind) {
  const Bytes key16 = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes key24 = fromHex("00112233445566778899AABBCCDDEEFF0102030405060708");
  const Bytes divInput = fromHex("8804112233445566");
  struct Case {
    const char* name;
    Sim::SamKeyType type;
    Cipher cipher;
    Bytes samKey;
    // P1 of the command. Bit 0 says that diversification input follows the card's challenge; 0x09
    // adds the bit that selects AN10922.
    uint8_t mode;
    Bytes cardKey;  // diversified independently where the mode asks for it
  } cases[] = {
      {"native DES", Sim::SamKeyType::DesfireNative, Cipher::TwoKeyTdes, Bytes(16, 0x5A), 0x00,
       Bytes(16, 0x5A)},
      {"native 2K3DES", Sim::SamKeyType::DesfireNative, Cipher::TwoKeyTdes, key16, 0x00, key16},
      {"ISO 2K3DES", Sim::SamKeyType::TdesIsoCrc32, Cipher::TwoKeyTdes, key16, 0x00, key16},
      {"ISO 3K3DES", Sim::SamKeyType::Tdes3Iso, Cipher::ThreeKeyTdes, key24, 0x00, key24},
      {"AES", Sim::SamKeyType::Aes128, Cipher::Aes128, key16, 0x00, key16},
      {"AES diversified", Sim::SamKeyType::Aes128, Cipher::Aes128, key16, 0x09,
       fromHex("95803228E1C2A264ED60B696B8DF7DF8")},
      {"2K3DES diversified", Sim::SamKeyType::TdesIsoCrc32, Cipher::TwoKeyTdes, key16, 0x09,
       Sim::KeyDiversification::an10922(Cipher::TwoKeyTdes, key16, divInput)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each kind of key gets its own SAM, so no session or entry of the case before can make this
    // one pass.
    MifareSam fresh(MifareSam::Generation::AV3);
    fresh.personalise({{20, SamKeyEntry::withKeys(c.type, Sim::SamKeyClass::Picc, c.samKey)}}, "");
    target = &fresh;
    ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);  // unlocks the personalised SAM
    CardSide card{c.type,
                  c.cipher,
                  c.cardKey,
                  c.cipher == Cipher::TwoKeyTdes ? fromHex("0102030405060708")
                                                 : fromHex("0102030405060708090A0B0C0D0E0F10"),
                  {},
                  {}};
    Bytes part1 = Sim::concat(Bytes{20, 0x00}, card.challenge());
    // The input is sent with the first part, because the SAM needs the diversified key already to
    // read the card's challenge.
    if (c.mode & 0x01) part1 = Sim::concat(part1, divInput);
    const Bytes token = send(apdu(0x80, 0x0A, c.mode, 0x00, part1));
    ASSERT_EQ(statusOf(token), 0x90AF);
    const std::optional<Bytes> final = card.answer(dataOf(token));
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(status(apdu(0x80, 0x0A, 0x00, 0x00, *final)), 0x9000);
    // A second run whose final cryptogram is broken fails and leaves no session.
    const Bytes again = send(
        apdu(0x80, 0x0A, c.mode, 0x00, Sim::concat(Bytes{20, 0x00}, Sim::slice(part1, 2, part1.size() - 2))));
    ASSERT_EQ(statusOf(again), 0x90AF);
    // The zeros have the right length but do not decipher to the rotated RndA, hence 901E and not
    // a length error.
    EXPECT_EQ(status(apdu(0x80, 0x0A, 0x00, 0x00, Bytes(final->size(), 0x00))), 0x901E);
    // The first run's session is gone too: a MAC finds no key, so a failed authentication does not
    // fall back to the earlier one.
    EXPECT_EQ(status(apdu(0x80, 0x7C, 0x00, 0x00, {0x01})), 0x6986);
    // The SAM of this round is destroyed at the end of the loop body, so the pointer goes back to
    // the fixture's.
    target = &sam;
  }
}

TEST_F(SamFixture, AHalfDoneCardAuthenticationWaitsForItsSecondPartUntilEnded) {
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
  // The last argument leaves the SAM unlocked, so the card authentication below can start with no
  // host authentication before it.
  sam.personalise({{20, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, key)}}, "",
                  false);
  // The card is taken by reference, since challenge() stores the IV that answer() needs later.
  const auto firstPart = [&](CardSide& card) {
    return apdu(0x80, 0x0A, 0x00, 0x00, Sim::concat(Bytes{20, 0x00}, card.challenge()));
  };
  // Three ways out of the waiting state. Each returns a status so the loop can treat them alike;
  // the power cycle has none of its own and reports 9000.
  const std::pair<const char*, std::function<uint16_t()>> endings[] = {
      {"KillAuthentication of all", [&] { return status(fromHex("80CA0000")); }},
      {"KillAuthentication of the card's", [&] { return status(fromHex("80CA0100")); }},
      {"power-off", [&] {
         sam.remove();
         sam.place();
         return uint16_t(0x9000);
       }},
  };
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    CardSide card{Sim::SamKeyType::Aes128, Cipher::Aes128, key, fromHex("0102030405060708090A0B0C0D0E0F10"),
                  {}, {}};
    ASSERT_EQ(status(firstPart(card)), 0x90AF);
    // Other commands are refused, and a new first part is taken as a second part of the wrong
    // length; the authentication keeps waiting through all of them.
    EXPECT_EQ(status(fromHex("8060000000")), 0x6883);
    EXPECT_EQ(status(apdu(0x80, 0x7C, 0x00, 0x00, {0x01})), 0x6883);
    // The repeated first part carries 18 bytes, key number, version and a 16-byte challenge, where
    // the second part of an AES authentication is 16 bytes.
    EXPECT_EQ(status(firstPart(card)), 0x6700);
    EXPECT_EQ(status(fromHex("8060000000")), 0x6883);
    ASSERT_EQ(end(), 0x9000);
    // Ended: other commands are taken and a whole authentication runs again.
    EXPECT_EQ(status(fromHex("8060000000")), 0x9000);
    const Bytes token = send(firstPart(card));
    ASSERT_EQ(statusOf(token), 0x90AF);
    const std::optional<Bytes> final = card.answer(dataOf(token));
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(status(apdu(0x80, 0x0A, 0x00, 0x00, *final)), 0x9000);
  }
}

TEST_F(SamFixture, Ev2FirstAuthenticationReplaysThePublishedTrace) {
  const nlohmann::json& v = TestSupport::vectors().at("desfire_ev2_first_auth_and_mac");
  sam.personalise(
      {{20, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, fromHex(v.at("key")))}},
      "");
  ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);
  // Queued after the host authentication on purpose: that draws random numbers as well and would
  // use up the trace's RndA.
  sam.random().queue(fromHex(v.at("rnd_a")));
  // P1 0x80 asks for the EV2 first authentication, in place of the 0x00 used for the older kinds.
  const Bytes token =
      send(apdu(0x80, 0x0A, 0x80, 0x00, Sim::concat(Bytes{20, 0x00}, fromHex(v.at("picc_encrypted_rnd_b")))));
  ASSERT_EQ(statusOf(token), 0x90AF);
  EXPECT_EQ(Sim::toHex(dataOf(token)), v.at("pcd_encrypted_rnd_a_rnd_b_rotated").get<std::string>());
  const Bytes final = send(apdu(0x80, 0x0A, 0x00, 0x00, fromHex(v.at("picc_encrypted_answer"))));
  ASSERT_EQ(statusOf(final), 0x9000);
  // The card's plain answer is a 4-byte transaction identifier, 16 bytes of rotated RndA and 12 of
  // capabilities. The SAM passes on the last part, from offset 20.
  EXPECT_EQ(dataOf(final), Sim::slice(fromHex(v.at("picc_answer_plain")), 20, 12));  // PDcap2, PCDcap2
  // The session MAC key then MACs the following command as the trace shows.
  const Bytes mac = send(apdu(0x80, 0x7C, 0x00, 0x08, fromHex(v.at("command_mac_input"))));
  EXPECT_EQ(Sim::toHex(dataOf(mac)), v.at("command_mac_truncated").get<std::string>());
  // EV2 first authentication is an AV3 command.
  MifareSam av2(MifareSam::Generation::AV2);
  av2.personalise({{20, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, zero16)}}, "");
  target = &av2;
  ASSERT_EQ(authenticateHost(zero16, 0), 0x6985);  // the AV2's factory master key is a DES key
}

// An EV1 AES session through the SAM, with RndA A0..AF and RndB B0..BF.
const Bytes aesCardKey = fromHex("00112233445566778899AABBCCDDEEFF");
// The EV1 rule for AES: bytes 0 to 3 of RndA, 0 to 3 of RndB, 12 to 15 of RndA, 12 to 15 of RndB.
// With the fixed random numbers below the session key is known in advance.
const Bytes aesSessionKey = fromHex("A0A1A2A3B0B1B2B3ACADAEAFBCBDBEBF");

// Plays both reader and card to leave the SAM with the session key above. The entry must hold
// aesCardKey as version 0, and the SAM must already be unlocked. False means that one side did not
// accept the other.
bool openAesSession(MifareSam& sam, uint8_t entry) {
  // The SAM draws its RndA next, so the bytes must be queued just before the first part.
  sam.random().queue(fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));
  CardSide card{Sim::SamKeyType::Aes128,
                Cipher::Aes128,
                aesCardKey,
                fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"),
                {},
                {}};
  const Bytes token =
      *sam.exchange(apdu(0x80, 0x0A, 0x00, 0x00, Sim::concat(Bytes{entry, 0x00}, card.challenge()))).frame;
  const std::optional<Bytes> final = card.answer(dataOf(token));
  return final && statusOf(*sam.exchange(apdu(0x80, 0x0A, 0x00, 0x00, *final)).frame) == 0x9000;
}

TEST_F(SamFixture, Ev1SessionChainsTheIvThroughMacsAndCiphers) {
  sam.personalise({{20, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, aesCardKey)}},
                  "");
  ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);
  ASSERT_TRUE(openAesSession(sam, 20));
  const Bytes session = aesSessionKey;
  // 300 bytes in two frames: the MAC of the whole, 8 bytes, from a zero IV.
  const Bytes message(300, 0x3C);
  // P1 AF announces more data, and the SAM answers 90AF without a MAC. 255 bytes is the most a
  // short APDU carries, so the other 45 follow in the closing frame.
  EXPECT_EQ(status(apdu(0x80, 0x7C, 0xAF, 0x00, Sim::slice(message, 0, 255), false)), 0x90AF);
  const Bytes mac = send(apdu(0x80, 0x7C, 0x00, 0x00, Sim::slice(message, 255, 45)));
  // The SAM returns the first 8 bytes, but all 16 are kept here because the full CMAC is the
  // session's next IV.
  const Bytes fullMac = Crypto::cmac(Cipher::Aes128, session, message);
  EXPECT_EQ(dataOf(mac), Sim::slice(fullMac, 0, 8));
  // Encipherment goes on from the MAC as IV: data, CRC32 over it, zero padding.
  const Bytes value = fromHex("10270000");
  // 4 bytes of value, 4 of CRC and 8 zeros fill one AES block.
  const Bytes expected =
      Crypto::encryptCbc(Cipher::Aes128, session, fullMac,
                         Sim::concat(Sim::concat(value, Crypto::crc32Desfire(value)), Bytes(8, 0)));
  const Bytes cipherText = send(apdu(0x80, 0xED, 0x00, 0x00, value));
  EXPECT_EQ(dataOf(cipherText), expected);
  // The card's enciphered answer: data, CRC32 over data and status 00, padding.
  const Bytes answerPlain =
      Sim::concat(Sim::concat(value, Crypto::crc32Desfire(Sim::concat(value, Bytes{0x00}))), Bytes(8, 0));
  // The IV is now the last cipher block of the SAM's own output. Since that was a single block,
  // its first 16 bytes are the right ones.
  const Bytes cardCipher =
      Crypto::encryptCbc(Cipher::Aes128, session, Sim::slice(expected, 0, 16), answerPlain);
  // The length 04 00 00, low byte first, says how many plain bytes to hand out. The SAM checks the
  // CRC and leaves it and the padding off.
  EXPECT_EQ(Sim::toHex(send(apdu(0x80, 0xDD, 0x00, 0x00, Sim::concat(fromHex("040000"), cardCipher)))),
            "10270000"
            "9000");
  // A frame of another command in the middle of a chain is refused and ends the chain.
  EXPECT_EQ(status(apdu(0x80, 0x7C, 0xAF, 0x00, {0x01}, false)), 0x90AF);
  EXPECT_EQ(status(fromHex("8060000000")), 0x6883);
}

TEST_F(SamFixture, OfflineKeyIsDiversifiedAndCiphersWholeBlocks) {
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes uid = fromHex("04112233445566");
  // Both entries hold the same key and differ in class, so the refusal of entry 31 comes from its
  // class.
  sam.personalise({{30, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, key)},
                   {31, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, key)}},
                  "");
  ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);
  EXPECT_EQ(status(apdu(0x80, 0x01, 0x01, 0x00, Sim::concat(Bytes{31, 0}, uid), false)),
            0x6985);                                                // not an offline key
  EXPECT_EQ(status(apdu(0x80, 0x0E, 0x00, 0x00, zero16)), 0x6986);  // nothing active
  ASSERT_EQ(status(apdu(0x80, 0x01, 0x01, 0x00, Sim::concat(Bytes{30, 0}, uid), false)), 0x9000);
  // P1 01 made the SAM derive this key from the UID. The stored key itself would give other cipher
  // text.
  const Bytes divKey = Sim::KeyDiversification::an10922(Cipher::Aes128, key, uid);
  const Bytes plain = fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  const Bytes expected = Crypto::encryptCbc(Cipher::Aes128, divKey, zero16, plain);
  EXPECT_EQ(dataOf(send(apdu(0x80, 0x0E, 0x00, 0x00, plain))), expected);
  EXPECT_EQ(dataOf(send(apdu(0x80, 0x0E, 0x00, 0x00, plain))), expected);  // no "keep IV": zero IV each time
  EXPECT_EQ(dataOf(send(apdu(0x80, 0x0D, 0x00, 0x00, expected))), plain);
  // 17 bytes are not a whole number of AES blocks. The SAM adds no padding for offline keys and
  // refuses the length.
  EXPECT_EQ(status(apdu(0x80, 0x0E, 0x00, 0x00, Bytes(17, 0))), 0x6700);
  // A loaded IV serves the next operation.
  ASSERT_EQ(status(apdu(0x80, 0x71, 0x00, 0x00, Bytes(16, 0x11), false)), 0x9000);
  EXPECT_EQ(dataOf(send(apdu(0x80, 0x0E, 0x00, 0x00, plain))),
            Crypto::encryptCbc(Cipher::Aes128, divKey, Bytes(16, 0x11), plain));
  // The full 16-byte CMAC under the offline key (P2 16).
  EXPECT_EQ(dataOf(send(apdu(0x80, 0x7C, 0x00, 0x10, plain))), Crypto::cmac(Cipher::Aes128, divKey, plain));
}

TEST_F(SamFixture, FactoryAndPersonalisedStatesSurviveJson) {
  const Sim::Json factory = sam.saveState();
  // Starts out as the other generation, so that equality below proves the loaded state replaces
  // it, ATR included.
  MifareSam copy(MifareSam::Generation::AV2);
  copy.loadState(factory);
  EXPECT_EQ(copy.saveState(), factory);
  EXPECT_EQ(copy.atr(), MifareSam::AtrAv3);

  sam.personalise({{0, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey)}},
                  "TMPL-001");
  TestSupport::TempDir dir;
  Sim::saveJsonFile(dir.path() / "sam.json", sam.saveState());
  MifareSam loaded;
  loaded.loadState(Sim::loadJsonFile(dir.path() / "sam.json"));
  // Comparing the whole state after a trip through a file catches a field that is saved but not
  // read back.
  EXPECT_EQ(loaded.saveState(), sam.saveState());
  EXPECT_TRUE(loaded.locked());
  target = &loaded;
  // The template name is kept in the limits of counters 12 to 14, four characters in each. The
  // eight characters here fill two of them, and the third stays zero.
  EXPECT_EQ(Sim::toHex(send(fromHex("806C0C0000"))),
            "544D504C000000000000"
            "9000");  // "TMPL", first character in the low byte
  EXPECT_EQ(Sim::toHex(send(fromHex("806C0D0000"))),
            "2D303031000000000000"
            "9000");  // "-001"
  EXPECT_EQ(Sim::toHex(send(fromHex("806C0E0000"))),
            "00000000000000000000"
            "9000");
  EXPECT_EQ(authenticateHost(hostKey, 0), 0x9000);

  // Each broken state starts from a fresh good one, so exactly one thing is wrong at a time and
  // the refusal has one cause.
  Sim::Json broken = sam.saveState();
  broken["mode"] = "AV2";  // an AV3 never works in AV2 mode
  EXPECT_THROW(loaded.loadState(broken), Sim::StateError);
  broken = sam.saveState();
  // A shortened key table must be refused rather than filled up with default keys.
  broken["keys"]["entries"].erase(0);
  EXPECT_THROW(loaded.loadState(broken), Sim::StateError);
  broken = sam.saveState();
  broken["uid"] = "XYZ";
  EXPECT_THROW(loaded.loadState(broken), Sim::StateError);
  // The loaded SAM was unlocked by the host authentication above and still matches, so that
  // unlocking is not part of the saved state either.
  EXPECT_EQ(loaded.saveState(), sam.saveState());  // a refused state changes nothing
}

TEST_F(SamFixture, JournalAndInjectedFaults) {
  sam.faults().inject(Sim::Fault::forcedStatus({0x6F, 0x00}));
  // The second argument is the number of exchanges to let through first. The three faults thus hit
  // the first, second and third exchange, and the fourth is answered normally with 33 bytes.
  sam.faults().inject(Sim::Fault::shortAnswer(5), 1);
  sam.faults().inject(Sim::Fault::silence(), 2);
  EXPECT_EQ(Sim::toHex(send(fromHex("8060000000"))), "6F00");
  EXPECT_EQ(send(fromHex("8060000000")).size(), 5u);
  // Asked through exchange() directly, because send() would dereference the frame that does not
  // come.
  EXPECT_FALSE(sam.exchange(fromHex("8060000000")).frame.has_value());
  EXPECT_EQ(send(fromHex("8060000000")).size(), 33u);
  ASSERT_EQ(sam.journal().size(), 4u);
  EXPECT_EQ(sam.journal().entries()[2].command, fromHex("8060000000"));
  // A silent exchange is still recorded, with its command and no answer, so the count of 4
  // includes it.
  EXPECT_FALSE(sam.journal().entries()[2].answer.has_value());
}

TEST_F(SamFixture, ChangeKeyPiccCryptogramsFollowTheSessionAndTheKeys) {
  const Bytes oldKey = fromHex("11111111111111111111111111111111");
  const Bytes newKey = fromHex("22222222222222222222222222222222");
  SamKeyEntry current = SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, oldKey);
  SamKeyEntry next = SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, newKey);
  // Version 5 is what the command below asks for, and it also goes into the cryptogram as the byte
  // after the key.
  next.versions = {0x05, 0x00, 0x00};
  const Bytes divInput = fromHex("04522C926B1D80");
  // Builds the plain text for changing another key than the session's. The first CRC covers the
  // command C4, key number 01 and the body, the second the new key alone: 17 + 4 + 4 = 25 bytes.
  const auto crcOther = [&](const Bytes& body, const Bytes& key) {
    return Sim::concat(Sim::concat(body, Crypto::crc32Desfire(Sim::concat(Bytes{0xC4, 0x01}, body))),
                       Crypto::crc32Desfire(key));
  };
  const auto xorKeys = [](const Bytes& a, const Bytes& b) {
    Bytes x(a.size());
    for (size_t i = 0; i < a.size(); ++i) x[i] = a[i] ^ b[i];
    return x;
  };
  struct Case {
    const char* name;
    uint8_t method;
    uint8_t p2;
    Bytes plain;  // before padding and encipherment
    Bytes divInput = {};
  } cases[] = {
      // Another key than the session's: new XOR old, version, CRC32 over C4 01 and those, CRC32 of the new
      // key.
      {"other key", 0x00, 0x01,
       [&] {
         // 0x33 is 0x11 XOR 0x22, the old key combined with the new one, written out so that this
         // case does not lean on xorKeys.
         Bytes body = Sim::concat(Bytes(16, 0x33), Bytes{0x05});
         return Sim::concat(Sim::concat(body, Crypto::crc32Desfire(Sim::concat(Bytes{0xC4, 0x01}, body))),
                            Crypto::crc32Desfire(newKey));
       }()},
      // The card master key itself: new key, version, CRC32 with the AES flag in the key number.
      {"own master key", 0x01, 0x10,
       [&] {
         // The card knows which key is being changed, so the new key goes in without an XOR and no
         // second CRC is needed: 16 + 1 + 4 = 21 bytes.
         Bytes body = Sim::concat(newKey, Bytes{0x05});
         return Sim::concat(body, Crypto::crc32Desfire(Sim::concat(Bytes{0xC4, 0x80}, body)));
       }()},
      // P1 bit 1: the new key diversified (bit 5: AN10922), the current one as it is.
      {"new key diversified", 0x22, 0x01,
       [&] {
         const Bytes diversified = Sim::KeyDiversification::an10922(Cipher::Aes128, newKey, divInput);
         // The second CRC covers the diversified key, which is what the card will hold, and not
         // the master key in the SAM's entry.
         return crcOther(Sim::concat(xorKeys(diversified, oldKey), Bytes{0x05}), diversified);
       }(),
       divInput},
      // P1 bit 2: the current key diversified, the new one as it is.
      {"current key diversified", 0x24, 0x01,
       [&] {
         const Bytes diversified = Sim::KeyDiversification::an10922(Cipher::Aes128, oldKey, divInput);
         return crcOther(Sim::concat(xorKeys(newKey, diversified), Bytes{0x05}), newKey);
       }(),
       divInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MifareSam fresh(MifareSam::Generation::AV3);
    fresh.personalise(
        {{20, SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, aesCardKey)},
         {21, current},
         {22, next}},
        "");
    target = &fresh;
    ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);
    // The data names the current key's entry and version, then the new key's. Without a card
    // session there is no key to encipher the result with, so the command is refused.
    EXPECT_EQ(status(apdu(0x80, 0xC4, c.method, c.p2, {21, 0, 22, 5})), 0x6986);  // no card session yet
    ASSERT_TRUE(openAesSession(fresh, 20));
    Bytes padded = c.plain;
    // 25 or 21 plain bytes are both filled with zeros to two AES blocks.
    padded.resize(32, 0x00);
    const Bytes cryptogram = send(apdu(0x80, 0xC4, c.method, c.p2, Sim::concat({21, 0, 22, 5}, c.divInput)));
    ASSERT_EQ(statusOf(cryptogram), 0x9000);
    // The zero IV holds because nothing has been sent in the session since it was opened.
    EXPECT_EQ(dataOf(cryptogram), Crypto::encryptCbc(Cipher::Aes128, aesSessionKey, zero16, padded));
    // Entry 22 holds the versions 5, 0 and 0, so version 9 is not found and no cryptogram is made.
    EXPECT_EQ(status(apdu(0x80, 0xC4, c.method, c.p2, Sim::concat({21, 0, 22, 9}, c.divInput))), 0x6A82);
    target = &sam;
  }
}

TEST_F(SamFixture, KeyUsageCounterLimitsTheUsesOfItsKeys) {
  SamKeyEntry counted = SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, hostKey);
  // Ties the key to usage counter 3. The limit is then set straight in the key store, which spares
  // the test a command that would need an authentication of its own.
  counted.refNoKuc = 3;
  sam.personalise({{4, counted}}, "");
  sam.keyStore().kuc(3).limit = 2;
  EXPECT_EQ(authenticateHost(hostKey, 4), 0x9000);
  EXPECT_EQ(authenticateHost(zero16, 4), 0x6982);  // a failed attempt uses the key as well
  // The answer gives the limit 2, two bytes for the change key, and the count 2, with both numbers
  // low byte first. The refused attempt is thus seen to be counted.
  EXPECT_EQ(Sim::toHex(send(fromHex("806C030000"))),
            "02000000000002000000"
            "9000");
  EXPECT_EQ(authenticateHost(hostKey, 4), 0x6985);
  // Raising the limit (entry 0 holds the counter's change key) lets the key work again.
  ASSERT_EQ(authenticateHost(zero16, 0), 0x9000);
  // The new limit of 3 against a count of 2 leaves one more use, which the last line spends.
  ASSERT_EQ(status(apdu(0x80, 0xCC, 3, 0x80, fromHex("030000000000"), false)), 0x9000);
  EXPECT_EQ(authenticateHost(hostKey, 4), 0x9000);
}

}  // namespace mifare_sam_test
}  // namespace
