// Costs of the card cryptography on the paths every authentication and MACed command takes,
// each against the same operation called on OpenSSL directly, one call each (the layer's
// own cost is the difference).
// Run: build/release/bench/bench_crypto (medians of repeated runs are reported).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "NFC/Common/Crypto.h"
#include "bench/ServiceLogLevel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable data for keys and messages: byte 0 is 7, byte 9 is 286, stored as 30. The two 8-byte
// halves of a 16-byte key differ, so two-key triple DES doesn't collapse into single DES.
Bytes pattern(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void aesCmac(benchmark::State& state) {
  const Bytes key = pattern(16), data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::CMAC(data, key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void tripleDesCbc(benchmark::State& state) {
  const Bytes data = pattern(static_cast<size_t>(state.range(0)));
  // Made once before the loop, so the runs time encrypt and not the constructor.
  NFC::Crypto cipher(NFC::Crypto::Mode::TDES_CBC, pattern(16));
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void randomBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::random(static_cast<unsigned>(state.range(0))));
}

void opensslCmac(benchmark::State& state) {
  const Bytes key = pattern(16), data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes mac(16);
    size_t length = 0;
    // EVP_Q_mac does the whole MAC in one call, key set-up included, and returns null on failure.
    // The cipher is named in CBC mode because CMAC is built on it; the MAC is one AES block, 16
    // bytes.
    if (!EVP_Q_mac(nullptr, "CMAC", nullptr, "AES-128-CBC", nullptr, key.data(), key.size(), data.data(),
                   data.size(), mac.data(), mac.size(), &length))
      state.SkipWithError("CMAC failed");
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Two-key triple DES in CBC mode, zero IV, no padding (the data are whole blocks).
void opensslTripleDesCbc(benchmark::State& state) {
  const Bytes key = pattern(16), data = pattern(static_cast<size_t>(state.range(0)));
  const Bytes iv(8, 0);
  for (auto _ : state) {
    // As large as the input, which is enough only without padding: with it, 1024 bytes would grow
    // to 1032 and the final call would write past the end.
    Bytes out(data.size());
    int length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The chain stops at the first step that fails. Padding is switched off after the cipher is
    // set and before any data. The final call then adds no bytes, but fails if a partial block is
    // left, so the benchmark's argument must be a multiple of 8 (1024 is 128 blocks).
    if (!EVP_EncryptInit_ex(context, EVP_des_ede_cbc(), nullptr, key.data(), iv.data()) ||
        !EVP_CIPHER_CTX_set_padding(context, 0) ||
        !EVP_EncryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) ||
        !EVP_EncryptFinal_ex(context, out.data() + length, &length))
      state.SkipWithError("3DES failed");
    // Reached after a failure too, since SkipWithError doesn't leave the loop body, so no context
    // leaks.
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void opensslRandomBytes(benchmark::State& state) {
  for (auto _ : state) {
    Bytes bytes(static_cast<size_t>(state.range(0)));
    // Success is exactly 1. Failure can be 0 or -1, so a plain truth test would take -1 for
    // success.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(bytes);
  }
}

// Odd, so the median is the time of a real run, the fifth of nine, and not the mean of two.
constexpr int kRepetitions = 9;
// A floor is only a reference: the median of fewer repetitions does, and keeps the run short.
constexpr int kFloorRepetitions = 3;

}  // namespace

// 16 bytes are a single AES block and show mostly the fixed cost of a call; 1024 bytes are 64
// blocks and show the cost per block.
BENCHMARK(aesCmac)->Arg(16)->Arg(1024)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(tripleDesCbc)->Arg(1024)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(randomBytes)->Arg(16)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// The sizes must be those of aesCmac, whose rule looks for the floor of the same size.
BENCHMARK(opensslCmac)->Arg(16)->Arg(1024)->Repetitions(kFloorRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(opensslTripleDesCbc)->Arg(1024)->Repetitions(kFloorRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(opensslRandomBytes)->Arg(16)->Repetitions(kFloorRepetitions)->ReportAggregatesOnly(true);

// The last pattern takes in the three floors by their prefix. It allows only letters before the
// slash, so a floor with a digit in its name would not match.
const BenchReference::Rules references{
    {.runs = "aesCmac/([0-9]+)",
     .benchmark = "opensslCmac/$1",
     .what = "OpenSSL's AES-CMAC of the same data"},
    {.runs = "tripleDesCbc/([0-9]+)",
     .benchmark = "opensslTripleDesCbc/$1",
     .what = "OpenSSL's two-key 3DES CBC of the same data"},
    {.runs = "randomBytes/([0-9]+)", .benchmark = "opensslRandomBytes/$1", .what = "OpenSSL's RAND_bytes"},
    {.runs = "openssl[A-Za-z]+/[0-9]+", .isFloor = true, .what = "the card cryptography measured against it"},
};

TESSAN_BENCHMARK_MAIN();
