#include "agent_core/rsax.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agent_core/idp_token.h"

namespace quillmark::agent_core {
namespace {

std::string Pem(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

bool Verifies(const std::string& spki_der, const std::string& message, const std::string& sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(spki_der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(RsaxTest, PkcsOneAndEightGiveTheSameSignatures) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  std::string pkcs1 = Pem(key, true);
  std::string pkcs8 = Pem(key, false);
  EVP_PKEY_free(key);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  auto a = CreateSigner(pkcs1);
  auto b = CreateSigner(pkcs8);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  for (const std::string& message : std::vector<std::string>{"quillmark:1f", "", std::string(5000, 'z')}) {
    auto sa = (*a)->Sign(message);
    auto sb = (*b)->Sign(message);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(*sa, *sb);
    EXPECT_EQ(sa->size(), 256u);
    EXPECT_TRUE(Verifies((*a)->Public(), message, *sa));
  }
  EXPECT_EQ((*a)->Size(), 256u);
}

TEST(RsaxTest, RefusesWhatIsNotAnRsaKey) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string ec_pem = Pem(ec, false);
  EVP_PKEY_free(ec);
  struct Case {
    std::string name;
    std::string pem;
    std::string want;  // prefix
  };
  const std::vector<Case> cases = {
      {"empty", "", "rsax: cannot create signer: the key is empty"},
      {"no PEM block", "just text", "rsax: cannot create signer: failed to decode private key"},
      {"elliptic curve in PKCS #8", ec_pem, "rsax: cannot create signer: invalid private key"},
      {"garbage inside a block", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "rsax: cannot create signer: rsax: cannot parse der: "},
  };
  for (const auto& c : cases) {
    auto s = CreateSigner(c.pem);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Text().starts_with(c.want)) << c.name << ": " << s.error().Text();
  }
  auto empty = ParsePrivateDER("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "rsax: empty der");
}

TEST(TrustedIssuersTest, LaterRegistrationOfANameWins) {
  auto parser = NewParser({{"idp", "http://first"}, {"idp", "http://second"}}, {}, {}, nullptr, core::SystemClock());
  ASSERT_TRUE(parser);
  ASSERT_NE((*parser)->Loader("idp"), nullptr);
  EXPECT_EQ((*parser)->Loader("idp")->Address(), "http://second");
  (*parser)->SetStdTrustedIssuer({"idp", "http://third"});
  (*parser)->SetStdTrustedIssuer({"other", "http://fourth"});
  EXPECT_EQ((*parser)->Loader("idp")->Address(), "http://third");
  EXPECT_EQ((*parser)->Loader("other")->Address(), "http://fourth");
  EXPECT_EQ((*parser)->Loader("nobody"), nullptr);
}

}  // namespace
}  // namespace quillmark::agent_core
