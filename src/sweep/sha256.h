// SHA-256 (FIPS 180-4), for the journal's hashes of a file before and after
// an edit and for the chain that ties its lines together.
#pragma once

#include <string>
#include <string_view>

// The digest of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);
