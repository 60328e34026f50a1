// TLS certificate and key pairs: the per-install default pair and the check
// of a pair before a server uses it.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace veltrane::global {

// A new self-signed certificate over a new P-256 key, both in PEM form.
// Valid from now for ten years, for "localhost", 127.0.0.1 and ::1.
Error GenerateTLSPair(std::string& certPEM, std::string& keyPEM);

// Loads the certificate and key files and checks that the key belongs to
// the certificate. The error says what is wrong.
Error CheckTLSPair(const std::string& certPath, const std::string& keyPath);

}  // namespace veltrane::global
