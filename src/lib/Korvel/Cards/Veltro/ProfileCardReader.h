#pragma once
// The academic identity cards (student and staff): one application of three standard data
// files, the profiles, each read under a key of its own and all written under one, the keys
// held in the first MIFARE SAM and diversified with the card UID. The cards differ only in
// their application, name and the fields of the profiles, which a card gives as its table.
//
// Without a SAM the reader works on a development card whose files are plain and free, so it
// reads and writes them plain; with a SAM the profiles travel enciphered.

#include <array>
#include <memory>
#include <string>

#include "Korvel/Layouts/DESFireLayoutReader.h"

namespace Veltro {

struct Profile {
  uint8_t file;
  const RFID::RecordLayout* layout;
  const char* readKey;  // label of the key table
  const char* writer;   // the operation name of its write errors
};

struct ProfileTable {
  const char* templateName;
  unsigned aid;
  std::array<Profile, 3> profiles;  // profile 1, 2, 3
};

class ProfileCardReader : public RFID::DESFireLayoutReader {
 public:
  // Key labels: profiles 1-3 are read with "PRK1"-"PRK3", all written with "PRWK".
  static constexpr const char* WriteKey = "PRWK";

  // `table`: one of ProfileTables.h, which last as long as the program (its keys are built once).
  ProfileCardReader(const ProfileTable& table, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

  // The counts are not used: the cards keep no logs.
  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;

 protected:
  // With a SAM: writes the profiles of an issued card anew, from the data given, blank where
  // they give none. Without: builds a development card, deleting every other application of
  // the card, and writes them to it. On success the result is read(0, 0)'s.
  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override;
  // Writes the profiles whose group the data name and change, all encoded before the first is
  // sent; the raw bytes shown are not written, a key of no profile fails naming it.
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override;
  RFID::DataKeys dataKeys() const override;
  // The raw bytes a read shows beside each profile's fields.
  bool readShowsAsGiven(const std::string& key) const override { return !isRawData(key); }

 private:
  bool readProfile(size_t index, LinuxLib::VariantMap& data);
  bool planProfiles(const LinuxLib::VariantMap& data, Plan& plan);
  // False (the error set, naming the key) when the data change a key that is no profile's.
  bool nothingElseChanged(const LinuxLib::VariantMap& data, const Plan& plan);
  bool isRawData(const std::string& key) const;
  // The three profiles written in turn under the write key, refused unchanged when the SAM
  // lacks a profile key.
  bool writeProfiles(const std::array<RFID::CardBytes, 3>& profiles);
  bool buildDevelopmentCard();

  const ProfileTable& m_table;
};

}  // namespace Veltro
