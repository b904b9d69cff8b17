// The card-write rules (CardRules.h) for the maker's DESFire layouts: OrvoDESv1 to OrvoDESv4,
// OrvoABT and the PXW card. Each card is personalised by the layout's own create on a new card
// with the maker's SAM, then brought into use by writes: every optional file present, a purse
// with money on it, a few usage and top-up entries.
// ctest-labels: rules desfire

#include "CardRules.h"
#include "Korvel/Cards/OrvoABT/Register.h"
#include "Korvel/Cards/OrvoDESv1/Register.h"
#include "Korvel/Cards/OrvoDESv2/Register.h"
#include "Korvel/Cards/OrvoDESv3/Register.h"
#include "Korvel/Cards/OrvoDESv4/Register.h"
#include "Korvel/Cards/PXW/MasterKey.h"
#include "Korvel/Cards/PXW/Register.h"
#include "MakerCardRig.h"
#include "NumberFormRules.h"
#include "sim/models/cards/DesfireCard.h"

namespace {
namespace MakerLayoutRules_test {

using namespace CardRules;

// The maker's SAM: the scheme's key entries, as the device holds it.
std::shared_ptr<Sim::MifareSam> makerSam() {
  std::map<uint8_t, Sim::SamKeyEntry> entries;
  for (const auto& [number, value] : CardsTest::makerSamKeys())
    entries[number] =
        Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, value);
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  sam->personalise(entries, "", false);
  return sam;
}

// A new card in the field with the maker's SAM, personalised by the layout's create, then
// written with each change in turn, each made from the record just read.
std::function<void(Rig&)> issuedBy(std::string name, std::vector<Change> changes) {
  return [name, changes](Rig& rig) {
    rig.place(std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1));
    rig.addSam(SamKind::Mifare, makerSam());
    auto reader = rig.reader(name);
    if (!reader->create(false)) throw std::runtime_error("create fails: " + reader->error().what());
    bringIntoUse(*reader, changes);
  };
}

// The information file is a standard data file: the card writes it at once, outside the
// transaction that carries the rest.
void infoFileApart(Layout& l) {
  l.parts = partsByPrefix({"info/"});
  l.unprotectedParts = {"info/"};
  l.note =
      "info/ (a standard data file) is old or new on its own, and half written by a tear inside its "
      "write: the passenger's details, no money";
}

// The information, account token and serial number files likewise.
void passengerFilesApart(Layout& l) {
  const std::vector<std::string> files = {"info/", "accountToken", "sn"};
  l.parts = partsByPrefix(files);
  l.unprotectedParts = {files.begin(), files.end()};
  l.note =
      "info/, accountToken and sn (standard data files) are each old or new on their own, and half "
      "written by a tear inside their write: the passenger's details and identifiers, no money";
}

// A purse that takes the sales of another device's twelve before the host's (150 each).
constexpr unsigned PurseForTwelveSales = 3000;

// Another device's entries: its own device id.
void otherDeviceId(VariantMap& entry) {
  entry.set("deviceId", Variant(0x777u));
}

// A layout whose read asks for five usage and five top-up log entries.
Layout withUsageAndTopupLogs(std::string name, void (*registerLayout)()) {
  Layout l;
  l.name = std::move(name);
  l.registerLayout = registerLayout;
  l.anotherDevice = otherDeviceId;
  l.usageLogs = 5;
  l.topupLogs = 5;
  l.logArrays = {"usageLog", "topupLog"};
  return l;
}

// The named flags under `group`, all set.
void setFlags(VariantMap& d, const std::string& group, std::initializer_list<const char*> flags) {
  for (const char* flag : flags) d.set(group + "/" + flag, Variant(true));
}

// The card's state as issued.
void cardState(VariantMap& d) {
  set(d, "state",
      {{"status", 2u},
       {"statusTimestamp", "2026-03-15T10:20:30Z"},
       {"statusDeviceType", 7u},
       {"statusDeviceId", 0x1234u},
       {"passengerType", 3u}});
}

// A change to `key` with the flag of `flags` that shows its file turned off: the card would keep
// it, and no read would show it.
std::pair<std::string, std::function<void(VariantMap&)>> leftOut(const std::string& flags, const char* flag,
                                                                  const char* key, Variant value) {
  return {key, [=](VariantMap& d) {
            d.set(flags + "/" + flag, Variant(false));
            d.set(key, value);
          }};
}

