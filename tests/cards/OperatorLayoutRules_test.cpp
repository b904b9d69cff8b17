// The card-write rules (CardRules.h) for the transit operators' and the customers' DESFire
// layouts: IrvaDESv1, ZelDES, PinexDESv1, DunevaDES, Veltro, VeltroFac, VeltroAcc and TVLMv1,
// with PinexDESv1 and DunevaDES also without a SAM, where their creates build development cards.
// Irva's, Zel's and Pinex's cards are hand-written images of cards in use; the others are
// written into use through the layout, each with the SAMs its scheme keeps.
// ctest-labels: rules desfire qj

#include "CardRules.h"
#include "DunevaDESImage.h"
#include "Korvel/Cards/DunevaDES/Register.h"
#include "Korvel/Cards/IrvaDESv1/Register.h"
#include "Korvel/Cards/PinexDESv1/Register.h"
#include "Korvel/Cards/TVLMv1/CardReader.h"
#include "Korvel/Cards/TVLMv1/Register.h"
#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Cards/Veltro/Register.h"
#include "Korvel/Cards/ZelDES/Register.h"
#include "NumberFormRules.h"
#include "PinexRig.h"
#include "QjCardImages.h"
#include "VeltroRig.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/KeyDiversification.h"

namespace {
namespace OperatorLayoutRules_test {

using namespace CardRules;

std::shared_ptr<Sim::DesfireCard> ev1Card(const Json& image) {
  auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  if (!image.is_null()) card->loadState(image);
  return card;
}

// A MIFARE SAM holding the given DESFire keys.
std::shared_ptr<Sim::MifareSam> mifareSam(
    const std::map<uint8_t, Sim::SamKeyEntry>& entries,
    Sim::MifareSam::Generation generation = Sim::MifareSam::Generation::AV2) {
  auto sam = std::make_shared<Sim::MifareSam>(generation);
  sam->personalise(entries, "", false);
  return sam;
}
std::map<uint8_t, Sim::SamKeyEntry> desfireEntries(const std::map<uint8_t, Bytes>& keys) {
  std::map<uint8_t, Sim::SamKeyEntry> entries;
  for (const auto& [number, value] : keys) entries[number] = PinexTest::desfireEntry(value, 0);
  return entries;
}

// The QJ SAM of the Irva family with the scheme's master keys, a purse budget for many top-ups.
std::shared_ptr<Sim::QjSam> qjSam(std::set<uint8_t> aesCards = {}) {
  auto sam = std::make_shared<Sim::QjSam>();
  for (const auto& [entry, value] : CardsTest::qjMasterKeys()) sam->keys().cardMaster[entry] = value;
  sam->keys().aesCards = std::move(aesCards);
  sam->balances().valueBal = 1000000;
  sam->balances().samTransSN = 40;
  return sam;
}
// What a write may spend of a QJ SAM: its balances; of any other SAM, nothing.
Json qjLedger(const Json& state) {
  return state.contains("balances") ? state["balances"] : state;
}

// ---- IrvaDESv1 ----

// A top-up being made, written as the newest entry: the newest read with the next number.
void irvaTopup(VariantMap& d, unsigned type, unsigned balance, unsigned amount) {
  appendLike(d, "topupLog", [&](VariantMap& e) {
    set(e, "",
        {{"transType", Variant(type)},
         {"balance", Variant(balance)},
         {"transSN", Variant(value(e, "transSN") + 1)},
         {"amount", Variant(amount)},
         {"loadingTime", "2024-03-20T09:00:00Z"}});
  });
}

Layout irvaDESv1() {
  Layout l;
  l.name = "IrvaDESv1";
  l.registerLayout = IrvaDESv1::registerLayout;
  // Another device's top-up: loaded at another time.
  l.anotherDevice = [](VariantMap& entry) { entry.set("loadingTime", Variant("2024-03-20T09:07:00Z")); };
  l.usageLogs = 3;
  l.topupLogs = 3;
  l.logArrays = {"usageLog", "topupLog"};
  l.issue = [](Rig& rig) {
    rig.place(ev1Card(CardsTest::IrvaImage::irvaCard()));
    rig.addSam(SamKind::QJ, qjSam());
  };
  l.writes = {
      path("purse top-up",
           [](VariantMap& d) {
             d.set("balance", Variant(value(d, "balance") + 500));
             irvaTopup(d, 2, value(d, "balance"), 500);
           }),
      path("product reload",
           [](VariantMap& d) {
             d.set("products/1/permtTripsCnt", Variant(20u));
             d.set("productCount1", Variant(20u));
             irvaTopup(d, 9, value(d, "balance"), 1200);
           }),
      path("start date",
           [](VariantMap& d) {
             d.set("products/0/startDate", Variant("2024-03-20"));
             d.set("prodStartDate0", Variant("2024-03-20T06:00:00Z"));
             irvaTopup(d, 11, value(d, "balance"), 800);
           }),
      path("profile",
           [](VariantMap& d) {
             d.set("profileInfo/agencyId", Variant(12u));
             d.set("profileInfo/language", Variant("English"));
           }),
  };
  // The SAM's balance is shown with the card: it is the SAM's part of a transaction.
  l.parts = partsByPrefix({"samMetadata/"});
  l.outputs = {"topUpSign", "samMetadata/"};
  l.samLedger = qjLedger;
  l.movedByEachWrite = "counter";
  l.counter = "counter";
  l.note = "samMetadata/ is the QJ SAM's balance, shown with the card";
  // The QJ SAM debits its budget when it authorises a reload, and its answer MACs the card's
  // command for that card session only: a failure after the payment cannot give it back, and
  // a payment made again is a second one.
  const std::string spent =
      "the QJ SAM debits its budget as it authorises the reload: the write fails after that, the card "
      "keeps the old record and the budget stays spent";
  const std::string paidTwice =
      "the top-up command never reached the card: the write commits the rest, finds the top-up missing "
      "and pays for it again, since the first payment's MAC held for the card session the commit ended "
      "(README): the write is done and the QJ SAM paid twice";
  const std::string spentForBoth =
      "the first write fails after the QJ SAM authorised its reload, and that payment is lost; the other "
      "write by the same reader is made alone and pays its own";
  const std::string paysAgain =
      "the tear leaves the old record with the reload paid; the same write made again by a new reader "
      "(the next tap) pays again, since the first payment's MAC held for the card session the tear "
      "ended: the QJ SAM is paid twice";
  const std::string paysAgainAfterLostCommit =
      "the commit lost before the card: the write, reading the card back, says nothing was written, and the "
      "same write made again pays the QJ SAM again, since the first payment's MAC held for the card session "
      "the read-back ended";
  l.knownFaults = {
      {Rule::FailedWriteChangesNothing,
       "purse top-up, (card error at change [34]|command lost at change 4|SAM 0 (error|answer short|answer "
       "long) at exchange 13)",
       "failed, card old, SAM spent once", spent},
      {Rule::FailedWriteChangesNothing,
       "(product reload|start date), (card error at change [345]|command lost at change 5|"
       "SAM 0 (error|answer short|answer long) at exchange 13)",
       "failed, card old, SAM spent once", spent},
      {Rule::FailedWriteChangesNothing, "(purse top-up|product reload|start date), command lost at change 3",
       "written, card new, SAM spent twice", paidTwice},
      {Rule::FailedWriteChangesNothing, "purse top-up, commit lost, then product reload by the same reader",
       "failed, product reload written, card as product reload alone, SAM spent for both", spentForBoth},
      {Rule::FailedWriteChangesNothing,
       "(product reload|start date), commit lost, then purse top-up by the same reader",
       "failed, purse top-up written, card as purse top-up alone, SAM spent for both", spentForBoth},
      {Rule::TornWrite, "purse top-up, (removed after change 3|torn in memory write 1)",
       "card old, SAM spent once; the next write done, card new, SAM spent twice", paysAgain},
      {Rule::TornWrite, "(product reload|start date), (removed after change [34]|torn in memory write 1)",
       "card old, SAM spent once; the next write done, card new, SAM spent twice", paysAgain},
      {Rule::LostAnswer, "(purse top-up|product reload|start date), commit lost, then the same write again",
       "failed, saying so, written again, card new, SAM spent twice", paysAgainAfterLostCommit},
      {Rule::LostAnswer, "(purse top-up|product reload|start date), change 3 lost", "done, card new", paidTwice},
      {Rule::LostAnswer, "purse top-up, change 3 gone|(product reload|start date), change [34] gone",
       "failed plain, card old; made again otherwise", paysAgain},
      {Rule::LostAnswer, "purse top-up, change 4 lost|(product reload|start date), change 5 lost",
       "failed, nothing was written, card old; made again otherwise", paysAgainAfterLostCommit},
  };
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {18, 5}},
      {"purse top-up", {9, 19}},
      {"purse top-up, the logs read given back", {9, 19}},
      {"product reload", {10, 22}},
      {"product reload, the logs read given back", {10, 22}},
      {"start date", {10, 22}},
      {"start date, the logs read given back", {10, 22}},
      {"profile", {9, 17}},
      {"purse top-up by a reader that has not read the card", {24, 24}}};
  return l;
}

