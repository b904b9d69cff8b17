#pragma once
// Base of every SAM object: its slot channel, kind, ATR and the logical channel its commands
// carry, with the PPS exchange that switches the slot to the SAM's speed. Proxies of SAMs in
// other devices derive from the SAM kinds and may hold no channel.

#include <memory>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/ISO7816.h"

namespace NFC {

class SAM {
 public:
  enum Type : int {
    Plain = 0,         // a card no SAM class recognised
    MifareLocal = 1,   // MIFARE SAM AV2 or AV3 in a slot of this reader
    MifareRemote = 3,  // MIFARE SAM of another device, reached over MQTT
    QJLocal = 4,       // QJ SAM in a slot of this reader
    QJRemote = 5,      // QJ SAM of another device, reached over MQTT
  };

  // PPS0 protocol number.
  enum Protocol : int { T0 = 0, T1 = 1 };

  SAM(std::shared_ptr<ISO7816> channel, const Bytes& atr, Type type);
  virtual ~SAM() = default;

  static std::shared_ptr<SAM> make(std::shared_ptr<ISO7816> channel, const Bytes& atr, Type type = Plain);

  // -1 without a channel.
  virtual int slot() const;
  virtual Type type() const { return m_type; }
  virtual const Bytes& atr() const { return m_atr; }
  // A plain SAM has nothing to check and keeps the slot's speed.
  virtual bool check() { return true; }
  virtual bool setDefaultPPS() { return true; }
  // A PPS request FF, PPS0, [PPS1], PCK sent raw; true only when the SAM echoes it exactly.
  virtual bool setPPS(Protocol protocol, const uint8_t* pps1);

  uint8_t logicalChannel() const { return m_channel; }
  void setLogicalChannel(uint8_t channel) { m_channel = channel & 0x03; }

  std::shared_ptr<ISO7816> iso7816() const { return m_iso7816; }

 protected:
  std::shared_ptr<ISO7816> m_iso7816;
  Type m_type;
  Bytes m_atr;
  uint8_t m_channel = 0;
};

}  // namespace NFC