// The transaction counter moved by `by`, as transactions move it (-1 each where it counts
// down).
void countTransactions(VariantMap& d, int by) {
  d.set("transactionCounter", Variant(static_cast<unsigned>(static_cast<int>(value(d, "transactionCounter")) + by)));
}

// A change adding one usage log entry, filled by `fill` for `device`, a transaction that moves the
// counter by `counted`.
Change newUsage(void (*fill)(VariantMap&, unsigned), unsigned device, int counted) {
  return [fill, device, counted](VariantMap& d) {
    append(d, "usageLog", [fill, device](VariantMap& e) { fill(e, device); });
    countTransactions(d, counted);
  };
}

// ---- OrvoDESv2 ----

void v2Usage(VariantMap& e, unsigned device) {
  set(e, "",
      {{"deviceType", 5u},
       {"deviceId", Variant(device)},
       {"productType", 1u},
       {"productId", 0x321u},
       {"timestamp", "2026-03-15T10:20:30Z"},
       {"transactionCounter", 0xFFF0u},
       {"balanceBefore", 1200u},
       {"balanceAfter", 1000u},
       {"journeysBefore", 13u},
       {"journeysAfter", 12u},
       {"routeId", 42u},
       {"routeExecutionId", 7u},
       {"fromStopId", 100u},
       {"toStopId", 200u}});
}
void v2Topup(VariantMap& e, unsigned device) {
  set(e, "",
      {{"deviceType", 9u},
       {"deviceId", Variant(device)},
       {"productType", 2u},
       {"productId", 0x500u},
       {"timestamp", "2026-03-14T08:00:00Z"},
       {"transactionCounter", 0xFFF1u},
       {"balanceBefore", 200u},
       {"balanceAfter", 1200u},
       {"journeysBefore", 3u},
       {"journeysAfter", 13u}});
}
void v2Contract(VariantMap& d, const std::string& group, const char* countName, unsigned count) {
  set(d, group,
      {{"productId", 0x321u},
       {"status", 1u},
       {"issueTimestamp", "2026-01-01T00:00:00Z"},
       {"activationTimestamp", "2026-01-02T08:00:00Z"},
       {countName, Variant(count)}});
}