// ---- ZelDES ----

Layout zelDES() {
  Layout l;
  l.name = "ZelDES";
  l.registerLayout = ZelDES::registerLayout;
  l.usageLogs = 3;
  l.logArrays = {"usageLog"};
  l.issue = [](Rig& rig) {
    rig.place(ev1Card(CardsTest::ZelImage::zelCard()));
    rig.addSam(SamKind::QJ, qjSam({0x33, 0x34}));
  };
  l.writes = {
      path("trip", [](VariantMap& d) { d.set("amount", Variant(150)); }),
      path("profile",
           [](VariantMap& d) {
             d.set("profileInfo/profile1/code", Variant(6u));
             d.set("profileInfo/profile1/name", Variant("student"));
             d.set("amount", Variant(0));
           }),
  };
  // The write's inputs and the SAM's signature come back with the record, not from the card.
  l.outputs = {"amount", "trt", "sind/"};
  l.samLedger = qjLedger;
  l.movedByEachWrite = "counter";
  l.retryRefusedAtTheNextTap = true;
  l.counter = "counter";
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {8, 0}},
      {"trip", {4, 8}},
      {"profile", {8, 14}},
      {"trip by a reader that has not read the card", {11, 8}}};
  return l;
}

// ---- PinexDESv1 ----

// A card in use: a holder's environment, an active contract in the list, a contract, counters.
PinexTest::PinexImage pinexCardInUse() {
  using PinexTest::bitStream;
  PinexTest::PinexImage image;
  image.files[0] = bitStream({{6, 9}, {7, 0x01}, {24, 0x000301}, {8, 0}});
  image.files[2] = bitStream({{4, 1}, {3, 0x6}, {4, 2}, {8, 0x41}, {4, 1}, {5, 3}});
  image.files[16] = bitStream({{7, 0x03}, {8, 7}, {16, 0x1234}});
  image.counters = {5, 0, 7, 0x7FFFFFFF};
  return image;
}

