// A QJ SAM whose ATR and every answer come from the fuzzer.
#include "NFC/Protocols/QJsam.h"
#include "fuzz/support/FedChips.h"
#include "sim/models/sams/QjSam.h"

namespace {
namespace qj_sam_answers_fuzz {

// Bounds the work one input can cause: a long file stops after 48 operations, a short one when its
// bytes run out.
constexpr int kMaxOperations = 48;
using NFC::Bytes;
using NFC::QJsam;

// Parameters are drawn one statement at a time, so a corpus file replays alike whatever
// order a compiler evaluates a call's arguments in.
void operate(Fuzz::Input& in, QJsam& sam) {
  // The SAM's answers are drawn from this same input, so an operation also consumes the bytes its
  // replies need, and the next operation code is read wherever the last exchange stopped.
  for (int i = 0; i < kMaxOperations && !in.empty(); ++i) {
    const uint8_t operation = in.byte();
    const uint8_t a = in.byte();
    const uint8_t b = in.byte();
    const uint8_t c = in.byte();
    // Drawn for every operation, even those that ignore it, so each one starts with the same 12
    // bytes: the code, a, b, c and these eight.
    const Bytes eight = in.bytes(8);
    Bytes out;
    // Codes 0 to 16 have a case of their own and 17 falls to the default, so a byte of 35 (35 % 18
    // = 17) reaches the balance and parameter update.
    switch (operation % 18) {
      case 0: {
        QJsam::SAMinfo info;
        sam.selectFile(info);
        break;
      }
      case 1: {
        QJsam::Version version;
        sam.getVersion(version);
        sam.getIssuerKeyVersion(out);
        sam.getHostSN(out);
        break;
      }
      case 2:
        sam.authenticatePICCPart1(a, eight, in.chunk(), b, c, out);
        break;
      case 3:
        sam.authenticatePICCPart2(in.chunk());
        break;
      case 4:
        sam.initSAMforCardReload(a, eight, in.chunk(), b, c, a, out);
        break;
      case 5: {
        const Bytes count = in.bytes(4);
        const Bytes amount = in.bytes(4);
        const Bytes encRndA = in.chunk();
        // Only one draw may stay inside the argument list; encRndA has its own statement because
        // two chunks drawn in one call could swap places between compilers.
        sam.debitSAMforCardReload(a, b, c, eight, count, amount, encRndA, in.chunk(), out);
        break;
      }
      case 6:
        // Bit 0 wins over bit 1: a = 3 verifies, a = 2 makes the reload MAC and a = 0 the plain
        // one.
        if (a & 1)
          sam.verifyMAC(in.chunk());
        else if (a & 2)
          sam.generateMACforReload(in.chunk(), out);
        else
          sam.generateMAC(in.chunk(), out);
        break;
      case 7: {
        QJsam::SindRequest request{a, b, c, eight, in.u32(), 0, 0};
        // Set apart from the braces above, which leave the last two fields at zero, so both 32-bit
        // draws keep a plain order.
        request.mDa = in.u32();
        QJsam::SindResponse response;
        sam.getSind(request, response);
        break;
      }
      case 8: {
        const Bytes date = in.bytes(4);
        sam.checkIssueCertUL48(a, b, c, eight, date, in.chunk());
        break;
      }
      case 9:
        sam.encryptDecryptData(a, b, c, eight, a & 1, in.chunk(), out);
        break;
      case 10:
        sam.generateIssuerCert(a, b, c, in.chunk(), out);
        break;
      case 11: {
        const Bytes counter = in.bytes(2);
        // Bit 0 picks the direction while the whole byte is still passed on, so encryption sees
        // odd values of a and decryption even ones.
        if (a & 1)
          sam.encryptTpassData(a, b, c, a, eight, counter, in.chunk(), out);
        else
          sam.decryptTpassData(a, b, c, eight, counter, in.chunk(), out);
        break;
      }
      case 12: {
        const Bytes price = in.bytes(4);
        const Bytes remain = in.bytes(4);
        if (a & 1)
          sam.encryptTvalueData(a, b, c, a, eight, price, remain, in.chunk(), out);
        else
          sam.decryptTvalueData(a, b, c, eight, price, in.chunk(), out);
        break;
      }
      case 13:
        // Deciphering takes b as drawn, while enciphering takes it reduced to 0 to 7, so b = 13
        // becomes 5.
        if (a & 1)
          sam.decipherData(in.chunk(), out, b);
        else
          sam.encipherData(in.chunk(), out, b % 8);
        break;
      case 14: {
        QJsam::SAMinitData init;
        sam.initializeSAM(a, init);
        sam.updateIssuer(eight, b, in.bytes(4), out);
        break;
      }
      case 15: {
        QJsam::SAMinitReloadData init;
        // The result is not looked at: the reload below runs with the same two selectors whether
        // or not this step succeeded, and its request comes from the input, not from init.
        sam.initReloadSAM(a & 1, b, init);
        QJsam::SAMreloadReq request;
        request.valueBal = in.u32();
        request.date = in.bytes(7);
        request.sign2 = in.bytes(4);
        request.hostRandom = in.bytes(8);
        QJsam::SAMreloadResp response;
        sam.reloadSAM(a & 1, b, request, response);
        break;
      }
      case 16: {
        const Bytes random = in.bytes(8);
        sam.onlineAuth(eight, random, in.bytes(4), out);
        const Bytes key = in.chunk();
        sam.addUpdateKeySet(a & 1, a & 2, b, eight, c, a, b, c, a, key, out);
        break;
      }
      default: {
        QJsam::SAMbalanceData balance;
        sam.getSAMbalance(balance);
        const Bytes id = in.bytes(1);
        const Bytes value = in.chunk();
        const Bytes hostRandom = in.bytes(8);
        const Bytes hostSn = in.bytes(4);
        sam.updateParameter(eight, a, id, value, hostRandom, hostSn, in.bytes(4), out);
      }
    }
  }
}

}  // namespace qj_sam_answers_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qj_sam_answers_fuzz;
  // The static initialiser runs once per process, so later inputs skip the call.
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  Fuzz::Input in(data, size);
  // One flag chooses between an ATR from the input and the simulated SAM's own; the reader and the
  // QJsam below must be given the same one.
  const Sim::Bytes atr = in.flag() ? in.chunk() : Sim::QjSam::Atr;
  Fuzz::FedReader reader(in, 1);
  auto channel = reader.sam(0, atr);
  // Without a channel there is nothing to drive, so the input ends here.
  if (!channel) return 0;
  QJsam sam(channel, atr);
  operate(in, sam);
  return 0;
}