Layout orvoDESv2() {
  Layout l = withUsageAndTopupLogs("OrvoDESv2", OrvoDESv2::registerLayout);
  l.counter = "transactionCounter";
  l.issue = issuedBy(l.name, {[](VariantMap& d) {
                                setFlags(d, "state/cardType",
                                         {"hasEPurse", "hasPeriodPass0", "hasPeriodPass1",
                                          "hasStoredJourneys", "personalized"});
                                cardState(d);
                                set(d, "info",
                                    {{"version", 1u},
                                     {"issuerId", 0x102u},
                                     {"issueTimestamp", "2026-01-02T03:04:06Z"},
                                     {"expiryDate", "2030-12-31"},
                                     {"passengerTypeExpiryDate", "2027-06-30"},
                                     {"passengerId", 0x0A0B0C0Du}});
                                d.set("balance", Variant(PurseForTwelveSales));
                                d.set("remainingJourneys", Variant(13u));
                                append(d, "usageLog", [](VariantMap& e) { v2Usage(e, 0x301); });
                                append(d, "topupLog", [](VariantMap& e) { v2Topup(e, 0x901); });
                                countTransactions(d, -2);  // a sale and a top-up
                              },
                              [](VariantMap& d) {
                                v2Contract(d, "periodPass/0", "days", 30);
                                v2Contract(d, "periodPass/1", "days", 7);
                                v2Contract(d, "storedJourneys", "journeys", 10);
                                d.set("transactionCounter", Variant(value(d, "transactionCounter") - 1));
                                append(d, "usageLog", [](VariantMap& e) { v2Usage(e, 0x302); });
                              },
                              newUsage(v2Usage, 0x303, -1)});
  l.writes = {
      path("sale",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") - 150));
             d.set("remainingJourneys", Variant(value(d, "remainingJourneys") - 1));
             d.set("transactionCounter", Variant(value(d, "transactionCounter") - 1));
             d.set("state/statusTimestamp", Variant("2026-03-16T07:00:00Z"));
             d.set("storedJourneys/journeys", Variant(9u));
             append(d, "usageLog", [](VariantMap& e) { v2Usage(e, 0x401); });
           }),
      path("top-up",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") + 500));
             d.set("transactionCounter", Variant(value(d, "transactionCounter") - 1));
             append(d, "topupLog", [](VariantMap& e) { v2Topup(e, 0x902); });
           }),
      // Two journeys at once: the first entry committed with the purse, the second on its own.
      path("two sales",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") - 300));
             d.set("transactionCounter", Variant(value(d, "transactionCounter") - 2));
             appendTwoLike(
                 d, "usageLog", [](VariantMap& e) { v2Usage(e, 0x402); }, [](VariantMap& e) { v2Usage(e, 0x401); });
           }),
      path("passenger",
           [](VariantMap& d) {
             d.set("info/passengerId", Variant(0x01020304u));
             d.set("info/expiryDate", Variant("2031-01-31"));
             d.set("state/passengerType", Variant(4u));
           }),
      create(),
  };
  infoFileApart(l);
  // The value files' limits and the logs' counts of 16 bits; the purse and the stored journeys
  // read once their flags are set.
  highest(l, {{"transactionCounter", 0xFFFF}, {"balance", 0x7FFFFFFF}, {"remainingJourneys", 0x7FFFFFFF}});
  logCounts(l, 16);
  l.showsLimits = [](VariantMap& d) { setFlags(d, "state/cardType", {"hasEPurse", "hasStoredJourneys"}); };
  // A card holding period pass 1 and not 0 reads "periodPass":[null,{...}] in its JSON form.
  l.otherCards = {{"pass 1 alone", [](VariantMap& d) { d.set("state/cardType/hasPeriodPass0", Variant(false)); }}};
  l.unheldChanges = {leftOut("state/cardType", "hasEPurse", "balance", Variant(4321u)),
                     leftOut("state/cardType", "hasStoredJourneys", "remainingJourneys", Variant(99u))};
  l.knownFaults = {
      {Rule::FailedWriteChangesNothing,
       "two sales, ((card error|command lost) at change [56]|card error at exchange 6 \\(0A\\)|"
       "SAM 0 (error|answer short) at exchange [456]|SAM 0 answer long at exchange [56])",
       "failed, card mixed, SAM unspent", oneRecordATransaction()},
      {Rule::TornWrite, "two sales, (removed after change [45]|torn in memory write 2)",
       "card mixed, SAM unspent; the next write done, card old and new by part, SAM unspent",
       oneRecordATransaction()},
  };
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {17, 14}},
      {"sale", {8, 6}},
      {"sale, the logs read given back", {8, 6}},
      {"top-up", {9, 7}},
      {"top-up, the logs read given back", {9, 7}},
      {"two sales", {10, 6}},
      {"two sales, the logs read given back", {10, 6}},
      {"passenger", {5, 4}},
      {"create", {64, 40}},
      {"sale by a reader that has not read the card", {25, 20}}};
  return l;
}

// ---- OrvoDESv3, OrvoDESv4 and OrvoABT share the transaction record ----

void transaction(VariantMap& e, unsigned type, unsigned device) {
  set(e, "",
      {{"transType", Variant(type)},
       {"transTimestamp", "2026-03-15T10:20:30Z"},
       {"transCounter", 0xFFF0u},
       {"transAmount", 150u},
       {"deviceId", Variant(device)},
       {"deviceType", 5u},
       {"productId", 0x321u}});
}
void usage(VariantMap& e, unsigned device) {
  transaction(e, 1, device);
  set(e, "",
      {{"initialTimestamp", "2026-03-15T10:00:00Z"},
       {"routeExecutionId", 7u},
       {"routeId", 42u},
       {"vehicleId", 900u},
       {"boardingStopId", 100u},
       {"alightingStopId", 200u}});
}
void product(VariantMap& d, const std::string& group, unsigned remaining) {
  set(d, group,
      {{"productType", 1u},
       {"productId", 0x321u},
       {"status", 1u},
       {"issueTimestamp", "2026-01-01T00:00:00Z"},
       {"activationTimestamp", "2026-01-02T08:00:00Z"},
       {"initialValue", 40u},
       {"remainingValue", Variant(remaining)}});
}
// A write giving the card a new account token and serial number, and a new passenger.
WritePath accountPath(const char* token, const char* serialNumber) {
  return path("account", [token, serialNumber](VariantMap& d) {
    d.set("accountToken", Variant(token));
    d.set("sn", Variant(serialNumber));
    d.set("info/passengerId", Variant(0x01020304u));
  });
}
void stateAndInfo(VariantMap& d) {
  cardState(d);
  set(d, "info",
      {{"version", 1u},
       {"issuerId", 0x102u},
       {"issueTimestamp", "2026-01-02T03:04:06Z"},
       {"carrierId", 0x55u},
       {"passengerId", 0x0A0B0C0Du}});
}