Layout pinexDESv1() {
  Layout l;
  l.name = "PinexDESv1";
  l.registerLayout = PinexDESv1::registerLayout;
  l.issue = [](Rig& rig) {
    using namespace PinexTest;
    const PinexImage image = pinexCardInUse();
    Json state = ev1Card(nullptr)->saveState();
    state["applications"][kAidText] = pinexApplication(image);
    rig.place(ev1Card(state));
    rig.addSam(SamKind::Mifare, mifareSam({{kPiccEntry, desfireEntry(kPiccSamKey, 0)},
                                           {kCounterEntry, desfireEntry(kCounterSamKey, 0xFF)},
                                           {kResetEntry, desfireEntry(kResetSamKey, 0)}}));
  };
  // Its create with a SAM pre-personalises a card whose counters then open with the default key 3
  // only, which no new reader with the SAM tries: that create's refusal of data is checked in
  // PinexDESv1Create_test, the create without a SAM here (pinexDESv1WithoutSam).
  const std::string readOnly = "this side decodes the card's bit-packed files but does not write them";
  l.notApplicable = {{Rule::WrittenIsRead, readOnly},
                     {Rule::FailedWriteChangesNothing, readOnly},
                     {Rule::TornWrite, readOnly},
                     {Rule::LostAnswer, readOnly}};
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {24, 2}}};
  return l;
}

