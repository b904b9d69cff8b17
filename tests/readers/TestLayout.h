#pragma once
// A small card layout for the card manager's tests, registered under a template name of the
// factory: it touches no card file, counts what it is asked and fails on demand, so a test
// sees exactly which card operations the manager ran.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Readers/SamKinds.h"
#include "NFC/Protocols/DESFire.h"

namespace ManagerTest {

// Takes one from a count of failures to come; false when none is left.
inline bool consume(std::atomic<int>& count) {
  int left = count.load();
  while (left > 0)
    if (count.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

// What the layouts of one test were asked, and how they are to answer.
struct LayoutScript {
  std::atomic<int> made{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> creates{0};
  std::atomic<int> resets{0};
  std::atomic<int> failReads{0};   // so many reads fail (202)
  std::atomic<int> failWrites{0};  // so many writes fail (202)
  std::atomic<int> failMakes{0};   // so many times no reader is made
  std::atomic<int> emvError{0};    // a read returns its card with this error set
  std::atomic<bool> throwOnRead{false};
  std::atomic<unsigned> lastAid{0};
  // Layouts take the first MIFARE SAM of their list, and a read asks it (a usage counter)
  // first: it fails with the SAM's text when the SAM does not answer, and the card tells the
  // SAM's number under "samSlot"; then it asks a card operation of it, as writes and creates do
  // (which give the SAM's number likewise).
  std::atomic<bool> askSam{false};
  // With askSam, reads, writes and creates through the SAM of this number fail after their SAM
  // served them, as on a card that refuses what a SAM of other key values computed.
  std::atomic<int> failThroughSam{-1};
  // With askSam, they fail so through every SAM, as on a card of another scheme.
  std::atomic<bool> failThroughEverySam{false};
  // With askSam, every second card operation through the SAM of this number fails so (the
  // first, the third...), as through a server that fails every second card.
  std::atomic<int> failEverySecondThroughSam{-1};
  // With askSam, card operations through the SAMs whose numbers are the set bits fail so too.
  std::atomic<uint32_t> failThroughSams{0};
  // With askSam, the next card operation through the SAM of this number meets the card taken
  // away (`takeAway`, set before the manager runs, takes it out of the field): it fails.
  std::atomic<int> takeAwayThroughSam{-1};
  std::function<void()> takeAway;
  // With askSam, the next card operation through the SAM of this number meets its server
  // leaving the fleet (`leave`, set before the manager runs, takes its SAMs off the list), then
  // fails as the card refuses what the SAM computed. With leaveBeforeItsCall, `leave` runs just
  // before the SAM is asked the card operation: what it does meets the call (the server gone,
  // or leaving while the call waits for its answer), which then fails.
  std::atomic<int> leaveThroughSam{-1};
  std::atomic<bool> leaveBeforeItsCall{false};
  std::function<void()> leave;
  // Layouts hold no SAM of their own and take, at each step, the first MIFARE SAM of the list
  // they were made with, as a layout that chooses its SAM at each step does.
  std::atomic<bool> samAtEachStep{false};
  // With askSam, creates change the card before they ask the SAM; one whose SAM fails then is
  // settled from the card (read back).
  std::atomic<bool> createChangesFirst{false};
  // With askSam, a create made through the SAM runs this (set before the manager runs), then
  // reads the new card back, as a layout's create does.
  std::function<void()> beforeTheReadBack;
  // With askSam, card operations select this application of the card first, as a layout's do
  // (0: none): the card is left inside it.
  std::atomic<unsigned> entersApplication{0};
  // With askSam, the next write's commit goes unanswered and the card, read back, holds the old
  // data: the write fails, settled from the card.
  std::atomic<int> settleWrites{0};
  // With askSam, writes and creates send the card a change before the card's verdict on what
  // their SAM computed (a data write before a refused commit): failing then, the card may have
  // changed.
  std::atomic<bool> changeBeforeTheVerdict{false};
  // Card operations asked of each SAM's card authentication, by the SAM's number.
  std::atomic<int> throughSam[32] = {};
};

class TestLayout : public RFID::CardReader {
 public:
  TestLayout(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
             std::shared_ptr<LayoutScript> script, RFID::CardReaderFactory::Sams listed = {})
      : CardReader(name, std::move(tag), std::move(sam)),
        m_script(std::move(script)),
        m_listed(std::move(listed)) {}

  std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override {
    ++m_script->reads;
    if (m_script->throwOnRead) throw std::runtime_error("layout broke");
    if (consume(m_script->failReads)) {
      setError("read", "simulated failure");
      return nullptr;
    }
    if (m_script->askSam && (!askSam() || !servedByTheSam("read"))) return nullptr;
    auto card = RFID::Card::make(m_tag, name());
    if (m_script->askSam) card->data()["samSlot"] = stepSam()->slot();
    card->data()["usageLogs"] = usageLogs;
    card->data()["topupLogs"] = topupLogs;
    if (const int code = m_script->emvError) setEMVerror("read", "simulated EMV failure", code);
    return keep(card);
  }

  void resetCardState() override { ++m_script->resets; }

 protected:
  bool tellsItsChanges() const override { return true; }

  // What its read gives, and the balance a test writes.
  RFID::DataKeys dataKeys() const override {
    // A fare below zero is refused.
    return RFID::DataKeys()
        .add("balance")
        .add("fare",
             [](const LinuxLib::Variant& value) {
               if (value.toInt() < 0) throw std::invalid_argument("below zero");
               return value;
             })
        .add("prePerso")
        .add("usageLogs")
        .add("topupLogs")
        .add("samSlot");
  }

  std::shared_ptr<RFID::Card> createChecked(bool prePerso, const LinuxLib::VariantMap& data) override {
    ++m_script->creates;
    if (m_script->askSam && m_script->createChangesFirst) {
      sendsAChange();
      if (!servedByTheSam("create")) return settleMade(data);
    } else if (m_script->askSam && !servedByTheSam("create")) {
      return nullptr;
    }
    auto card = RFID::Card::make(m_tag, name());
    sendsAChange();
    if (m_script->askSam && m_script->beforeTheReadBack) {
      m_script->beforeTheReadBack();
      return madeWith(read(0, 0), data);
    }
    card->data()["prePerso"] = prePerso;
    if (m_script->askSam) card->data()["samSlot"] = stepSam()->slot();
    return thenWrite(keep(card), data);
  }

  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap& data) override {
    ++m_script->writes;
    if (consume(m_script->failWrites)) {
      setError("write", "simulated failure");
      return nullptr;
    }
    if (m_script->askSam && !servedByTheSam("write")) return nullptr;
    if (m_script->askSam && consume(m_script->settleWrites)) {
      sendsAChange();
      return failedAsTheCardShows(
          "the commit went unanswered; the card read back holds the old data: nothing was written");
    }
    // Without a card read, the card is read first (the SAM served that) and the values are
    // judged against it, as a layout's write does.
    if (m_script->askSam && !m_activeCard) {
      keep(RFID::Card::make(m_tag, name()));
      if (!valuesTaken(data)) return nullptr;
    }
    sendsAChange();
    auto card = RFID::Card::make(m_tag, name());
    card->setData(data);
    if (m_script->askSam) card->data()["samSlot"] = stepSam()->slot();
    return keep(card);
  }

 private:
  // The SAM of this step: the layout's own, else the first MIFARE SAM of its list.
  std::shared_ptr<NFC::SAM> stepSam() const {
    if (m_sam) return m_sam;
    const auto mifare = std::find_if(m_listed.begin(), m_listed.end(),
                                     [](const auto& s) { return RFID::asMifareSAM(s) != nullptr; });
    return mifare == m_listed.end() ? nullptr : *mifare;
  }
  bool askSam() {
    const auto mifare = RFID::asMifareSAM(stepSam());
    if (!mifare) {
      setError("read", "no MIFARE SAM");
      return false;
    }
    NFC::MifareSAM::KUCEntry counter;
    if (const auto code = mifare->getKUCEntry(0, counter)) {
      setError("read", mifare->errorText(code));
      return false;
    }
    return true;
  }
  // A card operation asked of the SAM (whatever it answers), then the card's verdict on it.
  bool servedByTheSam(const std::string& operation) {
    const std::shared_ptr<NFC::SAM> sam = stepSam();
    const auto mifare = RFID::asMifareSAM(sam);
    if (!mifare) {
      setError(operation, "no MIFARE SAM");
      return false;
    }
    const int slot = sam->slot();
    int leaving = slot;
    const bool left = m_script->leaveThroughSam.compare_exchange_strong(leaving, -1);
    if (left && m_script->leaveBeforeItsCall) m_script->leave();
    if (const auto status = mifare->killAuthentication()) {
      setError(operation, mifare->errorText(status));
      return false;
    }
    if (const unsigned aid = m_script->entersApplication) {
      const auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(m_tag);
      if (!desfire || desfire->selectApplication(aid) != NFC::DESFire::Success) {
        setError(operation, "the card's application could not be selected");
        return false;
      }
    }
    const int asked = slot >= 0 && slot < 32 ? ++m_script->throughSam[slot] : 0;
    int away = slot;
    if (m_script->takeAwayThroughSam.compare_exchange_strong(away, -1)) {
      m_script->takeAway();
      setError(operation, "the card left the field");
      return false;
    }
    if (left && !m_script->leaveBeforeItsCall) m_script->leave();
    if (operation != "read" && m_script->changeBeforeTheVerdict) sendsAChange();
    const bool failsThisOne = (slot == m_script->failEverySecondThroughSam && asked % 2 == 1) ||
                              (slot >= 0 && slot < 32 && (m_script->failThroughSams >> slot & 1u) != 0);
    if (slot != m_script->failThroughSam && !m_script->failThroughEverySam && !failsThisOne && !left) return true;
    setError(operation, "the card refused what the SAM computed");
    return false;
  }
  std::shared_ptr<RFID::Card> keep(const std::shared_ptr<RFID::Card>& card) {
    m_activeCard = card;
    return card->clone();
  }

  std::shared_ptr<LayoutScript> m_script;
  RFID::CardReaderFactory::Sams m_listed;
};

// Registers TestLayout under the names while it lives; the names are withdrawn afterwards.
class RegisteredLayouts {
 public:
  RegisteredLayouts(std::vector<std::string> names, std::shared_ptr<LayoutScript> script)
      : m_names(std::move(names)) {
    for (const std::string& name : m_names)
      RFID::CardReaderFactory::registerTemplate(
          name, [name, script](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams,
                               unsigned aid) {
            if (consume(script->failMakes)) return std::shared_ptr<TestLayout>();
            ++script->made;
            script->lastAid = aid;
            if (script->samAtEachStep) return std::make_shared<TestLayout>(name, tag, nullptr, script, sams);
            std::shared_ptr<NFC::SAM> sam = RFID::CardReaderFactory::firstSam(sams);
            if (script->askSam) {
              const auto mifare = std::find_if(sams.begin(), sams.end(),
                                               [](const auto& s) { return RFID::asMifareSAM(s) != nullptr; });
              sam = mifare == sams.end() ? nullptr : *mifare;
            }
            return std::make_shared<TestLayout>(name, tag, sam, script);
          });
    // Ultralight EV1 tickets carry no mark of the second layout.
    RFID::CardReaderFactory::registerVersionReader(RFID::CardReaderFactory::UltralightChip::EV1,
                                                   [](const std::shared_ptr<NFC::Ultralight>&) { return 1; });
  }
  ~RegisteredLayouts() {
    for (const std::string& name : m_names) RFID::CardReaderFactory::registerTemplate(name, nullptr);
    RFID::CardReaderFactory::registerVersionReader(RFID::CardReaderFactory::UltralightChip::EV1, nullptr);
  }

 private:
  std::vector<std::string> m_names;
};

}  // namespace ManagerTest