Layout orvoDESv3() {
  Layout l = withUsageAndTopupLogs("OrvoDESv3", OrvoDESv3::registerLayout);
  l.counter = "transactionCounter";
  l.issue = issuedBy(l.name, {[](VariantMap& d) {
                                setFlags(d, "state/flags",
                                         {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2",
                                          "personalized", "employee"});
                                stateAndInfo(d);
                                d.set("info/passengerTypeExpiryDate", Variant("2027-06-30"));
                                d.set("balance", Variant(PurseForTwelveSales));
                                append(d, "usageLog", [](VariantMap& e) { usage(e, 0x301); });
                                append(d, "topupLog", [](VariantMap& e) { transaction(e, 2, 0x901); });
                                countTransactions(d, -1);  // the sale; a top-up counts none
                              },
                              [](VariantMap& d) {
                                for (unsigned n = 0; n < 3; ++n)
                                  product(d, "product" + std::to_string(n), 30 + n);
                                d.set("transactionCounter", Variant(value(d, "transactionCounter") - 1));
                                append(d, "usageLog", [](VariantMap& e) { usage(e, 0x302); });
                              },
                              newUsage(usage, 0x303, -1)});
  l.writes = {
      path("sale",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") - 150));
             d.set("transactionCounter", Variant(value(d, "transactionCounter") - 1));
             d.set("product0/remainingValue", Variant(value(d, "product0/remainingValue") - 1));
             d.set("state/statusTimestamp", Variant("2026-03-16T07:00:00Z"));
             append(d, "usageLog", [](VariantMap& e) { usage(e, 0x401); });
           }),
      path("top-up",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") + 500));
             append(d, "topupLog", [](VariantMap& e) { transaction(e, 2, 0x902); });
           }),
      path("passenger",
           [](VariantMap& d) {
             d.set("info/passengerId", Variant(0x01020304u));
             d.set("state/passengerType", Variant(4u));
           }),
      create(),
  };
  infoFileApart(l);
  highest(l, {{"balance", 0x7FFFFFFF}, {"transactionCounter", 0xFFFF}});
  logCounts(l, 16);
  l.showsLimits = [](VariantMap& d) { setFlags(d, "state/flags", {"hasEPurse"}); };
  l.otherCards = {{"no purse, no product 1", [](VariantMap& d) {
                     d.set("state/flags/hasEPurse", Variant(false));
                     d.set("state/flags/hasProduct1", Variant(false));
                   }}};
  l.unheldChanges = {leftOut("state/flags", "hasEPurse", "balance", Variant(4321u)),
                     leftOut("state/flags", "hasProduct1", "product1/remainingValue", Variant(99u))};
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {16, 13}},
      {"sale", {6, 5}},
      {"sale, the logs read given back", {6, 5}},
      {"top-up", {7, 6}},
      {"top-up, the logs read given back", {7, 6}},
      {"passenger", {5, 4}},
      {"create", {59, 36}},
      {"sale by a reader that has not read the card", {21, 17}}};
  return l;
}

void v4Capping(VariantMap& d, const std::string& group, unsigned count) {
  d.set(group + "/date", Variant("2026-03-15"));
  for (unsigned i = 0; i < 5; ++i) {
    d.set(group + "/zone" + std::to_string(i) + "Id", Variant(i + 1));
    d.set(group + "/zone" + std::to_string(i) + "Count", Variant(count + i));
  }
}