// PinexDESv1 without a SAM: a development card in use (the card above, its files plain and free
// and one key). This side writes none of the bit-packed files, so
// a create takes only what the new card holds: given that, it makes the card anew; given
// anything else, it refuses by name before the first command.
Layout pinexDESv1WithoutSam() {
  Layout l;
  l.name = "PinexDESv1NoSam";
  l.templateName = "PinexDESv1";
  l.registerLayout = PinexDESv1::registerLayout;
  l.issue = [](Rig& rig) {
    using namespace PinexTest;
    Json application = pinexApplication(pinexCardInUse());
    for (auto& file : application["files"]) {
      file["commSet"] = 0u;
      file["access"] = 0xEEEEu;
    }
    application["keySettings"] = 0x0Fu;
    application["keySettings2"] = 0x01u;
    application["keys"] = Json::array({CardsTest::zeroKey()});
    Json state = ev1Card(nullptr)->saveState();
    state["applications"][kAidText] = application;
    rig.place(ev1Card(state));
  };
  l.blank = [](Rig& rig) { rig.place(ev1Card(nullptr)); };
  // What a new card holds, of its environment, contract list, first event log and counters.
  WritePath made = create();
  made.data = [](const VariantMap&) {
    VariantMap data;
    set(data, "", {{"env/applicationVersionNumber", 0u}, {"activeContracts/contractsNr", 0u}});
    set(data, "eventLog1",
        {{"eventDateStamp", "1997-01-01"}, {"eventTimeStamp", "00:00:00"}, {"specialEventNumber", 0u}});
    for (const char* counter : {"counter1", "counter2", "counter3", "counter4"})
      data.set(counter, Variant(0u));
    return data;
  };
  l.writes = {made};
  l.notApplicable = {{Rule::NothingDropped, "its write is the PinexDESv1 rows' own"},
                     {Rule::SamByKind, "no SAM: the development card"}};
  l.knownFaults = {
      {Rule::RecordTakenBack, "issued, create given the record", "refused",
       "a create takes only what a new card holds: this side writes none of the card's bit-packed files"}};
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {24, 0}},
      {"create", {61, 0}}};
  return l;
}

// ---- DunevaDES ----

// A log entry being made, written as the newest one: the newest read with other values.
Change dunevaEntry(const std::string& array, const std::string& amountKey, unsigned amount) {
  return [array, amountKey, amount](VariantMap& d) {
    appendLike(d, array, [&](VariantMap& e) {
      e.set("transactionDate", Variant(value(e, "transactionDate") + 60));
      e.set(amountKey, Variant(amount));
    });
  };
}

// A sale: the counters moved and a usage entry appended.
WritePath dunevaSale() {
  const Change sale = dunevaEntry("usageLog", "amountDebited", 150);
  return path("sale", [sale](VariantMap& d) {
    d.set("counters/transactionCounter", Variant(value(d, "counters/transactionCounter") + 1));
    d.set("counters/dailyCumulativeSpending", Variant(value(d, "counters/dailyCumulativeSpending") + 150));
    sale(d);
  });
}

// A new EV2 chip whose card master key is an AES key, as the development card's create takes it.
std::shared_ptr<Sim::DesfireCard> blankEv2Card() {
  auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev2);
  Json state = card->saveState();
  state["picc"]["keySettings2"] = 0x81u;
  card->loadState(state);
  return card;
}

