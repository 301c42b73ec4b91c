/*
 * Makes a self-signed authority and a server certificate signed by it, in memory with OpenSSL, and
 * returns both with the server's key as PEM text. new_certificate gives an unsigned certificate
 * and add_extension completes it; signing comes last because the signature covers all that was set
 * before. must turns a failed check into an exception. The authority's private key is freed on
 * return and is not in the result.
 */
#include "support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace tessalytack::testing {

namespace {

// Makes an OpenSSL free function a unique_ptr deleter, so the objects are also freed when must
// throws.
template <auto Free> struct Freer {
  template <class T> void operator()(T* value) const { Free(value); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;

void must(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  must(key != nullptr, "key");
  return key;
}

// The context tells OpenSSL which certificates a value refers to: "hash" is computed from the
// subject's public key, and "keyid" copies the issuer's subject key identifier, which the issuer
// must therefore already have.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  must(extension != nullptr, "extension");
  // X509_add_ext adds a copy, at the end for -1, so the extension is still ours to free.
  must(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

Certificate new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  Certificate certificate(X509_new());
  must(certificate != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key);
  // This points into the certificate, so the entry added below changes it in place.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return certificate;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  must(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

TestCertificates make_test_certificates(const std::string& names) {
  const Key authority_key = new_key();
  const Certificate authority = new_certificate(authority_key.get(), "Test authority", 1);
  // Issuer and subject are the same name, as a self-signed root needs.
  X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
  add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, on success.
  must(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "signing the authority");

  const Key server_key = new_key();
  const Certificate server = new_certificate(server_key.get(), "127.0.0.1", 2);
  // Must equal the authority's subject: a client finds the signer by this name.
  X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get()));
  add_extension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), authority.get(), NID_subject_alt_name, names.c_str());
  add_extension(server.get(), authority.get(), NID_authority_key_identifier, "keyid");
  must(X509_sign(server.get(), authority_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  return TestCertificates{
      .authority = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); }),
      .server_certificate = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }),
      .server_key = pem_of([&](BIO* bio) {
        // No cipher is given, so the key is written unencrypted and needs no passphrase.
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

} // namespace tessalytack::testing
