#pragma once
// Cards and SAMs whose every answer is the next chunk of the fuzzer's input, behind the
// in-process driver, so the product's command sets meet any answer a chip could give. The
// card and the SAMs draw from one stream in the order the exchanges happen; an empty chunk
// is silence.

#include <memory>

#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "fuzz/support/FuzzInput.h"
#include "sim/driver/Driver.h"

namespace Fuzz {

class FedCard : public Sim::CardModel {
 public:
  FedCard(Input& input, Sim::CardIdentity identity, Sim::CardLink link)
      : m_input(input), m_identity(std::move(identity)), m_link(link) {}

  Sim::CardIdentity identity() const override { return m_identity; }
  Sim::CardLink link() const override { return m_link; }
  Sim::Json saveState() const override { return Sim::Json::object(); }
  void loadState(const Sim::Json&) override {}

 protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override;
  void powerOff() override {}

 private:
  Input& m_input;
  Sim::CardIdentity m_identity;
  Sim::CardLink m_link;
};

class FedSam : public Sim::Model {
 public:
  explicit FedSam(Input& input) : m_input(input) {}

  Sim::Json saveState() const override { return Sim::Json::object(); }
  void loadState(const Sim::Json&) override {}

 protected:
  std::optional<Sim::Bytes> respond(const Sim::Bytes& command) override;
  void powerOff() override {}

 private:
  Input& m_input;
};

// The driver with a fed card in the field, found by a search, and fed SAMs in its slots.
struct FedReader {
  FedReader(Input& input, Sim::CardIdentity identity, Sim::CardLink link, int slots = 0);
  // SAM slots only, the field empty.
  FedReader(Input& input, int slots) : driver(std::make_shared<Sim::Driver>(slots)), m_input(input) {}

  // The channel to the found card; null when the search found nothing.
  std::shared_ptr<NFC::ISO14443> card() const { return m_card; }
  // A powered channel to a fed SAM with the given ATR, or null.
  std::shared_ptr<NFC::ISO7816> sam(int slot, const Sim::Bytes& atr);

  std::shared_ptr<Sim::Driver> driver;
  int type = 0;  // as the search reports it
  Sim::Bytes uid;
  Sim::Bytes ats;

 private:
  Input& m_input;
  std::shared_ptr<NFC::ISO14443> m_card;
};

}  // namespace Fuzz