Layout dunevaDES() {
  using namespace CardsTest::DunevaImage;
  Layout l;
  l.name = "DunevaDES";
  // Each of its entries a few seconds apart from any this side's paths make.
  l.anotherDevice = [made = std::make_shared<unsigned>(0)](VariantMap& entry) {
    entry.set("transactionDate", Variant(value(entry, "transactionDate") + 7 + ++*made));
  };
  l.registerLayout = DunevaDES::registerLayout;
  l.counter = "counters/transactionCounter";
  l.usageLogs = 5;
  l.topupLogs = 5;
  l.logArrays = {"usageLog", "topupLog"};
  l.issue = [](Rig& rig) {
    auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev2);
    rig.place(card);
    const Bytes rwKey =
        Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, kRwSamKey, rig.tag()->uid());
    card->loadState(cardImage(rwKey, kRwCardKey));
    rig.activate();
    rig.addSam(SamKind::Mifare,
               mifareSam({{kRwEntry, offlineAesEntry(kRwSamKey)}, {kMacEntry, offlineAesEntry(kMacSamKey)}},
                         Sim::MifareSam::Generation::AV3));
    bringIntoUse(*rig.reader("DunevaDES"), {[](VariantMap& d) { d = fullCard(); }});
  };
  const Change topup = dunevaEntry("topupLog", "amountCredited", 2000);
  l.writes = {
      dunevaSale(),
      // Two sales at once: one usage record a transaction, the first with the counters.
      path("two sales",
           [](VariantMap& d) {
             d.set("counters/transactionCounter", Variant(value(d, "counters/transactionCounter") + 2));
             d.set("counters/dailyCumulativeSpending", Variant(value(d, "counters/dailyCumulativeSpending") + 300));
             const Change sale = [](VariantMap& e) {
               e.set("transactionDate", Variant(value(e, "transactionDate") + 60));
               e.set("amountDebited", Variant(150u));
             };
             appendTwoLike(d, "usageLog", sale, sale);
           }),
      path("top-up",
           [topup](VariantMap& d) {
             d.set("counters/transactionCounter", Variant(value(d, "counters/transactionCounter") + 1));
             d.set("counters/storedValue", Variant(1999));
             topup(d);
           }),
      path("contracts",
           [](VariantMap& d) {
             d.set("contract1/contractState", Variant(3u));
             d.set("contract3/expirationDateTime", Variant(0x7FFFFFFFu));
             d.set("state/blockStatus", Variant(0u));
           }),
      create(),
  };
  l.knownFaults = {
      {Rule::FailedWriteChangesNothing, "two sales, (card error|command lost) at change [45]",
       "failed, card mixed, SAM unspent", oneRecordATransaction()},
      {Rule::TornWrite, "two sales, (removed after change [34]|torn in memory write 2)",
       "card mixed, SAM unspent; the next write done, card new, SAM unspent", oneRecordATransaction()},
      // Made apart from fresh readings, the three writes meet on the card: two sales given at
      // once land in index order (the older one last, so it reads as the newest), and the sale
      // made from that entry repeats the other's entry byte for byte, which the check of the
      // entries given back cannot tell from an entry the card held.
      {Rule::LostAnswer,
       "(sale, answer lost at change 3, then two sales and sale|two sales, answer lost at change 5, then sale and "
       "two sales) by the same reader",
       "the writes fail made apart",
       "two sales written at once read in the other order, and a sale made from the newest then repeats an entry "
       "the card holds: refused as a card that changed since it was read"},
  };
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {24, 12}},
      {"sale", {7, 6}},
      {"sale, the logs read given back", {7, 6}},
      {"two sales", {10, 6}},
      {"two sales, the logs read given back", {10, 6}},
      {"top-up", {7, 8}},
      {"top-up, the logs read given back", {7, 8}},
      {"contracts", {7, 6}},
      {"create", {17, 18}},
      {"sale by a reader that has not read the card", {31, 18}}};
  return l;
}