Layout orvoDESv4() {
  Layout l = withUsageAndTopupLogs("OrvoDESv4", OrvoDESv4::registerLayout);
  l.counter = "transactionCounter";
  l.issue = issuedBy(
      l.name, {[](VariantMap& d) {
                 setFlags(d, "state/flags",
                          {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2", "personalized",
                           "employee", "hasAbt"});
                 stateAndInfo(d);
                 d.set("state/passengerTypeExpiryDate", Variant("2027-06-30"));
                 d.set("info/passengerBirthDate", Variant("1990-05-17"));
                 for (unsigned n = 0; n < 3; ++n) {
                   const std::string group = "product" + std::to_string(n);
                   d.erase(group);
                   product(d, group, 30 + n);
                   d.set(group + "/valueUnit", Variant(n == 0 ? "trips" : n == 1 ? "minutes" : "days"));
                 }
                 for (const char* key : {"balance", "accountToken"}) d.erase(key);
                 d.set("balance", Variant(PurseForTwelveSales));
                 d.set("accountToken", Variant("0102030405060708090a0b0c0d0e0f10"));
                 d.set("sn", Variant("SN-000123"));
                 v4Capping(d, "capping-trips", 1);
                 v4Capping(d, "capping-epurse", 3);
                 d.set("actionCounter", Variant(5u));
                 append(d, "usageLog", [](VariantMap& e) { usage(e, 0x301); });
                 append(d, "topupLog", [](VariantMap& e) {
                   transaction(e, 2, 0x901);
                   e.set("actionId", Variant(77u));
                 });
                 countTransactions(d, -1);  // the sale; a top-up counts none
               },
               newUsage(usage, 0x302, -1), newUsage(usage, 0x303, -1)});
  l.writes = {
      path("sale",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") - 150));
             d.set("transactionCounter", Variant(value(d, "transactionCounter") - 1));
             d.set("actionCounter", Variant(value(d, "actionCounter") + 1));
             d.set("product0/remainingValue", Variant(value(d, "product0/remainingValue") - 1));
             d.set("capping-trips/zone0Count", Variant(value(d, "capping-trips/zone0Count") + 1));
             append(d, "usageLog", [](VariantMap& e) { usage(e, 0x401); });
           }),
      path("top-up",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") + 500));
             append(d, "topupLog", [](VariantMap& e) {
               transaction(e, 2, 0x902);
               e.set("actionId", Variant(78u));
             });
           }),
      accountPath("a1a2a3a4a5a6a7a8a9aaabacadaeaf00", "SN-000124"),
      create(),
  };
  passengerFilesApart(l);
  highest(l, {{"actionCounter", 0x7FFFFFFF}, {"balance", 0x7FFFFFFF}, {"transactionCounter", 0xFFFF}});
  logCounts(l, 16);
  // A purse the write is given is written with its balance.
  l.showsLimits = [](VariantMap& d) {
    setFlags(d, "state/flags", {"hasEPurse"});
    d.set("balance", Variant(0u));
  };
  l.readsEmpty = {"balance", "accountToken"};
  // The files its flags leave out read as empty groups: {} in the JSON form.
  l.otherCards = {{"no purse, token or product 1", [](VariantMap& d) {
                     for (const char* flag : {"hasEPurse", "hasAbt", "hasProduct1"})
                       d.set(std::string("state/flags/") + flag, Variant(false));
                   }}};
  // A file whose flag the data turn off is not written: a change to it cannot reach the card.
  l.unheldChanges = {leftOut("state/flags", "hasEPurse", "balance", Variant(4321u)),
                     leftOut("state/flags", "hasEPurse", "balance", Variant(0x80000000u)),
                     leftOut("state/flags", "hasProduct1", "product1/remainingValue", Variant(99u)),
                     leftOut("state/flags", "hasAbt", "accountToken", Variant("f0e0d0c0b0a090807060504030201000"))};
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {21, 18}},
      {"sale", {7, 6}},
      {"sale, the logs read given back", {7, 6}},
      {"top-up", {7, 6}},
      {"top-up, the logs read given back", {7, 6}},
      {"account", {7, 5}},
      {"create", {71, 45}},
      {"sale by a reader that has not read the card", {27, 23}}};
  return l;
}

