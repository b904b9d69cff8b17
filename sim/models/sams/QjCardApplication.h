#pragma once
// A DESFire card application in the shape the QJ SAM model serves: the card key that the SAM
// derives for this card, the identity file the reader reads before authenticating, a purse
// that reloads credit, and the counter that the reader debits under the SAM's MAC.
//
//   file 02: standard data, 48 bytes, free read; byte 6 VKSETissuer, byte 7 IDcenter, bytes
//            9-16 the diversification input;
//   file 01: value file (the purse), MAC mode, read/write/credit with the card key;
//   file 1A: value file (the counter), MAC mode, same access.
// The application's keys are two-key DES; the card key is QjSam::cardKey of the SAM's card
// master key, the rest are zero. IDcenter should be 1: the reload commands always name centre 1.

#include "sim/models/cards/DesfireCard.h"

namespace Sim {

struct QjCardProfile {
  uint32_t aid = 0x514A01;
  uint8_t keyNo = 1;
  uint8_t idCenter = 1;
  uint8_t vkset = 1;
  Bytes divInput = Bytes{0x10, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56};
  int32_t purse = 0;
  int32_t counter = 0;
};

constexpr uint8_t QjIdentityFile = 0x02;
constexpr uint8_t QjPurseFile = 0x01;
constexpr uint8_t QjCounterFile = 0x1A;

// Adds (or replaces) the application; `cardMaster` is the QJ SAM's card master key of the
// reference the reader will use.
void installQjApplication(DesfireCard& card, const Bytes& cardMaster, const QjCardProfile& profile);

}  // namespace Sim