// DunevaDES without a SAM: the development card, made by the layout's create and written into
// use. Its create formats the card and makes it anew holding the data given (a sale made on the
// card in use); the writes are the DunevaDES rows' own.
Layout dunevaDESWithoutSam() {
  using namespace CardsTest::DunevaImage;
  Layout l = dunevaDES();
  l.name = "DunevaDESNoSam";
  l.templateName = "DunevaDES";
  l.issue = [](Rig& rig) {
    rig.place(blankEv2Card());
    auto reader = rig.reader("DunevaDES");
    if (!reader->create(false)) throw std::runtime_error("create fails: " + reader->error().what());
    bringIntoUse(*reader, {[](VariantMap& d) { d = fullCard(); }});
  };
  l.blank = [](Rig& rig) { rig.place(blankEv2Card()); };
  WritePath made = create();
  made.data = dunevaSale().change;
  l.writes = {made};
  l.knownFaults.clear();  // marks of the writes left out
  l.notApplicable = {{Rule::NothingDropped, "its write is the DunevaDES rows' own"},
                     {Rule::SamByKind, "no SAM: the development card"}};
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {24, 0}},
      {"create", {30, 0}}};
  return l;
}

// ---- Veltro, VeltroFac ----

// A layout of the academic cards: three profiles, each a standard data file the card keeps at
// once, brought into use by `profiles`; its writes are `edits`, then create.
Layout academicLayout(const std::string& name, void (*registerLayout)(), const char* aid, Change profiles,
                      std::vector<WritePath> edits) {
  Layout l;
  l.name = name;
  l.registerLayout = registerLayout;
  l.issue = [name, aid, profiles](Rig& rig) {
    using namespace VeltroTest;
    rig.place(ev1Card(CardsTest::cardImage(
        zerosHex(16), 0x0F, {{aid, profileApplication(zerosHex(16), zerosHex(16), zerosHex(283))}})));
    rig.addSam(SamKind::Mifare, mifareSam(desfireEntries(samKeys())));
    bringIntoUse(*rig.reader(name), {profiles});
  };
  // The create is given every edit at once, so that each profile it writes differs from the
  // card's: a create broken off between two profiles shows.
  WritePath created = create();
  created.data = [edits](const VariantMap& issued) {
    VariantMap data = issued;
    for (const WritePath& edit : edits) data = edit.change(data);
    return data;
  };
  // Creates whose data name one field of the first edit, or none: the card made holds blanks
  // where they name nothing, and a create broken off is judged by those bytes too.
  WritePath oneField = create();
  oneField.name = "create one field";
  oneField.data = [first = edits.front()](const VariantMap&) { return first.change(VariantMap{}); };
  WritePath blank = create();
  blank.name = "create blank";
  blank.data = [](const VariantMap&) { return VariantMap{}; };
  l.writes = std::move(edits);
  for (WritePath* made : {&created, &oneField, &blank}) l.writes.push_back(std::move(*made));
  l.parts = partsByPrefix({"profile1/", "profile2/", "profile3/"});
  l.outputs = {"profile1/rawdata", "profile2/rawdata", "profile3/rawdata"};
  l.note = "each profile (standard data file) is old or new on its own";
  // Create writes the three profiles anew one after the other, and nothing on the card tells a
  // read that it is under way (README).
  const std::string writtenInTurn =
      "create writes the profiles anew one at a time, each a standard data file written at once: broken off, "
      "the card reads with the first profiles new beside the others as they were, until the next create";
  l.knownFaults = {
      {Rule::FailedWriteChangesNothing,
       "create( one field| blank)?, ((card error|command lost) at change [23]|SAM 0 (error at exchange (9|10|11)|"
       "answer short at exchange (9|11)|answer long at exchange 9))",
       "failed, card mixed, SAM unspent, made whole by the next create", writtenInTurn},
      // A create that blanks what the card held rewrites each profile whole: a tear inside one
      // leaves it half written, as a tear inside any standard data file does.
      {Rule::TornWrite,
       "create( one field| blank)?, (removed after change [12]|torn in memory write 2)|"
       "create( one field| blank), torn in memory write [13]",
       "card mixed, SAM unspent; the next create done, card new, SAM unspent", writtenInTurn},
  };
  return l;
}