Layout orvoABT() {
  Layout l;
  l.name = "OrvoABT";
  l.registerLayout = OrvoABT::registerLayout;
  l.counter = "transactionCounter";
  l.anotherDevice = otherDeviceId;
  l.usageLogs = 5;
  l.logArrays = {"usageLog"};
  l.issue = issuedBy(l.name, {[](VariantMap& d) {
                                setFlags(d, "state/flags", {"hasEPurse", "personalized", "hasAbt"});
                                stateAndInfo(d);
                                d.set("state/passengerTypeExpiryDate", Variant("2027-06-30"));
                                d.set("info/passengerBirthDate", Variant("1990-05-17"));
                                d.set("accountToken", Variant("0102030405060708"));
                                d.set("sn", Variant("0000000000abcdef"));
                                d.set("actionCounter", Variant(5u));
                                d.set("transactionCounter", Variant(3u));
                                append(d, "usageLog", [](VariantMap& e) { usage(e, 0x301); });
                              },
                              newUsage(usage, 0x302, 1)});
  l.writes = {
      path("tap",
           [](VariantMap& d) {
             d.set("transactionCounter", Variant(value(d, "transactionCounter") + 1));
             d.set("actionCounter", Variant(value(d, "actionCounter") + 1));
             d.set("state/statusTimestamp", Variant("2026-03-16T07:00:00Z"));
             append(d, "usageLog", [](VariantMap& e) { usage(e, 0x401); });
           }),
      accountPath("1112131415161718", "0000000000abcdee"),
      create(),
  };
  passengerFilesApart(l);
  // The transaction counter is stored counting down from its file's upper limit.
  highest(l, {{"actionCounter", 0x7FFFFFFF}, {"transactionCounter", 0x752B7D}});
  logCounts(l, 16);
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {13, 10}},
      {"tap", {5, 4}},
      {"tap, the logs read given back", {5, 4}},
      {"account", {6, 5}},
      {"create", {48, 33}},
      {"tap by a reader that has not read the card", {18, 14}}};
  return l;
}

// ---- OrvoDESv1 ----

Layout orvoDESv1() {
  Layout l;
  l.name = "OrvoDESv1";
  l.registerLayout = OrvoDESv1::registerLayout;
  l.logHead = {"logInfo", "lastLog"};
  l.anotherDevice = [](VariantMap& entry) { entry.set("terminalID", Variant("T0099")); };
  const auto entry = [](VariantMap& d, int amount, const char* when) {
    d.set("lastLog/amount", Variant(amount));
    d.set("lastLog/terminalID", Variant("T0042"));
    d.set("lastLog/timestamp", Variant(when));
  };
  l.issue = issuedBy(l.name, {[entry](VariantMap& d) {
                                set(d, "cardInfo",
                                    {{"userGroup", 1},
                                     {"passengerName", "Maria Example"},
                                     {"studentSN", "S-1234"},
                                     {"expiryDate", "2030-12-31"}});
                                set(d, "blockInfo", {{"blocked", false}, {"date", "2026-01-01"}});
                                d.set("balance", Variant(1200u));
                                entry(d, 1200, "20260314080000");
                              },
                              [entry](VariantMap& d) {
                                d.set("balance", Variant(1000u));
                                entry(d, -200, "20260315102030");
                              }});
  l.writes = {
      path("purchase",
           [entry](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") - 150));
             entry(d, -150, "20260316070000");
           }),
      path("top-up",
           [entry](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") + 500));
             entry(d, 500, "20260316080000");
           }),
      path("passenger", [](VariantMap& d) { d.set("cardInfo/passengerName", Variant("Maria Other")); }),
      path("block",
           [](VariantMap& d) {
             d.set("blockInfo/blocked", Variant(true));
             d.set("blockInfo/date", Variant("2026-03-16"));
           }),
      create(),
      // The card it holds is made anew in place: a new card is given its keys as well.
      createOnNewChip("create on a new chip"),
  };
  // Every data file of this card is a standard one: the card writes each at once. The purse
  // and its log must agree; the passenger and block files are each old or new on their own.
  l.parts = partsByPrefix({"cardInfo/", "blockInfo/"});
  l.unprotectedParts = {"cardInfo/", "blockInfo/"};
  l.note =
      "cardInfo/ and blockInfo/ (standard data files) are each old or new on their own, and half "
      "written by a tear inside their write: the passenger's details and the block flag; purse and "
      "log agree through the write's note";
  // The log file holds 115 entries behind its header; a log without a slot holds none.
  highest(l, {{"logInfo/capacity", 115}, {"logInfo/size", 115}, {"logInfo/next", 114}});
  // A header whose size or next slot its capacity does not hold; an entry without its header,
  // or without its time.
  const auto header = [](unsigned capacity, unsigned size, unsigned next) {
    return [=](VariantMap& d) { set(d, "logInfo", {{"capacity", capacity}, {"size", size}, {"next", next}}); };
  };
  l.disagreeing = {{"logInfo/size", header(10, 11, 0)},
                   {"logInfo/next", header(10, 0, 50)},
                   {"logInfo", [](VariantMap& d) { d.erase("logInfo"); }},
                   {"lastLog/timestamp", [](VariantMap& d) { d.erase("lastLog/timestamp"); }}};
  l.beyondLimits.emplace_back("logInfo/capacity", Variant(0));
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {9, 7}},
      {"purchase", {6, 5}},
      {"top-up", {8, 7}},
      {"passenger", {5, 3}},
      {"block", {2, 1}},
      {"create", {35, 26}},
      {"create on a new chip", {47, 36}},
      {"purchase by a reader that has not read the card", {15, 12}}};
  return l;
}

