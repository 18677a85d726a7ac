#include "nimbo-server/Tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbo_server {
namespace {

// A certificate chain or a key is a few KiB; a larger file is not one (and
// /dev/zero is not read to the end).
constexpr std::size_t kMaxPemBytes = 1 << 20;

// The last reason OpenSSL gave ("no start line", "ee key too small"), then
// its queue emptied. Reasons name what failed, never the bytes read.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "an unknown error";
}

// The whole of the file at `path` (`what` names it in the error). With
// `isKey`, a file that others may read is refused.
bool ReadSmallFile(const std::string& what, const std::string& path, bool isKey,
                   std::string* text, std::string* error) {
  const std::string named = "the TLS " + what + " " + path;
  // Not blocked by a FIFO: what is opened must be a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot read " + named + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = "cannot read " + named + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = named + " is not a regular file";
    ok = false;
  } else if (static_cast<std::size_t>(st.st_size) > kMaxPemBytes) {
    *error = named + " is larger than 1 MiB: not a PEM " + what;
    ok = false;
  } else if (isKey && (st.st_mode & S_IRWXO) != 0) {
    *error = named + " is open to others; chmod o-rwx it (or 600)";
    ok = false;
  }
  text->clear();
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + named + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<std::size_t>(n) > kMaxPemBytes) {
      *error = named + " is larger than 1 MiB: not a PEM " + what;
      ok = false;
    } else {
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) {
    // What was read of a key goes no further than this function.
    std::fill(text->begin(), text->end(), '\0');
    text->clear();
  }
  return ok;
}

// Asked by OpenSSL for a key's passphrase: there is none to give.
int NoPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return 0;
}

// The certificate's subject and end of validity, for the log.
std::string Describe(X509* leaf) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "";
  X509_NAME_print_ex(out, X509_get_subject_name(leaf), 0, XN_FLAG_ONELINE);
  BIO_puts(out, ", valid until ");
  ASN1_TIME_print(out, X509_get0_notAfter(leaf));
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    BIO_puts(out, " (EXPIRED: clients will refuse it)");
  } else if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    BIO_puts(out, " (NOT VALID YET: clients will refuse it)");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(std::max(0L, size)));
  BIO_free(out);
  return text;
}

}  // namespace

std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(
    const std::string& certFile, const std::string& keyFile,
    std::string* summary, std::string* error) {
  namespace ssl = boost::asio::ssl;
  std::string certText;
  std::string keyText;
  if (!ReadSmallFile("certificate", certFile, /*isKey=*/false, &certText,
                     error) ||
      !ReadSmallFile("key", keyFile, /*isKey=*/true, &keyText, error)) {
    return nullptr;
  }
  // What is plainly not there is told so before OpenSSL reads the files
  // (its reasons, "PEM lib", "unsupported", name no file's part).
  if (certText.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      certText.find("-----BEGIN TRUSTED CERTIFICATE-----") ==
          std::string::npos) {
    *error = "the TLS certificate " + certFile +
             " holds no PEM certificate (-----BEGIN CERTIFICATE-----)";
    return nullptr;
  }
  if (keyText.find("PRIVATE KEY-----") == std::string::npos) {
    std::fill(keyText.begin(), keyText.end(), '\0');
    *error = "the TLS key " + keyFile +
             " holds no PEM private key (-----BEGIN PRIVATE KEY-----)";
    return nullptr;
  }
  std::unique_ptr<ssl::context> context;
  try {
    context = std::make_unique<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    *error = std::string("cannot make a TLS context: ") + e.what();
    return nullptr;
  }
  SSL_CTX* ctx = context->native_handle();
  ERR_clear_error();
  // TLS 1.2 and later; no compression (CRIME), no renegotiation (a client
  // could make the server redo handshakes at will).
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_security_level(ctx, std::max(2, SSL_CTX_get_security_level(ctx)));
  // OpenSSL's defaults (TLS 1.3's suites are apart and kept), less the key
  // exchange without forward secrecy; DHE takes OpenSSL's own groups.
  if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:!kRSA") != 1) {
    *error = "cannot set the TLS ciphers: " + OpenSslReason();
    return nullptr;
  }
  SSL_CTX_set_dh_auto(ctx, 1);

  boost::system::error_code ec;
  context->use_certificate_chain(
      boost::asio::buffer(certText.data(), certText.size()), ec);
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  if (ec || leaf == nullptr) {
    // Asio took OpenSSL's error off its queue into `ec`.
    const char* given =
        ec && ec.category() == boost::asio::error::get_ssl_category()
            ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
            : nullptr;
    const std::string reason = given != nullptr ? given
                               : ec             ? ec.message()
                                                : "no certificate";
    ERR_clear_error();
    *error =
        reason == "no start line"
            ? "the TLS certificate " + certFile +
                  " holds no PEM certificate (-----BEGIN CERTIFICATE-----)"
        : reason == "ee key too small" || reason == "ca md too weak" ||
                reason == "ca key too small"
            ? "the TLS certificate " + certFile + " is too weak (" + reason +
                  "): RSA keys need 2048 bits or more, signatures "
                  "SHA-256 or better"
            : "the TLS certificate " + certFile + " cannot be used: " + reason;
    return nullptr;
  }

  bool askedPassphrase = false;
  BIO* keyBio =
      BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
  EVP_PKEY* key = keyBio == nullptr
                      ? nullptr
                      : PEM_read_bio_PrivateKey(keyBio, nullptr, NoPassphrase,
                                                &askedPassphrase);
  BIO_free(keyBio);
  std::fill(keyText.begin(), keyText.end(), '\0');
  if (key == nullptr) {
    const std::string reason = OpenSslReason();
    *error = askedPassphrase
                 ? "the TLS key " + keyFile +
                       " is protected by a passphrase, and the server has "
                       "nobody to ask it of: give it the key without one "
                       "(openssl pkey -in KEY -out NEW; chmod 600 NEW)"
             : reason == "no start line"
                 ? "the TLS key " + keyFile +
                       " holds no PEM private key (-----BEGIN PRIVATE "
                       "KEY-----)"
                 : "the TLS key " + keyFile + " cannot be read: " + reason;
    return nullptr;
  }
  const bool matches = X509_check_private_key(leaf, key) == 1;
  ERR_clear_error();
  const bool used = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    *error = "the TLS key " + keyFile +
             " is not the key of the certificate in " + certFile;
    return nullptr;
  }
  if (!used || SSL_CTX_check_private_key(ctx) != 1) {
    *error = "the TLS key " + keyFile + " cannot be used: " + OpenSslReason();
    return nullptr;
  }
  if (summary != nullptr) *summary = Describe(leaf);
  ERR_clear_error();
  return context;
}

}  // namespace nimbo_server