Layout veltro() {
  Layout l = academicLayout(
      "Veltro", Veltro::registerLayout, VeltroTest::StudentAid,
      [](VariantMap& d) {
        set(d, "profile1",
            {{"uniqueCode", "AB1234567890"},
             {"validPeriodFrom", "2024-09-01"},
             {"validPeriodTo", "2028-08-31"}});
        set(d, "profile2",
            {{"studentshipType", 2u},
             {"institutionId", 17u},
             {"department", 0x1234u},
             {"departmentAddressCity", 300u},
             {"departmentAddressPrefecture", 5u},
             {"studentAddressLine1", 1000u},
             {"studentAddressLine2", 7u}});
        set(d, "profile3",
            {{"academicNumber", "2019030"},
             {"firstName", "Maria"},
             {"lastName", "Papadopoulou"},
             {"firstNameLatin", "MARIA"},
             {"lastNameLatin", "PAPADOPOULOU"},
             {"entryDate", "2022-10-03"},
             {"erasmus", true}});
      },
      {path("renewal", [](VariantMap& d) { d.set("profile1/validPeriodTo", Variant("2029-08-31")); }),
       path("names", [](VariantMap& d) {
         d.set("profile3/lastName", Variant("Papadopoulou-Georgiou"));
         d.set("profile2/studentAddressLine1", Variant(1001u));
       })});
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {14, 10}},
      {"renewal", {4, 3}},
      {"names", {9, 5}},
      {"create", {23, 21}},
      {"create one field", {23, 21}},
      {"create blank", {23, 21}},
      {"renewal by a reader that has not read the card", {18, 13}}};
  return l;
}

Layout veltroFac() {
  Layout l = academicLayout(
      "VeltroFac", VeltroFac::registerLayout, VeltroTest::StaffAid,
      [](VariantMap& d) {
        set(d, "profile1",
            {{"uniqueCode", "0102030405060708090A0B0C"},
             {"studentshipType", 3u},
             {"facultyMemberGrade", 4u}});
        set(d, "profile2",
            {{"institutionId", 9u},
             {"department", 0x0102u},
             {"departmentAddressCity", 0x0304u},
             {"departmentAddressPrefecture", 0x0506u}});
        set(d, "profile3",
            {{"academicNumber", "S-77"},
             {"firstName", "Nikos"},
             {"lastName", "Ioannou"},
             {"firstNameLatin", "NIKOS"},
             {"lastNameLatin", "IOANNOU"}});
      },
      {path("grade", [](VariantMap& d) { d.set("profile1/facultyMemberGrade", Variant(5u)); }),
       path("department", [](VariantMap& d) {
         d.set("profile2/department", Variant(0x0103u));
         d.set("profile3/academicNumber", Variant("S-78"));
       })});
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {14, 10}},
      {"grade", {4, 3}},
      {"department", {9, 5}},
      {"create", {23, 21}},
      {"create one field", {23, 21}},
      {"create blank", {23, 21}},
      {"grade by a reader that has not read the card", {18, 13}}};
  return l;
}

// ---- VeltroAcc ----

Layout veltroAcc() {
  Layout l;
  l.name = "VeltroAcc";
  l.registerLayout = VeltroAcc::registerLayout;
  l.issue = [](Rig& rig) {
    const std::string keyHex = "1F2E3D4C5B6A79881F2E3D4C5B6A7988";
    VeltroAcc::applicationKey().set(keyHex);
    const Json application{{"keySettings", 0x0Bu},
                           {"keySettings2", 0x01u},
                           {"keys", {CardsTest::key(keyHex)}},
                           {"files", Json::object()}};
    rig.place(ev1Card(
        CardsTest::cardImage(VeltroTest::zerosHex(16), 0x0F, {{VeltroTest::AccessAid, application}})));
    rig.addSam(SamKind::Mifare, mifareSam(desfireEntries(VeltroTest::samKeys())));
  };
  const std::string noFiles = "the access application holds no data: a write sends nothing";
  l.notApplicable = {{Rule::WrittenIsRead, noFiles},
                     {Rule::FailedWriteChangesNothing, noFiles},
                     {Rule::TornWrite, noFiles},
                     {Rule::LostAnswer, noFiles}};
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {3, 0}}};
  return l;
}