// ---- PXW ----

Layout pxw() {
  Layout l;
  l.name = "PXW";
  l.registerLayout = [] {
    PXW::registerLayout();
    OrvoDESv2::registerLayout();
    OrvoDESv3::registerLayout();
  };
  l.issue = [](Rig& rig) {
    PXW::MasterKey::set("C0C1C2C3C4C5C6C7D0D1D2D3D4D5D6D7");
    rig.place(std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1));
    rig.addSam(SamKind::Mifare, makerSam());
    auto reader = rig.reader("PXW");
    if (!reader->create(false)) throw std::runtime_error("create fails: " + reader->error().what());
    VariantMap add;
    set(add, "templates", {{"_size", 1u}, {"0/name", "OrvoDESv2"}, {"0/aid", "a9c002"}});
    if (!reader->write(add)) throw std::runtime_error("write fails: " + reader->error().what());
  };
  WritePath add = path("add an application", [](VariantMap& d) {
    d.erase("templates");
    set(d, "templates", {{"_size", 1u}, {"0/name", "OrvoDESv3"}, {"0/aid", "a9c003"}});
  });
  // The application added is made in use (its status 1) by its own layout's write, whose
  // commit the record of the card's applications does not show.
  add.leaves = [](Rig& rig) -> std::string {
    auto own = rig.reader("OrvoDESv3", 0xA9C003);
    const auto card = own->read(0, 0);
    if (!card) return " a readable OrvoDESv3 application (" + own->error().what() + ")";
    const Variant status = card->data().get("state/status");
    return status.toUInt() == 1 ? "" : " the application's status 1 (reads " + status.toString() + ")";
  };
  // The card it holds keeps its card master key; a new chip is given it.
  l.writes = {add, create(), createOnNewChip("create on a new chip")};
  // A write adds applications: each one added is listed afterwards under its name.
  l.readsBack = [](const VariantMap& given, const VariantMap& read) {
    std::string missing;
    for (unsigned i = 0; i < given.get("templates/_size").toUInt(); ++i) {
      const std::string entry = "templates/" + std::to_string(i) + "/";
      bool listed = false;
      for (unsigned j = 0; j < read.get("templates/_size").toUInt(); ++j) {
        const std::string at = "templates/" + std::to_string(j) + "/";
        listed = listed || (read.get(at + "aid") == given.get(entry + "aid") &&
                            read.get(at + "name") == given.get(entry + "name"));
      }
      if (!listed) missing += " " + given.get(entry + "name").toString();
    }
    return missing;
  };
  l.notApplicable = {
      {Rule::NothingDropped, "its record lists the card's applications, which a write only adds to"},
  };
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {2, 0}},
      {"add an application", {51, 24}},
      {"create", {11, 0}},
      {"create on a new chip", {14, 0}},
      {"add an application by a reader that has not read the card", {53, 24}}};
  return l;
}

std::vector<Layout> makerLayouts() {
  std::vector<Layout> layouts{orvoDESv1(), orvoDESv2(), orvoDESv3(), orvoDESv4(), orvoABT(), pxw()};
  // Each create turns a new card into the product: a card in use must end as a new one does.
  for (Layout& l : layouts) {
    l.blank = [](Rig& rig) {
      rig.place(std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1));
    };
    // PXW's create prepares the card level only: the applications its data add are each made
    // after it by their own layout's create and write, whose rows are their layouts'.
    if (l.name != "PXW") createsGiveData(l.writes);
  }
  return layouts;
}

INSTANTIATE_TEST_SUITE_P(Maker, CardWriteRules, ::testing::ValuesIn(makerLayouts()), layoutName);

}  // namespace MakerLayoutRules_test
}  // namespace
