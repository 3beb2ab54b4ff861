// The raw OpenSSL calls the transport's benchmarks compare against: the ChaCha20-Poly1305 AEAD
// on the same plaintexts as a record (kind byte + data, 11 bytes of associated data) with a
// cached context, and the X25519 and Ed25519 operations one handshake needs. These are the
// baseline of a measurement, not part of the product, which reaches OpenSSL only through
// sl_platform.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace raw_baseline {
namespace {

// Measures OpenSSL's EVP calls directly: sealing and opening one record at three sizes, and the
// public-key work of one handshake. The two AEAD benchmarks set the key once on a context owned by
// this struct, whose destructor frees it, and then give each record only its nonce. Opening works
// on a record sealed before the timed loop. The handshake benchmark prepares the server's and
// signer's keys up front and creates and frees its other key objects in each pass.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The algorithm is looked up once, on the first call, and kept for the life of the process, so no
// later initialisation pays for the fetch.
const EVP_CIPHER* cipher() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

void BM_RawAeadSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<unsigned char, 32> key{};
  RAND_bytes(key.data(), 32);
  std::array<unsigned char, 12> nonce{};
  std::array<unsigned char, 11> aad{};
  // One kind byte plus the data; the output adds 16 bytes for the tag. For the argument 80 that is
  // 81 bytes in and 97 out.
  std::vector<unsigned char> plain(1 + size, 0x5a);
  std::vector<unsigned char> out(plain.size() + 16);
  CipherCtx c;
  // Sets cipher and key without a nonce. The call in the loop passes null for both, which keeps
  // them and changes only the nonce.
  EVP_CipherInit_ex2(c.ctx, cipher(), key.data(), nullptr, 1, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<unsigned char>(counter++);
    int len = 0;
    EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), 1, nullptr);
    // A null output marks these bytes as associated data: authenticated but not encrypted. They
    // must go in before the plaintext.
    EVP_CipherUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(c.ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    int fin = 0;
    // The tag can be read only after this call has finished the computation.
    EVP_CipherFinal_ex(c.ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the data alone; the kind byte, the associated data and the tag are left out of the
  // rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawAeadSeal)->Arg(80)->Arg(942)->Arg(1172);

void BM_RawAeadOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<unsigned char, 32> key{};
  RAND_bytes(key.data(), 32);
  std::array<unsigned char, 12> nonce{};
  std::array<unsigned char, 11> aad{};
  std::vector<unsigned char> plain(1 + size, 0x5a);
  std::vector<unsigned char> sealed(plain.size() + 16);
  {
    // A separate context in its own block seals the record and is freed before the timing starts.
    CipherCtx s;
    int len = 0;
    int fin = 0;
    EVP_CipherInit_ex2(s.ctx, cipher(), key.data(), nonce.data(), 1, nullptr);
    EVP_CipherUpdate(s.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(s.ctx, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CipherFinal_ex(s.ctx, sealed.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plain.size());
  }
  std::vector<unsigned char> out(plain.size());
  std::array<unsigned char, 16> tag{};
  // OpenSSL takes the tag apart from the ciphertext, so the last 16 bytes are split off once here.
  std::copy(sealed.end() - 16, sealed.end(), tag.begin());
  CipherCtx c;
  EVP_CipherInit_ex2(c.ctx, cipher(), key.data(), nullptr, 0, nullptr);
  for (auto _ : state) {
    int len = 0;
    int fin = 0;
    EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), 0, nullptr);
    // The expected tag must be set before the final call, which compares it with the computed one.
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    EVP_CipherUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(plain.size()));
    // Returns 1 only when the tag matches; the plaintext written before this point is unverified
    // until then.
    const int ok = EVP_CipherFinal_ex(c.ctx, out.data() + len, &fin);
    if (ok != 1) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawAeadOpen)->Arg(80)->Arg(942)->Arg(1172);

// One X25519 key pair from a fresh secret, one shared secret and one Ed25519 verification of a
// 109-byte message: the public-key operations of a handshake on the client.
void BM_RawX25519AndEd25519(benchmark::State& state) {
  std::array<unsigned char, 32> seed{};
  RAND_bytes(seed.data(), 32);
  EVP_PKEY* signer = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  std::array<unsigned char, 32> signer_public{};
  std::size_t n = 32;
  // n goes in as the buffer's capacity and comes back as the length written, which is why it is
  // set to 32 again before the next key.
  EVP_PKEY_get_raw_public_key(signer, signer_public.data(), &n);
  std::array<unsigned char, 109> message{};
  std::array<unsigned char, 64> signature{};
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t sig_len = 64;
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, hence EVP_DigestSign without update steps.
    EVP_DigestSignInit_ex(md, nullptr, nullptr, nullptr, nullptr, signer, nullptr);
    EVP_DigestSign(md, signature.data(), &sig_len, message.data(), message.size());
    EVP_MD_CTX_free(md);
  }
  std::array<unsigned char, 32> server_secret{};
  RAND_bytes(server_secret.data(), 32);
  EVP_PKEY* server = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, server_secret.data(), 32);
  std::array<unsigned char, 32> server_public{};
  n = 32;
  EVP_PKEY_get_raw_public_key(server, server_public.data(), &n);
  for (auto _ : state) {
    // Keeps the random generator out of the measured time; the key built from these bytes is
    // timed.
    state.PauseTiming();
    std::array<unsigned char, 32> secret{};
    RAND_bytes(secret.data(), 32);
    state.ResumeTiming();
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
    std::array<unsigned char, 32> own_public{};
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(own, own_public.data(), &len);
    // The verification key is rebuilt from its raw bytes in every pass, so the cost of loading a
    // received public key is part of the figure. The same holds for the peer key below.
    EVP_PKEY* verify_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer_public.data(), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit_ex(md, nullptr, nullptr, nullptr, nullptr, verify_key, nullptr);
    const int verified = EVP_DigestVerify(md, signature.data(), 64, message.data(), message.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(verify_key);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_public.data(), 32);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    EVP_PKEY_derive_init(derive);
    EVP_PKEY_derive_set_peer_ex(derive, peer, 0);
    std::array<unsigned char, 32> shared{};
    std::size_t shared_len = 32;
    EVP_PKEY_derive(derive, shared.data(), &shared_len);
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    // Checked after the frees, so a failed verification leaves none of this pass's key objects
    // behind.
    if (verified != 1) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(shared.data());
  }
  // These two keys serve all passes and can be freed only after the loop.
  EVP_PKEY_free(server);
  EVP_PKEY_free(signer);
}
BENCHMARK(BM_RawX25519AndEd25519);

}  // namespace
}  // namespace raw_baseline