// ---- TVLMv1 ----

Layout tvlmV1() {
  Layout l;
  l.name = "TVLMv1";
  l.anotherDevice = [](VariantMap& entry) { entry.set("deviceId", Variant("DEV-0002")); };
  l.registerLayout = TVLMv1::registerLayout;
  l.counter = "usageCounter";
  l.usageLogs = 5;
  l.logArrays = {"usageLog"};
  l.issue = [](Rig& rig) {
    TVLMv1::cardMasterKey().set("0123456789ABCDEF0123456789ABCDEF");
    TVLMv1::applicationKey().set("FEDCBA9876543210FEDCBA9876543210");
    rig.place(ev1Card(nullptr));
    auto reader = rig.reader("TVLMv1");
    if (!reader->create(false)) throw std::runtime_error("create fails: " + reader->error().what());
    const auto entry = [](const char* type, const char* timestamp, unsigned counter) {
      return [=](VariantMap& d) {
        append(d, "usageLog", [&](VariantMap& e) {
          set(e, "",
              {{"type", type},
               {"timestamp", timestamp},
               {"usageCounter", Variant(counter)},
               {"deviceId", "DEV-0001"},
               {"locationId", "GATE-7"}});
        });
        d.set("usageCounter", Variant(counter));
      };
    };
    bringIntoUse(*reader,
                 {[](VariantMap& d) {
                    set(d, "info", {{"version", 1u}, {"status", "active"}, {"customsId", 12345u}});
                  },
                  entry("entry", "2024-03-15T08:00:00", 1), entry("exit", "2024-03-15T10:20:30", 2)});
  };
  l.writes = {
      path("passage",
           [](VariantMap& d) {
             const unsigned counter = value(d, "usageCounter") + 1;
             appendLike(d, "usageLog", [&](VariantMap& e) {
               e.set("type", Variant("entry"));
               e.set("timestamp", Variant("2024-03-16T07:00:00"));
               e.set("usageCounter", Variant(counter));
             });
             d.set("usageCounter", Variant(counter));
           }),
      path("blacklist",
           [](VariantMap& d) {
             d.set("info/status", Variant("blacklisted"));
             d.set("info/customsId", Variant(54321u));
           }),
      create(),
  };
  // The card information is a standard data file, kept by the card at once.
  l.parts = partsByPrefix({"info/"});
  l.blank = [](Rig& rig) { rig.place(ev1Card(nullptr)); };
  l.notApplicable = {{Rule::SamByKind, "no SAM: its keys are clear keys of the settings"}};
  l.note = "info/ (standard data file) is old or new on its own";
  // The usage counter's file limit, and a status the card has no code for.
  highest(l, {{"usageCounter", 0xFFFFFF}});
  l.beyondLimits.emplace_back("info/status", Variant("suspended"));
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {8, 0}},
      {"passage", {9, 0}},
      {"passage, the logs read given back", {9, 0}},
      {"blacklist", {4, 0}},
      {"create", {28, 0}},
      {"passage by a reader that has not read the card", {16, 0}}};
  return l;
}

std::vector<Layout> operatorLayouts() {
  std::vector<Layout> layouts{irvaDESv1(),  zelDES(),
                              pinexDESv1(), pinexDESv1WithoutSam(),
                              dunevaDES(),  dunevaDESWithoutSam(),
                              veltro(),     veltroFac(),
                              veltroAcc(),  tvlmV1()};
  for (Layout& l : layouts) createsGiveData(l.writes);
  return layouts;
}

INSTANTIATE_TEST_SUITE_P(Operator, CardWriteRules, ::testing::ValuesIn(operatorLayouts()), layoutName);

}  // namespace OperatorLayoutRules_test
}  // namespace
