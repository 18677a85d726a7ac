// The server's TLS context, made from a certificate chain file and its
// private key file (both PEM), as `--tls-cert` and `--tls-key` name them:
// TLS 1.2 and later only, OpenSSL's default ciphers less those without
// forward secrecy, at OpenSSL's security level 2 at least (RSA keys of 2048
// bits and more, no SHA-1 signatures). Whatever is wrong with a file is
// told with the file's path and what is wrong; nothing of the key's content
// is ever put in an error.
//
// Made once, before the server listens; the caller owns the context and
// keeps it alive until every connection made with it is gone. Any thread.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace nimbo_server {

// Null, with a sentence in `error`, when a file is missing, unreadable, not
// a regular file, larger than a certificate chain or key is, holds no PEM
// certificate (or key), holds a key that needs a passphrase, a key too weak
// for the security level, a key open to others (mode o+rwx), or a key that
// is not the certificate's. `summary` (may be null) gets a line for the log:
// the certificate's subject and end of validity.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(
    const std::string& certFile, const std::string& keyFile,
    std::string* summary, std::string* error);

}  // namespace nimbo_server
